#include "bindings.hpp"

// Before Python 3.12 an extension cannot declare that it supports the main interpreter only,
// and pybind11's set-up in a sub-interpreter never returns. The entry point pybind11 makes is
// renamed here and wrapped by one that refuses a sub-interpreter at once, with the words the
// interpreter itself uses from 3.12 on (where the module definition's slot says it).
#if PY_VERSION_HEX < 0x030C0000
#define PyInit__Tavilon pybind11_entry_Tavilon
#endif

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

#if PY_VERSION_HEX < 0x030C0000
#undef PyInit__Tavilon
extern "C" PYBIND11_EXPORT PyObject* PyInit__Tavilon() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module _Tavilon does not support loading in subinterpreters");
        return nullptr;
    }
    return pybind11_entry_Tavilon();
}
#endif
