#include "py_client.hpp"

#include "convert.hpp"

namespace zelk {

py::dict PyClient::get_header_info() const {
    return py_convert::header_report(client_.header_info());
}

py::list PyClient::get_streams_info() {
    if (!client_.directory_loaded()) client_.set_directory_loaded(client_.load_directory());
    return py_convert::stream_list(client_.directory().streams);
}

bool PyClient::refresh_static() {
    const bool loaded = client_.load_directory();
    client_.set_directory_loaded(loaded);
    return loaded;
}

void register_client(py::module_& m) {
    py::class_<PyClient>(m, "Client", "Shared memory client for consuming frames")
        .def(py::init<>())
        .def("open", &PyClient::open, "Open shared memory region by name", py::arg("name"))
        .def("close", &PyClient::close, "Close the connection and release resources")
        .def("is_open", &PyClient::is_open, "Check if connection is open")
        .def("get_header_info", &PyClient::get_header_info, "Get header information as dict")
        .def("get_streams_info", &PyClient::get_streams_info,
             "Get list of available streams with metadata")
        .def("refresh_static", &PyClient::refresh_static, "Refresh static stream metadata");
}

}  // namespace zelk
