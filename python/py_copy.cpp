// Client.copy_latest_frame, Client.wait_for_frame_copy and the client's
// verification setting: owned copies of the latest frame, proven to be one
// publication (Client::read_latest_copy).
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "py_client.hpp"
#include "region_span.hpp"

namespace zelk {

// The caller's out= buffers, each exported writable and C-contiguous for
// the whole call, so that its memory can neither move nor go meanwhile.
class OutBuffers {
public:
    explicit OutBuffers(const py::object& out) {
        if (out.is_none()) return;
        if (!PyDict_Check(out.ptr())) throw py::type_error("out must be a dict or None");
        // A refused entry gives back the buffers taken before it.
        try {
            take(py::reinterpret_borrow<py::dict>(out));
        } catch (...) {
            release();
            throw;
        }
    }
    ~OutBuffers() { release(); }
    OutBuffers(const OutBuffers&) = delete;
    OutBuffers& operator=(const OutBuffers&) = delete;

    // The buffer given for the stream key, or null; with the interpreter lock.
    const Py_buffer* find(py::handle key, size_t& i) const {
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), key.ptr());
        if (found == nullptr) return nullptr;
        i = PyLong_AsSize_t(found);
        return &views_[i];
    }
    const py::object& object(size_t i) const { return objects_[i]; }
    size_t size() const { return objects_.size(); }

private:
    void take(const py::dict& out) {
        for (auto [key, value] : out) {
            if (!PyUnicode_Check(key.ptr())) throw py::type_error("out keys must be stream names");
            Py_buffer view;
            if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
                PyErr_Clear();
                throw py::type_error("out[" + py::repr(key).cast<std::string>() +
                                     "] is not a writable C-contiguous buffer");
            }
            views_.push_back(view);
            objects_.push_back(py::reinterpret_borrow<py::object>(value));
            index_[key] = views_.size() - 1;
        }
    }
    void release() {
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
        views_.clear();
    }

    std::vector<Py_buffer> views_;
    std::vector<py::object> objects_;
    py::dict index_;  // stream name -> index in views_
};

Failure PyClient::place_copy(const FrameView& frame, std::vector<std::byte*>& dest,
                             OutBuffers& out) {
    // A daemon thread must not take the interpreter lock back while the
    // interpreter ends (call_lock.hpp): no copy then.
    if (Py_IsFinalizing()) return failure(Reason::not_open);
    // The copy may run without the interpreter lock; the keys need it.
    py::gil_scoped_acquire hold_gil;
    const size_t n = frame.streams.size();
    owned_.resize(n);
    owned_bytes_.resize(n);
    record_out_.assign(n, npos);
    std::vector<bool> taken(out.size(), false);
    // From the last record: of records with one key, the last is the one the
    // dict keeps, and the one that gets the key's buffer.
    for (size_t i = n; i-- > 0;) {
        const StreamView& s = frame.streams[i];
        const py::object key = stream_key(find_stream(s.stream_id), s.stream_id);
        size_t k = 0;
        const Py_buffer* b = out.find(key, k);
        if (b != nullptr && !taken[k]) {
            if (static_cast<uint64_t>(b->len) != s.bytes) {
                refused_stream_ = py::repr(key);
                return failure(Reason::destination_size, s.bytes, refused_stream_.c_str());
            }
            taken[k] = true;
            record_out_[i] = k;
            dest[i] = static_cast<std::byte*>(b->buf);
            continue;
        }
        // A buffer of the right size from the attempt before is used again.
        if (!owned_[i] || owned_bytes_[i] != s.bytes) {
            owned_[i] = std::shared_ptr<std::byte[]>(new std::byte[s.bytes]);  // not zeroed
            owned_bytes_[i] = s.bytes;
        }
        dest[i] = owned_[i].get();
    }
    return {};
}

py::object PyClient::copy_dict(const OutBuffers& out) {
    return frame_dict_with([&](size_t i, size_t index, const StreamView& s) -> py::object {
        if (record_out_[i] != npos) return out.object(record_out_[i]);
        std::optional<py_span::ArrayLayout> layout;
        if (index != npos) {
            layout =
                py_span::typed_layout(client_.directory().streams[index], s.elem_count, s.bytes);
        }
        // The view holds the only share of the buffer from here on.
        std::shared_ptr<const void> owner = std::move(owned_[i]);
        return py_span::memoryview_over(owner, s.data, s.bytes, /*writable=*/true,
                                        layout ? &*layout : nullptr);
    });
}

py::object PyClient::copy_latest_frame(const py::object& out_arg) {
    auto held = lock_.hold();
    OutBuffers out(out_arg);
    const CopyPlace place = [&](const FrameView& f, std::vector<std::byte*>& dest) {
        return place_copy(f, dest, out);
    };
    const bool read = py_lock::run_checksum(
        read_cost(true), [&] { return client_.read_latest_copy(frame_, place); });
    rearm();
    if (!read) return py::none();
    return copy_dict(out);
}

py::object PyClient::wait_for_frame_copy(std::optional<double> timeout,
                                         std::optional<uint64_t> newer_than, bool spin,
                                         const py::object& out_arg) {
    auto held = lock_.hold();
    OutBuffers out(out_arg);
    const CopyPlace place = [&](const FrameView& f, std::vector<std::byte*>& dest) {
        return place_copy(f, dest, out);
    };
    if (wait(timeout, newer_than, spin, &place) != WaitResult::frame) return py::none();
    return copy_dict(out);
}

namespace {
const char* verification_name(Verification v) {
    return v == Verification::sequence ? "sequence" : "checksum";
}
}  // namespace

std::string PyClient::verification() {
    auto held = lock_.hold();
    return verification_name(client_.verification());
}

std::string PyClient::set_verification(const std::string& mode) {
    auto held = lock_.hold();
    const std::string previous = verification_name(client_.verification());
    if (mode == "checksum") {
        client_.set_verification(Verification::checksum);
    } else if (mode == "sequence") {
        client_.set_verification(Verification::sequence);
    } else {
        throw py::value_error("verification is 'checksum' or 'sequence', not " + mode);
    }
    return previous;
}

void register_client_copies(py::class_<PyClient>& c) {
    c.def("copy_latest_frame", &PyClient::copy_latest_frame,
          "Get the latest frame as get_latest_arrays() does, with each stream's 'data'\n"
          "an owned, writable copy instead of a view of shared memory: typed from the\n"
          "directory entry (np.asarray(view) is an array to keep), and proven to be\n"
          "exactly one publication (hashed as it was copied, or, under verification\n"
          "'sequence', seen not to have been rewritten while copied).  out maps stream\n"
          "names to writable C-contiguous buffers of the record's size to copy into\n"
          "(their 'data' is then that buffer; streams not named get new buffers);\n"
          "a buffer of another size is refused, nothing copied (None, last_error says\n"
          "why).  Returns None when there is no frame or it could not be proven whole;\n"
          "out's buffers may then hold anything.",
          py::arg("out") = py::none())
        .def("wait_for_frame_copy", &PyClient::wait_for_frame_copy,
             "Wait for a frame as wait_for_frame() does and return it as\n"
             "copy_latest_frame(out) does.",
             py::arg("timeout") = py::none(), py::arg("newer_than") = py::none(),
             py::arg("spin") = true, py::arg("out") = py::none())
        .def("set_verification", &PyClient::set_verification,
             "Set how this client proves a frame whole and return the previous setting:\n"
             "'checksum' (the default) hashes every payload read; 'sequence' trusts the\n"
             "publisher's order instead (a read then costs the same at any size) and\n"
             "hands out read-only views.  Under 'sequence', bytes written into a slot\n"
             "out of the publisher's order (through a writable view of another\n"
             "consumer, or a loan written after publishing) go unnoticed.",
             py::arg("mode"))
        .def("verification", &PyClient::verification,
             "How this client proves a frame whole: 'checksum' or 'sequence'");
}

}  // namespace zelk
