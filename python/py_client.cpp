/*
 * Wraps one core client for Python: reads and waits fill the reused frame_, and frame_dict turns
 * that into a dict of memoryviews over the mapped region. Calls are serialised by lock_, so a
 * thread that wants to open or close first cancels the core wait that may be holding it, and bumps
 * generation_ to stop a wait_open that sleeps without the lock. Stream names and indexes are
 * cached per directory version and rebuilt on the first lookup after a change. Frame reads, waits
 * and opens arm the watch again before they return.
 */
#include "py_client.hpp"

#include <pybind11/stl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <zelk_core/clock.hpp>

#include "convert.hpp"
#include "region_span.hpp"
#include "wait_helpers.hpp"

namespace zelk {

namespace {

// Keys of the frame dicts, made once for the life of the process.
struct FrameKeys {
    py::handle metadata = intern("__metadata__");
    py::handle frame_id = intern("frame_id");
    py::handle sim_time = intern("sim_time");
    py::handle payload_bytes = intern("payload_bytes");
    py::handle tlv_count = intern("tlv_count");
    py::handle data = intern("data");
    py::handle elem_count = intern("elem_count");
    py::handle bytes = intern("bytes");

    // Hands out the new reference as a bare handle, which never lowers the count, so the key stays
    // alive. Interning also makes dict lookups cheap, since equal interned strings are the same
    // object.
    static py::handle intern(const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (o == nullptr) throw py::error_already_set();
        return o;
    }
};

const FrameKeys& keys() {
    static const FrameKeys* k = new FrameKeys();  // never freed: outlives every call
    return *k;
}

// PyDict_SetItem takes a reference of its own, so the one held by value is dropped on return and
// the dict keeps the object alive.
void set_item(const py::dict& d, py::handle key, py::object value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

namespace {
// Ends a wait in flight on the client, and any begun before it goes.
struct WaitsCancelled {
    // Callers declare this before they take lock_, since the lock may be held by the very wait
    // that must end. Destruction runs in reverse, so the lock is released first and waits are
    // allowed again only after that.
    Client& client;
    explicit WaitsCancelled(Client& c) : client(c) { client.cancel_waits(); }
    ~WaitsCancelled() { client.resume_waits(); }
};
}  // namespace

bool PyClient::open(const std::string& name) {
    generation_.fetch_add(1, std::memory_order_release);  // ends a wait_open in flight
    WaitsCancelled cancelled(client_);
    auto held = lock_.hold();
    // Disarmed while the client is still on its old region, since open() may move it to another
    // one. rearm() below runs after a failed open too.
    if (watch_) watch_->disarm(client_);
    const bool opened = client_.open(name);
    rearm();
    return opened;
}

void PyClient::close() {
    // The wait in flight returns at once and lets go of the object; a wait
    // that gets the object before this close does returns at once too.
    generation_.fetch_add(1, std::memory_order_release);  // ends a wait_open in flight
    WaitsCancelled cancelled(client_);
    auto held = lock_.hold();
    close_unlocked();
}

void PyClient::close_unlocked() {
    // Both callers hold lock_. A loop woken by signal() that asks this object blocks on that lock
    // until client_.close() is done, so signalling first does not let it see the client still
    // open.
    if (watch_) {
        // The loops that watch the descriptor look, and find the client closed.
        watch_->disarm(client_);
        watch_->signal();
    }
    client_.close();
}

bool PyClient::is_open() {
    auto held = lock_.hold();
    return client_.is_open();
}

bool PyClient::send_control_empty(uint32_t type) {
    auto held = lock_.hold();
    return client_.send_control(type, nullptr, 0);
}

py::dict PyClient::get_header_info() {
    auto held = lock_.hold();
    return py_convert::header_report(client_.header_info());
}

py::list PyClient::get_streams_info() {
    auto held = lock_.hold();
    // Converted while lock_ is still held: the return value is built before held is destroyed, so
    // no other call can reload the directory under the loop.
    return py_convert::stream_list(client_.streams());
}

bool PyClient::refresh_static() {
    auto held = lock_.hold();
    // The name index is not rebuilt here; find_stream compares directory versions at the next
    // frame and rebuilds it then if needed.
    return client_.load_directory();
}

void PyClient::index_directory() {
    const auto& streams = client_.directory().streams;
    first_with_id_.clear();
    // Pairs go in with directory order, which the stable sort keeps among equal ids, so erasing
    // duplicates leaves the first stream of each id. Ids 7, 3, 7 become (3,1), (7,0), (7,2) and
    // then (3,1), (7,0).
    for (size_t i = 0; i < streams.size(); ++i) first_with_id_.emplace_back(streams[i].id, i);
    std::stable_sort(first_with_id_.begin(), first_with_id_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    first_with_id_.erase(
        std::unique(first_with_id_.begin(), first_with_id_.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first; }),
        first_with_id_.end());
    names_.assign(streams.size(), py::object());
    // Set last, so that an exception above leaves the old version in place and the next lookup
    // builds the index again.
    indexed_version_ = client_.directory_version();
}

size_t PyClient::find_stream(uint32_t stream_id) {
    if (indexed_version_ != client_.directory_version()) index_directory();
    const auto it = std::lower_bound(
        first_with_id_.begin(), first_with_id_.end(), stream_id,
        [](const std::pair<uint32_t, size_t>& e, uint32_t id) { return e.first < id; });
    // The search lands on the first id not below the wanted one, which may be a larger one: with
    // ids 3 and 7, asking for 5 finds 7, so equality is checked before the index is used.
    if (it == first_with_id_.end() || it->first != stream_id) return npos;
    return it->second;
}

py::object PyClient::stream_key(size_t index, uint32_t stream_id) {
    // A record whose id the directory does not list still gets a key, such as stream_42; it is
    // made anew each time and not cached.
    if (index == npos) {
        PyObject* key = PyUnicode_FromFormat("stream_%u", static_cast<unsigned>(stream_id));
        if (key == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(key);
    }
    // index must come from find_stream under the same hold of lock_, which keeps names_ in step
    // with the cached directory.
    py::object& name = names_[index];
    if (!name) {
        const std::string& raw = client_.directory().streams[index].name;
        // Bytes from the first zero on are left out: "depth" followed by three zeros has size 8
        // and cut 5. Invalid UTF-8 raises below and leaves the slot empty, so the next call tries
        // again.
        const size_t cut = std::min(raw.size(), std::strlen(raw.c_str()));
        name = py_convert::utf8_strict(raw.data(), cut);
    }
    return name;
}

py::object PyClient::latest_frame(bool typed) {
    auto held = lock_.hold();
    // The interpreter lock may be let go during a long read, but lock_ stays held, so no other
    // call can refill frame_ before its dict is built.
    const bool read =
        py_lock::run_checksum(read_cost(false), [&] { return client_.read_latest_frame(frame_); });
    rearm();
    if (!read) return py::none();
    return frame_dict(typed);
}

uint64_t PyClient::latest_frame_id() {
    auto held = lock_.hold();
    return client_.latest_frame_id();
}

py::object PyClient::wait_for_frame(std::optional<double> timeout,
                                    std::optional<uint64_t> newer_than, bool spin) {
    auto held = lock_.hold();
    // A timeout and a closed client both end as None; Ctrl-C does not get here, as wait() throws
    // for it.
    if (wait(timeout, newer_than, spin, nullptr) != WaitResult::frame) return py::none();
    return frame_dict(false);
}

WaitResult PyClient::wait(std::optional<double> timeout, std::optional<uint64_t> newer_than,
                          bool spin, const CopyPlace* copy_to) {
    WaitOptions options;
    options.newer_than = newer_than;
    options.copy_to = copy_to;
    if (!spin) {
        options.spin_ns = 0;
        options.paced_spin = false;
    }
    // First a look with the interpreter lock held (unless the frame is
    // large): a frame that is already there costs no hand-over.
    options.timeout_ns = 0;
    WaitResult result = py_lock::run_checksum(
        read_cost(copy_to != nullptr), [&] { return client_.wait_for_frame(frame_, options); });
    options.timeout_ns = py_wait::timeout_ns(timeout);
    // A timeout of 0 stops after the first look. Otherwise the second call waits with the
    // interpreter lock released, so that other Python threads can run.
    if (result == WaitResult::timeout && options.timeout_ns != 0) {
        options.keep_waiting = py_wait::signal_check();
        result = py_lock::without_gil([&] { return client_.wait_for_frame(frame_, options); });
    }
    // Comes before the throw, so that an interrupted wait arms the watch again as well.
    rearm();
    // The handler's exception (KeyboardInterrupt) is pending in this thread.
    if (result == WaitResult::interrupted) throw py::error_already_set();
    return result;
}

uint64_t PyClient::read_cost(bool copy) {
    // A view checked by sequence reads no payload bytes, so it costs 0 whatever its size; a copy
    // has to move them and a checksum has to read them, so both count the payload.
    if (!copy && client_.verification() == Verification::sequence) return 0;
    return client_.latest_payload_bytes();
}

py::object PyClient::frame_dict(bool typed) {
    const auto mapping = client_.mapping_owner();
    // Views of frames verified by sequence are read-only: a write through one
    // would go unnoticed by every reader of that mode.
    const bool writable = !typed && client_.verification() == Verification::checksum;
    return frame_dict_with([&](size_t, size_t index, const StreamView& s) {
        std::optional<py_span::ArrayLayout> layout;
        // A record with no directory entry has no type to take, so it stays flat bytes, as does
        // one for which typed_layout gives no layout.
        if (typed && index != npos) {
            layout =
                py_span::typed_layout(client_.directory().streams[index], s.elem_count, s.bytes);
        }
        return py_span::memoryview_over(mapping, s.data, s.bytes, writable,
                                        layout ? &*layout : nullptr);
    });
}

py::object PyClient::frame_dict_with(const DataMaker& data) {
    const FrameKeys& k = keys();
    py::dict result;
    py::dict meta;
    set_item(meta, k.frame_id, py::int_(frame_.frame_id));
    set_item(meta, k.sim_time, py::float_(frame_.sim_time));
    set_item(meta, k.payload_bytes, py::int_(frame_.payload_bytes));
    set_item(meta, k.tlv_count, py::int_(frame_.tlv_count));
    set_item(result, k.metadata, std::move(meta));

    for (size_t i = 0; i < frame_.streams.size(); ++i) {
        const StreamView& s = frame_.streams[i];
        const size_t index = find_stream(s.stream_id);
        py::dict entry;
        set_item(entry, k.data, data(i, index, s));
        set_item(entry, k.elem_count, py::int_(s.elem_count));
        set_item(entry, k.bytes, py::int_(s.bytes));
        // Two records with the same key leave one entry, that of the later record.
        set_item(result, stream_key(index, s.stream_id), std::move(entry));
    }
    return result;
}

bool PyClient::send_control(uint32_t type, const py::bytes& data) {
    auto held = lock_.hold();
    // The length goes along with the pointer, so zero bytes inside data do not end the message.
    // The pointer is borrowed from data, which the caller keeps alive for the call.
    return client_.send_control(type, PyBytes_AS_STRING(data.ptr()),
                                size_t(PyBytes_GET_SIZE(data.ptr())));
}

bool PyClient::publisher_alive() {
    auto held = lock_.hold();
    return client_.publisher_alive();
}

py::object PyClient::last_error() {
    auto held = lock_.hold();
    return py_convert::last_error(client_.last_error(), client_.object_name());
}

bool PyClient::wait_open(const std::string& name, std::optional<double> timeout, bool live) {
    const uint64_t limit = py_wait::timeout_ns(timeout);
    const uint64_t start = steady_now_ns();
    // An open() or close() from another thread meanwhile ends the wait.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    uint64_t pause = 1'000'000;  // 1 ms, doubling up to 50 ms
    // Attached by this call to a region that no live publisher held yet: the
    // client stays attached and asks again (following the name to a region
    // created anew), rather than claiming a reader entry afresh every time.
    bool attached = false;
    for (;;) {
        {
            WaitsCancelled cancelled(client_);
            auto held = lock_.hold();
            // Checked under lock_: open() and close() bump the counter before they take the lock,
            // so a finished one is noticed here before this call could replace what it left
            // behind.
            if (generation_.load(std::memory_order_acquire) != generation) return false;
            if (!attached || !client_.is_open()) {
                if (watch_) watch_->disarm(client_);
                attached = client_.open(name);
                // What a dead publisher left is not handed out as a new frame.
                if (attached && live && !client_.publisher_alive()) client_.pass_over_latest();
            }
            const bool done = attached && (!live || client_.publisher_alive());
            rearm();
            if (done) return true;
            if (client_.last_error().error == Reason::bad_name) return false;  // never will
        }
        const uint64_t waited = steady_now_ns() - start;
        // Tested after an attempt, so a timeout of 0 still tries once.
        if (limit != WaitOptions::kForever && waited >= limit) {
            // Not what was asked for: detached, last_error saying why.
            auto held = lock_.hold();
            // The region is dropped only if this call attached it and no open() or close() has
            // come since; otherwise the client's state belongs to the other thread's call.
            if (attached && generation_.load(std::memory_order_acquire) == generation)
                close_unlocked();
            return false;
        }
        // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, each cut to the time left: with a 10 ms
        // timeout and 7 ms gone, a 4 ms pause becomes 3 ms. The subtraction cannot wrap, since
        // waited is below limit here.
        uint64_t nap = pause;
        if (limit != WaitOptions::kForever) nap = std::min(nap, limit - waited);
        pause = std::min<uint64_t>(pause * 2, 50'000'000);
        {
            // Other threads run meanwhile; a signal ends the sleep early.
            py::gil_scoped_release let_go;
            // lock_ is not held during the nap either, so other calls on this client can go
            // through between attempts.
            const timespec ts{time_t(nap / 1'000'000'000), long(nap % 1'000'000'000)};
            nanosleep(&ts, nullptr);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C
    }
}

void register_client(py::module_& m) {
    py::class_<PyClient> c(m, "Client", "Shared memory client for consuming frames");
    c.def(py::init<>())
        .def("open", &PyClient::open, "Open shared memory region by name", py::arg("name"))
        .def("close", &PyClient::close, "Close the connection and release resources")
        .def("is_open", &PyClient::is_open, "Check if connection is open")
        .def("get_header_info", &PyClient::get_header_info, "Get header information as dict")
        .def("get_streams_info", &PyClient::get_streams_info,
             "Get list of available streams with metadata")
        .def("get_latest_frame", &PyClient::get_latest_frame,
             "Get latest frame as dict with stream data as memoryview objects.\n"
             "Returns None if no frame available or validation failed.\n"
             "Frame dict contains '__metadata__' key and stream names as keys.\n"
             "Each stream value is a dict with 'data' (memoryview), 'elem_count', 'bytes'.")
        .def("refresh_static", &PyClient::refresh_static, "Refresh static stream metadata")
        .def("send_control", &PyClient::send_control, "Send control message to server",
             py::arg("type"), py::arg("data"))
        .def("send_control_empty", &PyClient::send_control_empty,
             "Send control message without data", py::arg("type"))
        .def("get_latest_arrays", &PyClient::get_latest_arrays,
             "Get latest frame as get_latest_frame() does, with each stream's 'data' a\n"
             "read-only memoryview typed from the stream's directory entry: the format of\n"
             "its dtype_code, shape (elem_count, components) for vector layout,\n"
             "(components, elem_count) for scalar layout ((elem_count,) with one\n"
             "component). bfloat16 elements come as their raw 16 bits (format 'H').\n"
             "A stream created with a 'shape' gets that shape (rows strided by its\n"
             "row_stride) for a record of exactly that size.\n"
             "Data whose size does not match elem_count * bytes_per_elem, or whose\n"
             "bytes_per_elem is not components elements, comes as flat bytes.\n"
             "np.asarray(view) is then an array over shared memory, without a copy;\n"
             "writing to it raises.")
        .def("publisher_alive", &PyClient::publisher_alive,
             "Whether a live publisher holds the region; follows the name to a region created "
             "anew first when none does")
        .def("wait_open", &PyClient::wait_open,
             "Wait until the named region can be opened and open it; False when timeout "
             "seconds passed first (None waits for ever).  live=True also waits until a live "
             "publisher holds the region; False then leaves the client closed",
             py::arg("name"), py::arg("timeout") = py::none(), py::kw_only(),
             py::arg("live") = false)
        .def("latest_frame_id", &PyClient::latest_frame_id,
             "Frame id of the latest published frame, 0 when there is none or not open.\n"
             "Cheap (no checksum, no dict): compare it with the last frame_id you saw\n"
             "to learn whether a new frame is there before reading it.")
        .def("wait_for_frame", &PyClient::wait_for_frame,
             "Wait for a frame newer than the last one this client returned (or, when\n"
             "newer_than is given, with a greater frame_id) and return it as\n"
             "get_latest_frame() does.  Returns None when timeout seconds pass first,\n"
             "or when the client is closed meanwhile; timeout=0 only looks, None waits\n"
             "without limit.  Other threads run while it waits; Ctrl-C raises\n"
             "KeyboardInterrupt.  spin=False only sleeps: no busy loop before a\n"
             "sleep or around the moment a fast publisher's next frame is due (less\n"
             "CPU time, slower wake-ups).",
             py::arg("timeout") = py::none(), py::arg("newer_than") = py::none(),
             py::arg("spin") = true);
    register_client_copies(c);
    register_client_waits(c);
    c.def_property_readonly("last_error", &PyClient::last_error,
                            "Why the last open, wait_open, get_latest_frame, refresh_static or "
                            "send_control failed, or None")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PyClient& self, const py::object&, const py::object&, const py::object&) {
                // The lambda returns nothing, which Python sees as None, so an exception raised in
                // the block carries on after the close.
                self.close();
            },
            "Close, whatever happened in the block", py::arg("exc_type"), py::arg("exc_value"),
            py::arg("traceback"));

    py_wait::note_main_thread();
}

}  // namespace zelk
