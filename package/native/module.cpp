#include "native.hpp"

// Before Python 3.12 an extension cannot declare that it supports the main interpreter only,
// and pybind11's set-up in a sub-interpreter never returns: the entry point pybind11 makes is
// wrapped by one that refuses a sub-interpreter at once (as 3.12 and later do themselves).
#if PY_VERSION_HEX < 0x030C0000
#define PyInit__native pybind11_entry_native
#endif

// tavilon._native: the loops behind the package's functions, over the same C++ library as
// the core. The Python layer (tavilon/*.py) normalises arguments and builds the records.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Compiled helpers of the tavilon package";
    register_linalg(m);
    register_decompositions(m);
    register_ode(m);
    register_minimize(m);
    register_roots(m);
    register_nelder_mead(m);
    register_least_squares(m);
}

#if PY_VERSION_HEX < 0x030C0000
#undef PyInit__native
extern "C" PYBIND11_EXPORT PyObject* PyInit__native() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module tavilon._native does not support loading in subinterpreters");
        return nullptr;
    }
    return pybind11_entry_native();
}
#endif
