#pragma once

// Shared by every registration unit: the pybind11 headers the module uses and
// one registration function per unit, called from module.cpp in module order.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "callables.hpp"

namespace py = pybind11;

void register_matrix(py::module_& m);
void register_vector(py::module_& m);
void register_linalg(py::module_& linalg);
void register_ode(py::module_& ode);
void register_optim(py::module_& optim);
