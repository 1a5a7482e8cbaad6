#include "region_span.hpp"

#include <new>
#include <zelk_core/codes.hpp>

namespace zelk::py_span {

namespace py = pybind11;

namespace {

struct RegionSpan {
    PyObject_HEAD
    std::shared_ptr<const void> owner;
    char* data;
    Py_ssize_t size;
    bool readonly;
    ArrayLayout layout;
    Py_ssize_t strides[2];
};

void span_dealloc(PyObject* self) {
    auto span = reinterpret_cast<RegionSpan*>(self);
    span->owner.~shared_ptr();  // may unmap or free: no view over the memory remains
    Py_TYPE(self)->tp_free(self);
}

int span_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto span = reinterpret_cast<RegionSpan*>(self);
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && span->readonly) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "the frame data is read-only");
        return -1;
    }
    const ArrayLayout& l = span->layout;
    // C-contiguous, so a consumer that asks for no shape may take the bytes
    // flat; one that needs Fortran order gets it only in one dimension.
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && l.ndim > 1 && l.shape[0] > 1 &&
        l.shape[1] > 1) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "the frame data is C-contiguous");
        return -1;
    }
    view->buf = span->data;
    view->obj = Py_NewRef(self);
    view->len = span->size;
    view->readonly = span->readonly ? 1 : 0;
    view->itemsize = l.itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(l.format) : nullptr;
    // Without a shape the consumer takes the bytes flat.
    const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = shaped ? l.ndim : 1;
    view->shape = shaped ? const_cast<Py_ssize_t*>(l.shape) : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? span->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyTypeObject* span_type() {
    static PyTypeObject* type = [] {
        static PyBufferProcs buffer{&span_getbuffer, nullptr};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zelk_core.RegionSpan";
        t.tp_basicsize = sizeof(RegionSpan);
        t.tp_dealloc = &span_dealloc;
        t.tp_as_buffer = &buffer;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_doc = "Bytes of a shared-memory region";
        if (PyType_Ready(&t) != 0) throw py::error_already_set();
        return &t;  // lives as long as the process
    }();
    return type;
}

struct ItemFormat {
    const char* format;
    uint32_t itemsize;
};

// The buffer format of each dtype code, in native order (the region is
// little-endian, as is every machine the module builds for).
ItemFormat item_format(uint32_t dtype_code) {
    switch (dtype_code) {
        case kDtBool: return {"?", 1};
        case kDtI8: return {"b", 1};
        case kDtU8: return {"B", 1};
        case kDtI16: return {"h", 2};
        case kDtU16: return {"H", 2};
        case kDtI32: return {"i", 4};
        case kDtU32: return {"I", 4};
        case kDtI64: return {"q", 8};
        case kDtU64: return {"Q", 8};
        case kDtF16: return {"e", 2};
        case kDtBf16: return {"H", 2};  // the raw bits: no format has bfloat16
        case kDtF32: return {"f", 4};
        case kDtF64: return {"d", 8};
        default: return {nullptr, 0};
    }
}

}  // namespace

std::optional<ArrayLayout> typed_layout(const StreamDescriptor& s, uint32_t elem_count,
                                        uint64_t bytes) {
    const ItemFormat item = item_format(s.dtype_code);
    if (item.format == nullptr || s.components == 0) return std::nullopt;
    if (uint64_t{s.components} * item.itemsize != s.bytes_per_elem) return std::nullopt;
    if (uint64_t{elem_count} * s.bytes_per_elem != bytes) return std::nullopt;
    ArrayLayout l;
    l.format = item.format;
    l.itemsize = item.itemsize;
    const auto n = static_cast<Py_ssize_t>(elem_count);
    const auto c = static_cast<Py_ssize_t>(s.components);
    if (s.layout_code == kLayoutAosVector) {
        l.ndim = 2;
        l.shape[0] = n;
        l.shape[1] = c;
    } else if (s.layout_code == kLayoutSoaScalar) {
        l.ndim = c == 1 ? 1 : 2;
        l.shape[0] = c == 1 ? n : c;
        l.shape[1] = c == 1 ? 0 : n;
    } else {
        return std::nullopt;
    }
    return l;
}

py::object memoryview_over(const std::shared_ptr<const ShmMapping>& mapping, const std::byte* data,
                           size_t size) {
    return memoryview_over(std::shared_ptr<const void>(mapping), data, size, true, nullptr);
}

py::object memoryview_over(const std::shared_ptr<const void>& owner, const std::byte* data,
                           size_t size, bool writable, const ArrayLayout* layout) {
    PyTypeObject* type = span_type();
    auto span = reinterpret_cast<RegionSpan*>(type->tp_alloc(type, 0));
    if (span == nullptr) throw py::error_already_set();
    new (&span->owner) std::shared_ptr<const void>(owner);
    span->data = const_cast<char*>(reinterpret_cast<const char*>(data));
    span->size = static_cast<Py_ssize_t>(size);
    span->readonly = !writable;
    if (layout != nullptr) {
        span->layout = *layout;
    } else {
        span->layout = ArrayLayout{};
        span->layout.shape[0] = span->size;
    }
    const ArrayLayout& l = span->layout;
    span->strides[0] = l.ndim == 2 ? l.shape[1] * l.itemsize : l.itemsize;
    span->strides[1] = l.itemsize;
    PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(span));
    Py_DECREF(span);  // the view holds the exporter from here on
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

}  // namespace zelk::py_span
