#include "bindings.hpp"

void register_ode(py::module_& ode) { (void)ode; }
