#pragma once

// The Python side of the implicit methods of solve_ivp (Radau, BDF): the Jacobian in the
// form the Python layer gave it (a Python or compiled callable, or data for the library: a
// constant matrix, a sparsity pattern or band for its differences) and the mass matrix.
#include <cstdint>
#include <string>
#include <vector>

#include "native.hpp"
#include "native_rhs.hpp"
#include "tavilon/ode/solve_ivp.hpp"

// A Jacobian the library cannot evaluate itself: a Python or a compiled callable.
struct JacCallable {
    enum class Kind { none, python, compiled };
    Kind kind = Kind::none;
    py::object jac;  // the Python callable
    NativeRhs fn = nullptr;
    void* user_data = nullptr;
};

// A Python jac(t, y, *args): its result (any 2-D array-like of shape (n, n)) read row-major.
class PythonJac {
  public:
    PythonJac(py::handle jac, py::tuple args, std::size_t n);
    void operator()(double t, const double* y, const double* f0, double* J);

  private:
    PyObject* jac_;
    std::vector<PyObject*> argv_;
    std::size_t n_;
};

// A compiled jac with the right-hand side's signature, writing n x n values row-major.
struct CompiledJac {
    NativeRhs fn;
    void* user_data;
    std::int64_t n;
    void operator()(double t, const double* y, const double*, double* J) {
        fn(t, y, J, n, user_data);
    }
};
