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
    PyTypeObject* type = Py_TYPE(self);
    span->mapping.~shared_ptr();  // may unmap: no view over the memory remains
    type->tp_free(self);
    Py_DECREF(type);
}

int span_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto span = reinterpret_cast<RegionSpan*>(self);
    return PyBuffer_FillInfo(view, self, span->data, span->size, /*readonly=*/0, flags);
}

PyTypeObject* span_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&span_dealloc)},
            {Py_bf_getbuffer, reinterpret_cast<void*>(&span_getbuffer)},
            {Py_tp_doc, const_cast<char*>("Bytes of a shared-memory region")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"zelk_core.RegionSpan", sizeof(RegionSpan), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        auto t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (t == nullptr) throw py::error_already_set();
        return t;  // lives as long as the process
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
