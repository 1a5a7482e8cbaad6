// Memoryviews over a client's mapping that keep the mapping alive.
//
// Each view is exported by a small private object that holds a share of the
// mapping, so the memory stays mapped until the last view over it is gone,
// whatever the client does in the meantime.  The type is not a module
// attribute and cannot be instantiated from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "shm_mapping.hpp"

namespace zelk::py_span {

// A writable, one-dimensional memoryview of unsigned bytes over
// [data, data + size), which must lie inside `mapping`.
pybind11::object memoryview_over(const std::shared_ptr<const ShmMapping>& mapping,
                                 const std::byte* data, size_t size);

}  // namespace zelk::py_span
