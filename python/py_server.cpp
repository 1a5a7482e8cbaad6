#include "py_server.hpp"

#include <algorithm>
#include <zelk_core/stream_shape.hpp>

#include "convert.hpp"
#include "region_span.hpp"

namespace zelk {

namespace {

// A non-negative int below 2^32 (anything with __index__, numpy ints
// included): TypeError for other types, ValueError out of range.
uint32_t shape_number(py::handle value, const char* what) {
    if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be an int");
    }
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be an int");
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (PyErr_Occurred() != nullptr || v > UINT32_MAX) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " must be between 0 and 4294967295");
    }
    return static_cast<uint32_t>(v);
}

// The optional "shape", "encoding" and "row_stride" keys of a stream dict,
// as the block at the start of its extra bytes; empty without "shape".
// TypeError and ValueError say what is wrong with them.
std::string shape_block_from(const py::dict& d, const StreamDescriptor& s) {
    if (!d.contains("shape")) {
        if (d.contains("encoding") || d.contains("row_stride")) {
            throw py::value_error("encoding and row_stride need a shape");
        }
        return {};
    }
    const py::object dims = d["shape"];
    if (!PySequence_Check(dims.ptr()) || PyUnicode_Check(dims.ptr()) || PyBytes_Check(dims.ptr()) ||
        PyByteArray_Check(dims.ptr())) {
        throw py::type_error("shape must be a sequence of 1 to 4 positive ints");
    }
    StreamShape shape;
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(dims);
    if (seq.size() < 1 || seq.size() > shape_block::kMaxRank) {
        throw py::value_error("shape must have 1 to 4 dimensions");
    }
    shape.rank = static_cast<uint32_t>(seq.size());
    for (size_t i = 0; i < seq.size(); ++i) shape.dims[i] = shape_number(seq[i], "a dimension");
    if (d.contains("encoding")) {
        const py::object enc = d["encoding"];
        if (!PyUnicode_Check(enc.ptr())) throw py::type_error("encoding must be a str");
        shape.encoding = enc.cast<std::string>();
    }
    if (d.contains("row_stride")) shape.row_stride = shape_number(d["row_stride"], "row_stride");
    const std::string problem = shape_problem(shape, s.dtype_code);
    if (!problem.empty()) throw py::value_error(problem);
    return encode_shape(shape);
}

// Reads the stream dicts of create().  Exceptions (dict() failing, a missing
// key, a value that does not cast, an "extra" that is not bytes, a shape
// that is not one) propagate
// before anything of the region is touched.
std::vector<StreamDescriptor> streams_from_list(const py::list& items) {
    std::vector<StreamDescriptor> out;
    out.reserve(items.size());
    for (py::handle item : items) {
        const py::dict d = py::isinstance<py::dict>(item)
                               ? py::reinterpret_borrow<py::dict>(item)
                               : py::dict(py::reinterpret_borrow<py::object>(item));
        StreamDescriptor s;
        s.id = d["id"].cast<uint32_t>();
        s.dtype_code = d["dtype_code"].cast<uint32_t>();
        s.components = d["components"].cast<uint32_t>();
        if (d.contains("layout_code")) s.layout_code = d["layout_code"].cast<uint32_t>();
        s.bytes_per_elem = d["bytes_per_elem"].cast<uint32_t>();
        s.name = d["name"].cast<std::string>();
        if (d.contains("extra")) {
            const py::bytes extra = d["extra"];  // TypeError unless bytes
            s.extra = extra.cast<std::string>();
        }
        s.extra.insert(0, shape_block_from(d, s));
        out.push_back(std::move(s));
    }
    return out;
}

// A frame handle is an unnamed capsule owning one FrameHandle.  Ours are told
// apart from every other capsule by their destructor, which no other code has.
void free_frame_handle(PyObject* capsule) {
    // Runs when the last Python reference to the capsule goes, whether or not the frame was
    // published. The null name has to match the one given to PyCapsule_New, or the pointer would
    // not be returned.
    delete static_cast<FrameHandle*>(PyCapsule_GetPointer(capsule, nullptr));
}

// Gives the FrameHandle inside a capsule made by begin_frame, or raises TypeError for any other
// object. The destructor is compared before the pointer is cast, since a foreign capsule could
// hold a pointer to anything. The reference is good only while the capsule lives, which the
// caller's argument ensures during a call.
FrameHandle& frame_handle_of(const py::object& obj) {
    PyObject* o = obj.ptr();
    if (!PyCapsule_CheckExact(o) || PyCapsule_GetDestructor(o) != &free_frame_handle) {
        throw py::type_error("frame_handle must be a frame handle returned by begin_frame");
    }
    auto frame = static_cast<FrameHandle*>(PyCapsule_GetPointer(o, nullptr));
    if (frame == nullptr) throw py::error_already_set();
    return *frame;
}

// A buffer of `data`, released when it goes out of scope.
class BufferView {
public:
    // TypeError when `data` exports a buffer that is not C-contiguous.  The
    // export is asked for with its strides (and suboffsets), so that any
    // layout comes out and only the test below refuses one: whatever the
    // export itself raises (MemoryError, a KeyboardInterrupt of a Ctrl-C
    // during __buffer__, ...) propagates as it is.
    explicit BufferView(const py::buffer& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_INDIRECT) != 0) {
            throw py::error_already_set();
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyBuffer_Release(&view_);
            throw py::type_error("data must be a C-contiguous buffer");
        }
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

bool PyServer::create(const std::string& name, uint32_t slots, uint32_t reader_slots,
                      uint32_t static_bytes_cap, uint32_t frame_bytes_cap,
                      uint32_t control_per_reader, const py::list& streams) {
    // The list is read before the lock is taken: dict() and the casts may run Python code of the
    // caller, and a bad entry then raises without holding up another thread or touching the
    // server.
    const std::vector<StreamDescriptor> descriptors = streams_from_list(streams);
    const ServerConfig config{.name = name,
                              .slots = slots,
                              .reader_slots = reader_slots,
                              .static_bytes_cap = static_bytes_cap,
                              .frame_bytes_cap = frame_bytes_cap,
                              .control_per_reader = control_per_reader};
    auto held = lock_.hold();
    return server_.create(config, descriptors);
}

void PyServer::destroy() {
    auto held = lock_.hold();
    server_.destroy();
}

// Both tick values are passed on as given. No clock is read here, so the caller must supply a
// current time and a timeout in the same unit.
size_t PyServer::reap_stale_readers(uint64_t now_ticks, uint64_t timeout_ticks) {
    auto held = lock_.hold();
    return server_.reap_stale_readers(now_ticks, timeout_ticks);
}

py::dict PyServer::get_header_info() {
    auto held = lock_.hold();
    return py_convert::header_report(server_.header_info());
}

py::object PyServer::begin_frame() {
    auto held = lock_.hold();
    // The handle is moved to the heap because it must outlive this call. What begin_frame returned
    // is not examined here, so a capsule comes back in either case.
    auto frame = new FrameHandle(server_.begin_frame());
    PyObject* capsule = PyCapsule_New(frame, nullptr, &free_frame_handle);
    // No capsule exists to run free_frame_handle, so the handle has to be deleted here before the
    // Python error is passed on.
    if (capsule == nullptr) {
        delete frame;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

bool PyServer::append_stream(const py::object& frame_handle, uint32_t stream_id,
                             const py::bytes& data, uint32_t elem_count) {
    // Checked before the lock is taken, so a wrong object raises TypeError without waiting for a
    // call in flight.
    FrameHandle& frame = frame_handle_of(frame_handle);
    auto held = lock_.hold();
    // Copied once, from the bytes object straight into the shared slot, and
    // checksummed on the way: long work for a large one.  The bytes object
    // is immutable and the caller's reference keeps it.
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const auto size = size_t(PyBytes_GET_SIZE(data.ptr()));
    return py_lock::run_checksum(
        size, [&] { return server_.append_stream(frame, stream_id, bytes, size, elem_count); });
}

bool PyServer::append_buffer(const py::object& frame_handle, uint32_t stream_id,
                             const py::buffer& data, uint32_t elem_count) {
    FrameHandle& frame = frame_handle_of(frame_handle);
    // Acquired before the lock and outside the lambda: getting and releasing a buffer need the
    // interpreter lock, which may be let go while the lambda runs. Locals are destroyed in reverse
    // order, so lock_ is given back before the buffer is released.
    const BufferView buffer(data);
    auto held = lock_.hold();
    // Copied once, from the buffer straight into the shared slot, and
    // checksummed on the way; as hashlib does, the interpreter lock is let go
    // for a large buffer (whose export the BufferView holds).
    return py_lock::run_checksum(buffer.size(), [&] {
        return server_.append_stream(frame, stream_id, buffer.data(), buffer.size(), elem_count);
    });
}

// Reserves a record in the frame and returns a writable view over its bytes, so that the caller
// can compute straight into shared memory. Nothing is hashed here, because the data does not exist
// yet; publish_frame does that for loaned records.
py::object PyServer::loan_stream(const py::object& frame_handle, uint32_t stream_id,
                                 uint32_t nbytes, uint32_t elem_count) {
    FrameHandle& frame = frame_handle_of(frame_handle);
    auto held = lock_.hold();
    std::byte* data = server_.loan_stream(frame, stream_id, nbytes, elem_count);
    if (data == nullptr) return py::none();
    std::optional<py_span::ArrayLayout> layout;
    // The view is typed only if the stream is known and its entry agrees with both sizes. For
    // three float32 components with 12 bytes per element, 100 elements and 1200 bytes give a 100
    // by 3 view in vector layout; 1204 bytes give a flat view of 1204 bytes.
    if (const StreamDescriptor* s = server_.stream(stream_id)) {
        layout = py_span::typed_layout(*s, elem_count, nbytes);
    }
    // The view takes its own share of the mapping, so the memory stays mapped while Python holds
    // the view, even after destroy().
    return py_span::memoryview_over(server_.mapping_owner(), data, nbytes, /*writable=*/true,
                                    layout ? &*layout : nullptr);
}

// Completes the frame. The size given to run_checksum is what remains to be hashed: with 4096
// bytes used and 1024 already hashed, 3072. The std::min keeps the result at zero if the hashed
// count is ever the larger. Both counts are read under lock_, so no append from another thread can
// change them in between.
bool PyServer::publish_frame(const py::object& frame_handle, double sim_time) {
    FrameHandle& frame = frame_handle_of(frame_handle);
    auto held = lock_.hold();
    // The handle lives in its capsule, which the caller's reference keeps.
    // Only the records not yet checksummed (loaned ones) are left to hash.
    return py_lock::run_checksum(frame.bytes_used - std::min(frame.hashed_bytes, frame.bytes_used),
                                 [&] { return server_.publish_frame(frame, sim_time); });
}

py::list PyServer::poll_control(uint32_t max_messages) {
    // The rings are drained (and their space handed back) before any Python
    // object is made.
    auto held = lock_.hold();
    // The messages are owned by this vector, so the loop below no longer reads the shared rings.
    // An empty vector gives an empty list, not None.
    const std::vector<ControlMessage> messages = server_.poll_control(max_messages);
    py::list out;
    for (const ControlMessage& m : messages) {
        py::dict d;
        d["reader_id"] = m.reader_id;
        d["type"] = m.type;
        // Made as bytes, not str, so the payload is not decoded and may hold any byte values.
        d["data"] = py::bytes(m.data);
        out.append(std::move(d));
    }
    return out;
}

py::list PyServer::snapshot_readers() {
    auto held = lock_.hold();
    return py_convert::reader_list(server_.snapshot_readers());
}

bool PyServer::unlink() {
    auto held = lock_.hold();
    return server_.unlink();
}

py::object PyServer::last_error() {
    auto held = lock_.hold();
    // The error and the object name are read under one hold of the lock, so a create() in another
    // thread cannot slip in between and pair the error with a different name.
    return py_convert::last_error(server_.last_error(), server_.object_name());
}

void register_server(py::module_& m) {
    // The Python defaults are taken from a default-constructed ServerConfig, so a change there
    // reaches create() without an edit here. They are evaluated once, at registration.
    const ServerConfig defaults;
    py::class_<PyServer>(m, "Server", "Shared memory server for publishing frames")
        .def(py::init<>())
        .def("create", &PyServer::create,
             "Create shared memory region with given configuration.\n"
             "streams: list of dicts with keys 'id', 'name', 'dtype_code', 'components', "
             "'bytes_per_elem', optional 'layout_code', 'extra'",
             py::arg("name"), py::arg("slots") = defaults.slots,
             py::arg("reader_slots") = defaults.reader_slots,
             py::arg("static_bytes_cap") = defaults.static_bytes_cap,
             py::arg("frame_bytes_cap") = defaults.frame_bytes_cap,
             py::arg("control_per_reader") = defaults.control_per_reader,
             py::arg("streams") = py::list())
        .def("destroy", &PyServer::destroy, "Destroy and release shared memory")
        .def("get_header_info", &PyServer::get_header_info, "Get header information as dict")
        .def("begin_frame", &PyServer::begin_frame, "Begin a new frame, returns frame handle")
        .def("append_stream", &PyServer::append_stream, "Append stream data to frame",
             py::arg("frame_handle"), py::arg("stream_id"), py::arg("data"), py::arg("elem_count"))
        .def("publish_frame", &PyServer::publish_frame, "Publish frame to shared memory",
             py::arg("frame_handle"), py::arg("sim_time"))
        .def("poll_control", &PyServer::poll_control,
             "Poll control messages from clients, returns list of dicts",
             py::arg("max_messages") = 256u)
        .def("snapshot_readers", &PyServer::snapshot_readers, "Get snapshot of connected readers")
        .def("reap_stale_readers", &PyServer::reap_stale_readers,
             "Remove stale readers, returns count of reaped readers", py::arg("now_ticks"),
             py::arg("timeout_ticks"))
        .def("append_buffer", &PyServer::append_buffer,
             "Append stream data to frame from any C-contiguous buffer (numpy array,\n"
             "bytearray, memoryview, bytes), copied once straight into the frame and\n"
             "checksummed as it is copied. Returns False, writing nothing, when the\n"
             "record does not fit; raises TypeError for a non-contiguous buffer.",
             py::arg("frame_handle"), py::arg("stream_id"), py::arg("data"), py::arg("elem_count"))
        .def("loan_stream", &PyServer::loan_stream,
             "Reserve a stream record of nbytes data bytes in the frame and return a\n"
             "writable memoryview over it in shared memory, to be filled in place\n"
             "(np.copyto(np.asarray(view), array), or as the out= of a computation).\n"
             "Typed as get_latest_arrays() types a stream when the directory entry of\n"
             "stream_id fits nbytes and elem_count, else flat bytes. It holds whatever\n"
             "the slot held before: write all of it. publish_frame covers what was\n"
             "written by then; writing into the view after publishing makes that frame\n"
             "fail its checksum for readers, and a later frame in the same slot too,\n"
             "nothing worse. Returns None, writing nothing, when the record does not fit.",
             py::arg("frame_handle"), py::arg("stream_id"), py::arg("nbytes"),
             py::arg("elem_count"))
        .def("unlink", &PyServer::unlink,
             "Remove the region's name from the system, True when removed; the mapping stays "
             "usable until destroy()")
        .def_property_readonly("last_error", &PyServer::last_error,
                               "Why the last create, unlink, begin_frame, append_stream or "
                               "publish_frame failed, or None")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PyServer& self, const py::object&, const py::object&, const py::object&) {
                // As the lambda returns None, an exception from the with block is not swallowed.
                // The region's name is not removed by this line itself; unlink() is the separate
                // call for that.
                self.destroy();
            },
            "Destroy the region's mapping, whatever happened in the block", py::arg("exc_type"),
            py::arg("exc_value"), py::arg("traceback"));
}

void register_record_layout(py::module_& m) {
    m.def(
        "record_layout",
        [](const py::object& stream, uint32_t elem_count, uint64_t nbytes) -> py::object {
            py::list one;
            one.append(stream);
            const StreamDescriptor s = streams_from_list(one).front();
            const std::optional<py_span::ArrayLayout> l =
                py_span::typed_layout(s, elem_count, nbytes);
            if (!l) return py::none();
            py::tuple shape(l->ndim), strides(l->ndim);
            for (int i = 0; i < l->ndim; ++i) {
                shape[i] = py::int_(l->shape[i]);
                strides[i] = py::int_(l->strides[i]);
            }
            return py::make_tuple(py::str(l->format), shape, strides);
        },
        "How get_latest_arrays() presents a record of nbytes data bytes holding\n"
        "elem_count elements of `stream` (a dict as create() takes it): the tuple\n"
        "(format, shape, strides), or None when the record comes as flat bytes.\n"
        "For data kept outside a region, such as a recording.",
        py::arg("stream"), py::arg("elem_count"), py::arg("nbytes"));
}

}  // namespace zelk
