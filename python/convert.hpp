// Conversions of the core's plain records into the Python values the three
// classes return.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>
#include <zelk_core/directory.hpp>
#include <zelk_core/open_error.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/server.hpp>

namespace zelk::py_convert {

namespace py = pybind11;

// `size` bytes decoded as strict UTF-8; UnicodeDecodeError when they are not.
py::str utf8_strict(const char* data, size_t size);

// {} when nothing is mapped, else the ten header keys in order.
py::dict header_report(const std::optional<HeaderReport>& report);

// One dict per stream: id, name, dtype, dtype_code, components, layout,
// bytes_per_elem, and extra only when it is not empty; then shape, encoding
// and row_stride for a stream whose extra carries a shape.
py::list stream_list(const std::vector<StreamDescriptor>& streams);

// One dict per reader entry: reader_id, heartbeat, last_frame_seen, in_use.
py::list reader_list(const std::vector<ReaderSnapshot>& readers);

// None after a success, else the one line that says why the call failed.
py::object last_error(const Failure& failure, const std::string& object_name);

}  // namespace zelk::py_convert
