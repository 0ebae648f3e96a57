#include "native.hpp"

// tavilon._native: the loops behind the package's functions, over the same C++ library as
// the core. The Python layer (tavilon/*.py) normalises arguments and builds the records.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Compiled helpers of the tavilon package";
    register_linalg(m);
    register_ode(m);
    register_minimize(m);
}
