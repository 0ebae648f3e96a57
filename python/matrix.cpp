#include "tavilon/matrix.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "numpy.hpp"

using Tavilon::Matrix;
using Index2 = std::pair<std::size_t, std::size_t>;

namespace {

// m[i, j] with two non-negative ints is served by the subscript slot directly (see the
// same slot of Vector); every other key goes to the registered __getitem__.
binaryfunc registered_subscript = nullptr;

PyObject* subscript(PyObject* self, PyObject* key) {
    if (PyTuple_CheckExact(key) && PyTuple_GET_SIZE(key) == 2 &&
        PyLong_CheckExact(PyTuple_GET_ITEM(key, 0)) &&
        PyLong_CheckExact(PyTuple_GET_ITEM(key, 1))) {
        const Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(key, 0));
        const Py_ssize_t j = i < 0 ? -1 : PyLong_AsSsize_t(PyTuple_GET_ITEM(key, 1));
        PyErr_Clear();  // an int beyond Py_ssize_t: the generic path converts it
        if (i >= 0 && j >= 0) {
            if (const Matrix* a = cpp_object<Matrix>(self)) {
                return float_or_index_error(
                    [&] { return (*a)(static_cast<std::size_t>(i), static_cast<std::size_t>(j)); });
            }
        }
    }
    return registered_subscript(self, key);
}

}  // namespace

// Members are registered in the class's documented order; overloads are tried in it.
// Arithmetic dunders are plain methods, not operators: a foreign operand is a TypeError.
void register_matrix(py::module_& m) {
    py::class_<Matrix> cls(m, "Matrix");
    cls.def(py::init<std::size_t, std::size_t, double>(), py::arg("rows"), py::arg("cols"),
            py::arg("fill") = 0.0)
        .def(py::init<std::size_t, std::size_t, std::vector<double>>(), py::arg("rows"),
             py::arg("cols"), py::arg("data"), "construct from flat data list")
        .def(py::init(&matrix_from_numpy), "Construct from 2D numpy array")
        .def_static("zeros", &Matrix::zeros)
        .def_static("ones", &Matrix::ones)
        .def_static("eye", &Matrix::eye)
        .def("rows", &Matrix::rows)
        .def("cols", &Matrix::cols)
        .def("shape", &Matrix::shape)
        .def("__getitem__", [](const Matrix& a, Index2 ij) { return a(ij.first, ij.second); })
        .def("__setitem__", [](Matrix& a, Index2 ij, double x) { a(ij.first, ij.second) = x; })
        .def("__add__", [](const Matrix& a, const Matrix& b) { return a + b; })
        .def("__sub__", [](const Matrix& a, const Matrix& b) { return a - b; })
        .def("__mul__", [](const Matrix& a, double s) { return a * s; })
        .def("__rmul__", [](const Matrix& a, double s) { return a * s; })
        .def("__truediv__", [](const Matrix& a, double s) { return a / s; })
        .def("__neg__", [](const Matrix& a) { return -a; })
        .def("matmul", &Matrix::matmul)
        .def("__matmul__", &Matrix::matmul)
        .def("T", &Matrix::transpose)
        .def("apply", &Matrix::apply)
        .def("sum", &Matrix::sum)
        .def("norm_frobenius", &Matrix::norm_frobenius)
        .def("max", &Matrix::max)
        .def("min", &Matrix::min)
        .def("row", &Matrix::row)
        .def("col", &Matrix::col)
        .def("numpy", py::overload_cast<const Matrix&>(&to_numpy), "Return as numpy array")
        .def("__repr__", &Matrix::to_string)
        .def("__str__", &Matrix::to_string);

    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    registered_subscript = type->tp_as_mapping->mp_subscript;
    type->tp_as_mapping->mp_subscript = subscript;
    PyType_Modified(type);
}
