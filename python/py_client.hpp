// The Python class Client: converts arguments and results around one core
// Client.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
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
                              bool spin) {
        return wait(timeout, newer_than, spin, false);
    }
    py::object wait_for_arrays(std::optional<double> timeout, std::optional<uint64_t> newer_than,
                               bool spin) {
        return wait(timeout, newer_than, spin, true);
    }
    // The descriptor of the client's FrameWatch, made and armed by the first
    // call; every read and wait afterwards arms it again.
    int fileno();
    // wait_for_any over the clients, each held for the whole wait (in the
    // order of their addresses, so that two such waits never hold one each
    // of what the other wants); returns those with an unread frame.
    static py::list wait_any(const py::sequence& clients, std::optional<double> timeout);
    bool publisher_alive();
    bool wait_open(const std::string& name, std::optional<double> timeout);
    py::object last_error();

private:
    // Reads the latest frame (letting go of the interpreter lock around a
    // long checksum) and builds its dict.
    py::object latest_frame(bool typed);
    // The wait of wait_for_frame and wait_for_arrays.
    py::object wait(std::optional<double> timeout, std::optional<uint64_t> newer_than, bool spin,
                    bool typed);
    // Arms the watch again, when there is one.
    void rearm();
    // The dict for the frame in frame_; with `typed`, each stream's data is a
    // read-only view typed from its directory entry when the record fits it.
    py::object frame_dict(bool typed);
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
};

void register_client(py::module_& m);
void register_wait(py::module_& m);

}  // namespace zelk
