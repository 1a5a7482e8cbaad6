// The Python class Inspector: converts results around one core Inspector.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <zelk_core/inspector.hpp>

#include "convert.hpp"

namespace zelk {

namespace py = pybind11;

// Forwards calls to one core Inspector and hands its findings to Python as bools, dicts and lists.
// last_error() joins the core's last open result with object_name_, which is kept here beside it;
// no call lock guards either.
class PyInspector {
public:
    bool open(const std::string& name);
    bool publisher_alive() const { return inspector_.publisher_alive(); }
    py::object last_error() const {
        return py_convert::last_error(inspector_.last_open(), object_name_);
    }
    void close() { inspector_.close(); }
    py::dict get_header_info();
    py::list get_streams_info();
    py::list get_readers_info();
    py::dict inspect();

private:
    Inspector inspector_;
    std::string object_name_;
};

void register_inspector(py::module_& m);

}  // namespace zelk
