#include "bindings.hpp"

void register_optim(py::module_& optim) { (void)optim; }
