#include "bindings.hpp"

void register_linalg(py::module_& linalg) { (void)linalg; }
