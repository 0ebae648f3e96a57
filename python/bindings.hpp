#pragma once

// Shared by every registration unit: the pybind11 headers the module uses and
// one registration function per unit, called from module.cpp in module order.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "callables.hpp"
#include "casters.hpp"

namespace py = pybind11;

// For the fast slots of Matrix and Vector: the C++ object behind self, or nullptr when self
// is not one (or was never built). An instance of exactly the class is read straight from
// pybind11's instance record; anything else goes through the caster.
template <class T>
const T* cpp_object(PyObject* self) {
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(T));
    if (Py_TYPE(self) == info->type) {
        auto* inst = reinterpret_cast<py::detail::instance*>(self);
        if (inst->simple_layout) return static_cast<const T*>(inst->simple_value_holder[0]);
        return static_cast<const T*>(inst->get_value_and_holder(info, false).value_ptr());
    }
    py::detail::make_caster<T> caster;
    return caster.load(self, false) ? static_cast<const T*>(caster.value) : nullptr;
}

// An element read as a new Python float; the library's out_of_range becomes IndexError with
// its own message, as the registered __getitem__ would raise it.
template <class Read>
PyObject* float_or_index_error(Read read) {
    try {
        return PyFloat_FromDouble(read());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
        return nullptr;
    }
}

void register_matrix(py::module_& m);
void register_vector(py::module_& m);
void register_linalg(py::module_& linalg);
void register_ode(py::module_& ode);
void register_optim(py::module_& optim);
