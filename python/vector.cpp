#include "tavilon/vector.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "numpy.hpp"
#include "tavilon/matrix.hpp"

using Tavilon::Matrix;
using Tavilon::Vector;

namespace {

// v[i], len(v) and iteration are the commonest calls in a right-hand side or an objective, and
// pybind11's generic dispatch costs many times the work itself. The slots serve a built Vector
// and a non-negative int directly: past the end they raise the library's IndexError without a
// C++ throw, which also ends sequence iteration (list(v), unpacking, for loops) cheaply. Every
// other call goes to the registered method, so results and errors are unchanged.
binaryfunc registered_subscript = nullptr;
ssizeargfunc registered_item = nullptr;
lenfunc registered_sq_length = nullptr;
lenfunc registered_mp_length = nullptr;

// The registered __getitem__'s text for an index past the end (the library's out_of_range),
// put together without a formatting pass: it ends every iteration over a Vector, so the texts
// for the sizes of small vectors are made once and kept.
PyObject* index_message(Py_ssize_t i) {
    static constexpr char head[] = "vector index ", tail[] = "is out of range";
    char text[sizeof head + 20 + sizeof tail];
    char* at = std::copy(head, head + sizeof head - 1, text);
    at = std::to_chars(at, at + 20, i).ptr;
    at = std::copy(tail, tail + sizeof tail - 1, at);
    return PyUnicode_FromStringAndSize(text, at - text);
}

PyObject* index_error(Py_ssize_t i) {
    static PyObject* kept[64] = {};
    const bool small = i < 64;
    PyObject* message = small && kept[i] != nullptr ? kept[i] : index_message(i);
    if (message == nullptr) return nullptr;
    PyErr_SetObject(PyExc_IndexError, message);
    if (small) {
        kept[i] = message;  // kept for the life of the process
    } else {
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* element(const Vector& v, Py_ssize_t i) {
    if (static_cast<std::size_t>(i) >= v.size()) return index_error(i);
    return PyFloat_FromDouble(v.data()[static_cast<std::size_t>(i)]);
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

// A Vector's size always fits: its elements are in memory.
Py_ssize_t length(PyObject* self, lenfunc registered) {
    if (const Vector* v = cpp_object<Vector>(self)) return static_cast<Py_ssize_t>(v->size());
    return registered(self);
}
Py_ssize_t sq_length(PyObject* self) { return length(self, registered_sq_length); }
Py_ssize_t mp_length(PyObject* self) { return length(self, registered_mp_length); }

// Vector(list) and Vector(tuple) of floats, the usual result of a right-hand side, take the
// sequence overload after the (n, fill) and array overloads have refused the argument in
// pybind11's first pass; that walk costs more than the copy. Here a list or tuple whose items
// are all exactly float builds a plain Vector directly, with the same values and the same side
// effect (the array overload's test imports NumPy, and fails the call if it cannot). Anything
// else, a subclass, or an instance built already goes to the registered __init__.
initproc registered_init = nullptr;

// 1: built, 0: not a case for this path, -1: a Python error is set.
int init_from_floats(PyObject* self, PyObject* seq) {
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(Vector));
    if (Py_TYPE(self) != info->type) return 0;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder vh = inst->get_value_and_holder(info, false);
    if (vh.value_ptr() != nullptr) return 0;
    try {
        py::detail::npy_api::get();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyFloat_CheckExact(items[i])) return 0;
        }
        std::vector<double> data(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = PyFloat_AS_DOUBLE(items[i]);
        // The holder and registration, as pybind11 makes them after __init__.
        py::detail::type_caster_std_function_specializations::bridge::adopt_vector(
            inst, info, new Vector(std::move(data)));
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 1;
}

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) {
        PyObject* seq = PyTuple_GET_ITEM(args, 0);
        if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
            const int built = init_from_floats(self, seq);
            if (built != 0) return built > 0 ? 0 : -1;
        }
    }
    return registered_init(self, args, kwargs);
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
    registered_init = type->tp_init;
    type->tp_init = init;
    registered_sq_length = type->tp_as_sequence->sq_length;
    type->tp_as_sequence->sq_length = sq_length;
    registered_mp_length = type->tp_as_mapping->mp_length;
    type->tp_as_mapping->mp_length = mp_length;
    PyType_Modified(type);

    m.def("matvec", &Tavilon::matvec, "Matrix-vector multiply");
}
