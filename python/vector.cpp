#include <cstddef>
#include <vector>

#include "bindings.hpp"
#include "numpy.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/vector.hpp"

using Tavilon::Matrix;
using Tavilon::Vector;

// Constructor order matters: (n, fill), then arrays, then plain sequences, so a
// list of ints reaches NumPy's conversion before the sequence overload.
void register_vector(py::module_& m) {
    py::class_<Vector>(m, "Vector")
        .def(py::init<std::size_t, double>(), py::arg("n"), py::arg("fill") = 0.0)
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

    m.def("matvec", &Tavilon::matvec, "Matrix-vector multiply");
}
