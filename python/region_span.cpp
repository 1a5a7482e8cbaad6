#include "region_span.hpp"

#include <new>
#include <zelk_core/codes.hpp>
#include <zelk_core/stream_shape.hpp>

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
};

// Whether the layout's items follow one another with no gap, in C order.
bool c_contiguous(const ArrayLayout& l) {
    Py_ssize_t expected = l.itemsize;
    for (int i = l.ndim - 1; i >= 0; --i) {
        if (l.shape[i] > 1 && l.strides[i] != expected) return false;
        expected *= l.shape[i];
    }
    return true;
}

// Fortran order is the same memory only when at most one dimension is longer
// than 1.
bool f_contiguous(const ArrayLayout& l) {
    int long_dims = 0;
    for (int i = 0; i < l.ndim; ++i) long_dims += l.shape[i] > 1 ? 1 : 0;
    return long_dims <= 1 && c_contiguous(l);
}

Py_ssize_t item_count(const ArrayLayout& l) {
    Py_ssize_t n = 1;
    for (int i = 0; i < l.ndim; ++i) n *= l.shape[i];
    return n;
}

// C-order strides over the shape, with `row` bytes (0: tight) from one index
// of the first dimension to the next.
void set_strides(ArrayLayout& l, Py_ssize_t row = 0) {
    Py_ssize_t stride = l.itemsize;
    for (int i = l.ndim - 1; i >= 0; --i) {
        l.strides[i] = i == 0 && row != 0 ? row : stride;
        stride *= l.shape[i];
    }
}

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
    // A consumer that asks for no shape takes the record's bytes flat, the
    // padding of strided rows included.  One that asks for a shape without
    // strides takes the items as C-contiguous: only when rows are not padded.
    const bool contiguous = c_contiguous(l);
    const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
    const bool strided = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    const bool wants_c = (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS;
    const bool wants_f = (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS;
    const bool wants_any = (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS;
    if ((!contiguous && shaped && (!strided || wants_c || wants_any)) ||
        (wants_f && !f_contiguous(l))) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, contiguous ? "the frame data is C-contiguous"
                                                      : "the frame data has padded rows");
        return -1;
    }
    view->buf = span->data;
    view->obj = Py_NewRef(self);
    view->len = contiguous || !shaped ? span->size : item_count(l) * l.itemsize;
    view->readonly = span->readonly ? 1 : 0;
    view->itemsize = l.itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(l.format) : nullptr;
    view->ndim = shaped ? l.ndim : 1;
    view->shape = shaped ? const_cast<Py_ssize_t*>(l.shape) : nullptr;
    view->strides = strided ? const_cast<Py_ssize_t*>(l.strides) : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyTypeObject* span_type() {
    static PyTypeObject* type = [] {
        static PyBufferProcs buffer{&span_getbuffer, nullptr};
        // The head as the macro writes it; the other members start zeroed.
        static const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
        static PyTypeObject t{};
        t.ob_base = head[0];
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

// The buffer format of each dtype code, in native order (the region is
// little-endian, as is every machine the module builds for); null for codes
// that name no type.  The item sizes are dtype_item_bytes().
const char* item_format(uint32_t dtype_code) {
    switch (dtype_code) {
        case kDtBool: return "?";
        case kDtI8: return "b";
        case kDtU8: return "B";
        case kDtI16: return "h";
        case kDtU16: return "H";
        case kDtI32: return "i";
        case kDtU32: return "I";
        case kDtI64: return "q";
        case kDtU64: return "Q";
        case kDtF16: return "e";
        case kDtBf16: return "H";  // the raw bits: no format has bfloat16
        case kDtF32: return "f";
        case kDtF64: return "d";
        default: return nullptr;
    }
}

// The stream's own shape, when the record is exactly one record of it.
std::optional<ArrayLayout> shaped_layout(const StreamDescriptor& s, uint64_t bytes) {
    const std::optional<StreamShape> shape = stream_shape(s);
    if (!shape || shaped_record_bytes(*shape, s.dtype_code) != bytes) return std::nullopt;
    ArrayLayout l;
    l.format = item_format(s.dtype_code);
    l.itemsize = dtype_item_bytes(s.dtype_code);
    l.ndim = static_cast<int>(shape->rank);
    for (int i = 0; i < l.ndim; ++i) l.shape[i] = static_cast<Py_ssize_t>(shape->dims[i]);
    set_strides(l, shape->rank > 1 ? shape->row_stride : 0);
    return l;
}

}  // namespace

std::optional<ArrayLayout> typed_layout(const StreamDescriptor& s, uint32_t elem_count,
                                        uint64_t bytes) {
    if (std::optional<ArrayLayout> shaped = shaped_layout(s, bytes)) return shaped;
    const char* format = item_format(s.dtype_code);
    const uint32_t item = dtype_item_bytes(s.dtype_code);
    if (format == nullptr || s.components == 0) return std::nullopt;
    if (uint64_t{s.components} * item != s.bytes_per_elem) return std::nullopt;
    if (uint64_t{elem_count} * s.bytes_per_elem != bytes) return std::nullopt;
    ArrayLayout l;
    l.format = format;
    l.itemsize = item;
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
    set_strides(l);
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
        set_strides(span->layout);
    }
    PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(span));
    Py_DECREF(span);  // the view holds the exporter from here on
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

}  // namespace zelk::py_span
