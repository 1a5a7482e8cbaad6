// The Python class Server: converts arguments and results around one core
// Server.
#pragma once

#include <pybind11/pybind11.h>

#include <zelk_core/server.hpp>

#include "call_lock.hpp"
#include "convert.hpp"

namespace zelk {

namespace py = pybind11;

// Every method holds lock_ for the whole call (call_lock.hpp), so destroy()
// from another thread waits for a publish_frame in flight.
class PyServer {
public:
    bool create(const std::string& name, uint32_t slots, uint32_t reader_slots,
                uint32_t static_bytes_cap, uint32_t frame_bytes_cap, uint32_t control_per_reader,
                const py::list& streams);
    void destroy();
    bool unlink();
    py::object last_error();
    py::dict get_header_info();
    py::object begin_frame();
    bool append_stream(const py::object& frame_handle, uint32_t stream_id, const py::bytes& data,
                       uint32_t elem_count);
    bool publish_frame(const py::object& frame_handle, double sim_time);
    bool append_buffer(const py::object& frame_handle, uint32_t stream_id, const py::buffer& data,
                       uint32_t elem_count);
    py::object loan_stream(const py::object& frame_handle, uint32_t stream_id, uint32_t nbytes,
                           uint32_t elem_count);
    py::list poll_control(uint32_t max_messages);
    py::list snapshot_readers();
    size_t reap_stale_readers(uint64_t now_ticks, uint64_t timeout_ticks);

private:
    py_lock::CallLock lock_;
    Server server_;
};

void register_server(py::module_& m);

// The module function record_layout: how typed reads present a record of a
// stream given as create() takes it.
void register_record_layout(py::module_& m);

}  // namespace zelk
