#include "region_span.hpp"

#include <new>

namespace zelk::py_span {

namespace py = pybind11;

namespace {

struct RegionSpan {
    PyObject_HEAD
    std::shared_ptr<const ShmMapping> mapping;
    char* data;
    Py_ssize_t size;
};

void span_dealloc(PyObject* self) {
    auto span = reinterpret_cast<RegionSpan*>(self);
    span->mapping.~shared_ptr();  // may unmap: no view over the memory remains
    Py_TYPE(self)->tp_free(self);
}

int span_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto span = reinterpret_cast<RegionSpan*>(self);
    return PyBuffer_FillInfo(view, self, span->data, span->size, /*readonly=*/0, flags);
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

}  // namespace

py::object memoryview_over(const std::shared_ptr<const ShmMapping>& mapping, const std::byte* data,
                           size_t size) {
    PyTypeObject* type = span_type();
    auto span = reinterpret_cast<RegionSpan*>(type->tp_alloc(type, 0));
    if (span == nullptr) throw py::error_already_set();
    new (&span->mapping) std::shared_ptr<const ShmMapping>(mapping);
    span->data = const_cast<char*>(reinterpret_cast<const char*>(data));
    span->size = static_cast<Py_ssize_t>(size);
    PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(span));
    Py_DECREF(span);  // the view holds the exporter from here on
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

}  // namespace zelk::py_span
