#pragma once

// Shared by every registration unit: the pybind11 headers the module uses and
// one registration function per unit, called from module.cpp in module order.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <utility>

#include "tavilon/vector.hpp"

namespace py = pybind11;

// pybind11 reports a callable's None result, where a Vector is due, as reference_cast_error,
// which its dispatcher takes for "try the next overload": the caller would get a TypeError
// about arguments that were fine (or another overload would run). Wrapped, such a result
// fails like any other result that does not convert. An empty function stays empty.
template <class... Args>
std::function<Tavilon::Vector(Args...)> vector_result(std::function<Tavilon::Vector(Args...)> f) {
    if (!f) return f;
    return [f = std::move(f)](Args... args) -> Tavilon::Vector {
        try {
            return f(args...);
        } catch (const py::reference_cast_error&) {
            throw py::cast_error(
                "Unable to cast Python instance of type <class 'NoneType'> to C++ type '?' "
                "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)");
        }
    };
}

void register_matrix(py::module_& m);
void register_vector(py::module_& m);
void register_linalg(py::module_& linalg);
void register_ode(py::module_& ode);
void register_optim(py::module_& optim);
