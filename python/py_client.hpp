// The Python class Client: converts arguments and results around one core
// Client.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "client.hpp"

namespace zelk {

namespace py = pybind11;

class PyClient {
public:
    bool open(const std::string& name) { return client_.open(name); }
    void close() { client_.close(); }
    bool is_open() const { return client_.is_open(); }
    py::dict get_header_info() const;
    py::list get_streams_info();
    bool refresh_static();

private:
    Client client_;
};

void register_client(py::module_& m);

}  // namespace zelk
