#include "bindings.hpp"

// The module body: runs once per process and fixes the order in which every
// class, function and submodule appears.
PYBIND11_MODULE(_Tavilon, m) {
    m.doc() = "Tavilon: C++ numerical computing library with python bindings";
    register_matrix(m);
    register_vector(m);

    py::module_ linalg = m.def_submodule("linalg", "Linear algebra routines");
    register_linalg(linalg);

    py::module_ ode = m.def_submodule("ode", "ODE solvers");
    register_ode(ode);

    py::module_ optim = m.def_submodule("optim", "Optimization algorithms");
    register_optim(optim);
}
