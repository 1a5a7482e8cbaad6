// The Python class Client: converts arguments and results around one core
// Client.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <zelk_core/client.hpp>
#include <zelk_core/frame_watch.hpp>

#include "call_lock.hpp"
#include "convert.hpp"

namespace zelk {

namespace py = pybind11;

// Every method holds lock_ for the whole call (call_lock.hpp); open() and
// close() first end a wait that another thread has in flight.
class PyClient {
public:
    bool open(const std::string& name);
    void close();
    bool is_open();
    py::dict get_header_info();
    py::list get_streams_info();
    py::object get_latest_frame() { return latest_frame(false); }
    py::object get_latest_arrays() { return latest_frame(true); }
    bool refresh_static();
    bool send_control(uint32_t type, const py::bytes& data);
    bool send_control_empty(uint32_t type);
    uint64_t latest_frame_id();
    py::object wait_for_frame(std::optional<double> timeout, std::optional<uint64_t> newer_than,
                              bool spin);
    // Owned, verified copies (py_copy.cpp).
    py::object copy_latest_frame(const py::object& out);
    py::object wait_for_frame_copy(std::optional<double> timeout,
                                   std::optional<uint64_t> newer_than, bool spin,
                                   const py::object& out);
    std::string verification();
    std::string set_verification(const std::string& mode);
    py::object wait_for_arrays(std::optional<double> timeout, std::optional<uint64_t> newer_than,
                               bool spin);
    // The descriptor of the client's FrameWatch, made and armed by the first
    // call; every read and wait afterwards arms it again.
    int fileno();
    // wait_for_any over the clients, each held for the whole wait (in the
    // order of their addresses, so that two such waits never hold one each
    // of what the other wants); returns those with an unread frame.
    static py::list wait_any(const py::sequence& clients, std::optional<double> timeout);
    bool publisher_alive();
    bool wait_open(const std::string& name, std::optional<double> timeout, bool live);
    py::object last_error();

private:
    // close() under the call lock already held.
    void close_unlocked();
    // The wait of wait_for_frame and wait_for_frame_copy, into frame_
    // (options.copy_to set for a copy).  Raises KeyboardInterrupt on Ctrl-C.
    WaitResult wait(std::optional<double> timeout, std::optional<uint64_t> newer_than, bool spin,
                    const CopyPlace* copy_to);
    // Bytes a read of the latest frame passes over, for letting go of the
    // interpreter lock around long work: none for a view read by sequence.
    uint64_t read_cost(bool copy);
    // The dict of a copy in frame_: each stream's data the caller's buffer
    // from `out`, or a writable owned buffer typed as get_latest_arrays.
    py::object copy_dict(const class OutBuffers& out);
    // The place of each record of a copy: from `out`, else owned_.
    Failure place_copy(const FrameView& frame, std::vector<std::byte*>& dest, OutBuffers& out);
    // Reads the latest frame (letting go of the interpreter lock around a
    // long checksum) and builds its dict.
    py::object latest_frame(bool typed);
    // Arms the watch again, when there is one.
    void rearm();
    // The dict for the frame in frame_; with `typed`, each stream's data is a
    // read-only view typed from its directory entry when the record fits it.
    py::object frame_dict(bool typed);
    // The same dict with each stream's "data" made by data(record's place
    // in frame_.streams, its index in the cached streams or npos, record).
    using DataMaker = std::function<py::object(size_t, size_t, const StreamView&)>;
    py::object frame_dict_with(const DataMaker& data);
    // The index in the cached streams of the first one with this id, or
    // npos.
    static constexpr size_t npos = ~size_t{0};
    size_t find_stream(uint32_t stream_id);
    // The dict key of a stream id: the first cached name with that id (cut
    // at its first zero byte), or "stream_" and the id.  Names are decoded
    // once per directory load.
    py::object stream_key(size_t index, uint32_t stream_id);
    void index_directory();

    py_lock::CallLock lock_;
    // Counts open() and close() calls, which end a wait_open of another thread.
    std::atomic<uint64_t> generation_{0};
    Client client_;
    std::unique_ptr<FrameWatch> watch_;  // made by fileno()
    FrameView frame_;                    // reused between calls
    uint64_t indexed_version_ = ~uint64_t{0};
    std::vector<std::pair<uint32_t, size_t>> first_with_id_;  // sorted by id
    std::vector<py::object> names_;                           // decoded on first use
    // The buffers of the last copy's records that no out buffer took; each
    // goes to the view that hands it out.
    std::vector<std::shared_ptr<std::byte[]>> owned_;
    std::vector<size_t> owned_bytes_;
    std::vector<size_t> record_out_;  // per record: its buffer in out=, or npos
    std::string refused_stream_;      // named by last_error after a size refusal
};

void register_client(py::module_& m);
void register_wait(py::module_& m);
void register_client_waits(py::class_<PyClient>& c);
void register_client_copies(py::class_<PyClient>& c);

}  // namespace zelk
