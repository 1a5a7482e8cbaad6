/*
 * Turns the core's plain records into fresh Python dicts, lists and strings. Each converter reads
 * its argument without changing it and builds new objects, so a result stays as it was when the
 * core's state moves on. stream_list leans on utf8_strict for names, which raises on bad bytes,
 * and on add_shape for the optional shape keys, while last_error decodes leniently. The caller
 * must hold the interpreter lock.
 */
#include "convert.hpp"

#include <zelk_core/codes.hpp>
#include <zelk_core/stream_shape.hpp>

namespace zelk::py_convert {

py::str utf8_strict(const char* data, size_t size) {
    // The decoder returns a new reference, which the steal below hands to py::str without raising
    // the count. On bad bytes it returns null with UnicodeDecodeError already set, and the throw
    // carries that error on to Python.
    PyObject* o = PyUnicode_DecodeUTF8(data, Py_ssize_t(size), "strict");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::dict header_report(const std::optional<HeaderReport>& report) {
    py::dict d;
    if (!report) return d;
    d["magic"] = report->magic;
    d["version_major"] = report->version_major;
    d["version_minor"] = report->version_minor;
    d["session_id"] = report->session_id;
    d["slots"] = report->slots;
    d["frame_bytes_cap"] = report->frame_bytes_cap;
    d["reader_slots"] = report->reader_slots;
    d["control_per_reader"] = report->control_per_reader;
    d["frame_seq"] = report->frame_seq;
    d["readers_connected"] = report->readers_connected;
    return d;
}

namespace {

// The keys of a stream that carries a shape: "shape" (a tuple), "encoding"
// (None when it has none) and "row_stride" (bytes, tight filled in).
void add_shape(py::dict& d, const StreamShape& shape) {
    // Only the first rank entries of dims count: rank 2 with dims 480 and 640 gives (480, 640),
    // and rank 0 gives the empty tuple.
    py::tuple dims(shape.rank);
    for (uint32_t i = 0; i < shape.rank; ++i) dims[i] = py::int_(shape.dims[i]);
    d["shape"] = std::move(dims);
    d["encoding"] = shape.encoding.empty() ? py::object(py::none()) : py::str(shape.encoding);
    d["row_stride"] = shape.row_stride;
}

}  // namespace

py::list stream_list(const std::vector<StreamDescriptor>& streams) {
    py::list out;
    for (const StreamDescriptor& s : streams) {
        py::dict d;
        d["id"] = s.id;
        d["name"] = utf8_strict(s.name.data(), s.name.size());
        d["dtype"] = py::str(std::string(dtype_name(s.dtype_code)));
        d["dtype_code"] = s.dtype_code;
        d["components"] = s.components;
        d["layout"] = py::str(std::string(layout_name(s.layout_code)));
        d["bytes_per_elem"] = s.bytes_per_elem;
        if (!s.extra.empty()) d["extra"] = py::bytes(s.extra);
        if (const std::optional<StreamShape> shape = stream_shape(s)) add_shape(d, *shape);
        out.append(std::move(d));
    }
    return out;
}

py::list reader_list(const std::vector<ReaderSnapshot>& readers) {
    py::list out;
    for (const ReaderSnapshot& r : readers) {
        py::dict d;
        d["reader_id"] = r.reader_id;
        d["heartbeat"] = r.heartbeat;
        d["last_frame_seen"] = r.last_frame_seen;
        d["in_use"] = py::bool_(r.in_use);
        // Three answers: unknown becomes None, alive True, and any other state False. Both
        // branches are wrapped in py::object because the conditional needs one common type.
        d["alive"] = r.alive == Liveness::unknown
                         ? py::object(py::none())
                         : py::object(py::bool_(r.alive == Liveness::alive));
        out.append(std::move(d));
    }
    return out;
}

py::object last_error(const Failure& failure, const std::string& object_name) {
    if (failure.error == Reason::none) return py::none();
    const std::string words = describe_open_error(failure, object_name);
    // Names come from callers and the system: decode what cannot be UTF-8
    // with replacement rather than fail on reading a reason.
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(words.data(), Py_ssize_t(words.size()), "backslashreplace"));
}

}  // namespace zelk::py_convert
