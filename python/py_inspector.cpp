/*
 * Opens a region for inspection and hands its state to Python as dicts and lists. Every getter
 * asks the core inspector for a fresh result and lets py_convert build the Python objects, so
 * nothing read from the region is kept here. The one thing remembered is the object name of the
 * last open, which goes into the error report.
 */
#include "py_inspector.hpp"

#include "convert.hpp"

namespace zelk {

bool PyInspector::open(const std::string& name) {
    if (!shm_object_name(name, object_name_)) object_name_ = "/" + name.substr(0, name.find('\0'));
    return inspector_.open(name);
}

py::dict PyInspector::get_header_info() {
    return py_convert::header_report(inspector_.header_info());
}

py::list PyInspector::get_streams_info() { return py_convert::stream_list(inspector_.streams()); }

py::list PyInspector::get_readers_info() { return py_convert::reader_list(inspector_.readers()); }

py::dict PyInspector::inspect() {
    py::dict d;
    const std::optional<InspectReport> r = inspector_.inspect();
    // With no report the caller gets an empty dict, which is false in a Python condition, and no
    // exception.
    if (!r) return d;
    d["session_id"] = r->header.session_id;
    d["static_gen"] = r->static_gen;
    d["frame_seq"] = r->header.frame_seq;
    d["readers_connected"] = r->header.readers_connected;
    d["streams"] = py_convert::stream_list(r->streams);
    d["readers"] = py_convert::reader_list(r->readers);
    if (r->readers_cut) d["readers_cut"] = true;  // beside the report's keys, only when cut
    d["waiting_consumers"] = r->waiting_consumers;
    d["publisher_alive"] = r->publisher_alive;
    return d;
}

void register_inspector(py::module_& m) {
    py::class_<PyInspector>(m, "Inspector", "Read-only inspector for shared memory state")
        .def(py::init<>())
        .def("open", &PyInspector::open, "Open shared memory region by name (read-only)",
             py::arg("name"))
        .def("close", &PyInspector::close, "Close the connection")
        .def("get_header_info", &PyInspector::get_header_info, "Get header information as dict")
        .def("get_streams_info", &PyInspector::get_streams_info, "Get list of available streams")
        .def("get_readers_info", &PyInspector::get_readers_info, "Get list of connected readers")
        .def("inspect", &PyInspector::inspect, "Get full inspection report as dict")
        .def("publisher_alive", &PyInspector::publisher_alive,
             "Whether a live publisher holds the region")
        .def_property_readonly("last_error", &PyInspector::last_error,
                               "Why the last open failed, or None")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PyInspector& self, const py::object&, const py::object&, const py::object&) {
                // The lambda returns None, so an exception raised in the with block goes on to the
                // caller.
                self.close();
            },
            "Close, whatever happened in the block", py::arg("exc_type"), py::arg("exc_value"),
            py::arg("traceback"));
}

}  // namespace zelk
