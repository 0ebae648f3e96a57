#pragma once

// The package's compiled helpers: one registration function per unit, called from
// module.cpp. Like the core's binding, this is the only code here that knows Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_linalg(py::module_& m);
void register_ode(py::module_& m);
void register_minimize(py::module_& m);
