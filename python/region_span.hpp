// Memoryviews over a shared-memory mapping that keep the mapping alive.
//
// Each view is exported by a small private object that holds a share of the
// mapping, so the memory stays mapped until the last view over it is gone,
// whatever the client or server does in the meantime.  The type is not a
// module attribute and cannot be instantiated from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <zelk_core/directory.hpp>
#include <zelk_core/shm_mapping.hpp>

namespace zelk::py_span {

// How a view presents its bytes: elements of one buffer-protocol format, in
// one to four dimensions with byte strides (C order, rows possibly padded).
struct ArrayLayout {
    static constexpr int kMaxDims = 4;
    const char* format = "B";
    Py_ssize_t itemsize = 1;
    int ndim = 1;
    Py_ssize_t shape[kMaxDims] = {0, 0, 0, 0};
    Py_ssize_t strides[kMaxDims] = {1, 0, 0, 0};
};

// The typed layout of a record of `bytes` data bytes holding `elem_count`
// elements of stream `s`.  A stream that carries a shape (stream_shape.hpp)
// gets that shape, with its row stride, when the record has exactly the
// bytes of one such record.  Otherwise, when the stream's type has a format,
// bytes_per_elem is `components` items of it and the record holds exactly
// elem_count elements: vector (array of structures) layout gives
// (elem_count, components); scalar (structure of arrays) layout gives
// (components, elem_count), or (elem_count,) for one component.  Nothing
// otherwise.  bfloat16 has no buffer format: its elements come as their raw
// 16 bits ('H'), which keep the shape and reinterpret exactly.
std::optional<ArrayLayout> typed_layout(const StreamDescriptor& s, uint32_t elem_count,
                                        uint64_t bytes);

// A one-dimensional memoryview of unsigned bytes over [data, data + size),
// writable: the views of get_latest_frame.
pybind11::object memoryview_over(const std::shared_ptr<const ShmMapping>& mapping,
                                 const std::byte* data, size_t size);

// A memoryview over [data, data + size) in `layout` (flat bytes when null),
// read-only unless `writable`.  A read-only view refuses every request for
// a writable buffer, through the view and through its exporter.
//
// `owner` keeps the memory alive: a share of the mapping, or of a buffer
// the view alone holds (an owned copy).
pybind11::object memoryview_over(const std::shared_ptr<const void>& owner, const std::byte* data,
                                 size_t size, bool writable, const ArrayLayout* layout);

}  // namespace zelk::py_span
