#include "tavilon/vector.hpp"

#include <cstddef>
#include <vector>

#include "bindings.hpp"
#include "numpy.hpp"
#include "tavilon/matrix.hpp"

using Tavilon::Matrix;
using Tavilon::Vector;

namespace {

// v[i] is the commonest call in a right-hand side or an objective, and pybind11's generic
// dispatch costs several times the work itself. The subscript slots serve a non-negative int
// directly (past the end it raises the library's IndexError without the translation round
// trip, which also ends sequence iteration cheaply); every other key goes to the registered
// __getitem__, so results and errors are unchanged.
binaryfunc registered_subscript = nullptr;
ssizeargfunc registered_item = nullptr;

PyObject* element(const Vector& v, Py_ssize_t i) {
    return float_or_index_error([&] { return v[static_cast<std::size_t>(i)]; });
}

PyObject* subscript(PyObject* self, PyObject* key) {
    if (PyLong_CheckExact(key)) {
        const Py_ssize_t i = PyLong_AsSsize_t(key);
        if (i >= 0) {
            if (const Vector* v = cpp_object<Vector>(self)) return element(*v, i);
        } else {
            PyErr_Clear();  // an int beyond Py_ssize_t: the generic path converts it
        }
    }
    return registered_subscript(self, key);
}

PyObject* item(PyObject* self, Py_ssize_t i) {
    if (i >= 0) {
        if (const Vector* v = cpp_object<Vector>(self)) return element(*v, i);
    }
    return registered_item(self, i);
}

}  // namespace

// Constructor order matters: (n, fill), then arrays, then plain sequences, so a
// list of ints reaches NumPy's conversion before the sequence overload.
void register_vector(py::module_& m) {
    py::class_<Vector> cls(m, "Vector");
    cls.def(py::init<std::size_t, double>(), py::arg("n"), py::arg("fill") = 0.0)
        .def(py::init(&vector_from_numpy), "Construct from 1D numpy array")
        .def(py::init<std::vector<double>>())
        .def("size", &Vector::size)
        .def("__len__", &Vector::size)
        .def("__getitem__", [](const Vector& v, std::size_t i) { return v[i]; })
        .def("__setitem__", [](Vector& v, std::size_t i, double x) { v[i] = x; })
        .def("__add__", [](const Vector& a, const Vector& b) { return a + b; })
        .def("__sub__", [](const Vector& a, const Vector& b) { return a - b; })
        .def("__mul__", [](const Vector& v, double s) { return v * s; })
        .def("__rmul__", [](const Vector& v, double s) { return s * v; })
        .def("__truediv__", [](const Vector& v, double s) { return v / s; })
        .def("__neg__", [](const Vector& v) { return -v; })
        .def("dot", &Vector::dot)
        .def("norm", &Vector::norm)
        .def("normalized", &Vector::normalized)
        .def("cross", &Vector::cross)
        .def("sum", &Vector::sum)
        .def("mean", &Vector::mean)
        .def("max", &Vector::max)
        .def("min", &Vector::min)
        .def("apply", &Vector::apply)
        .def("as_column", &Vector::as_column)
        .def("as_row", &Vector::as_row)
        .def("numpy", py::overload_cast<const Vector&>(&to_numpy), "Return as numpy array")
        .def("__repr__", &Vector::to_string)
        .def("__str__", &Vector::to_string);

    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    registered_subscript = type->tp_as_mapping->mp_subscript;
    type->tp_as_mapping->mp_subscript = subscript;
    registered_item = type->tp_as_sequence->sq_item;
    type->tp_as_sequence->sq_item = item;
    PyType_Modified(type);

    m.def("matvec", &Tavilon::matvec, "Matrix-vector multiply");
}
