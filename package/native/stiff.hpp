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
    enum class Kind { none, python, compiled, compiled_band };
    Kind kind = Kind::none;
    py::object jac;  // the Python callable
    NativeRhs fn = nullptr;
    NativeBandJac band_fn = nullptr;
    void* user_data = nullptr;
};

// A Python jac(t, y, *args). Its result (any 2-D array-like, or a SciPy sparse matrix, read
// through its dense form) is read row-major: of shape (n, n), or, given a packed band, of
// shape (n, n) or (kl + ku + 1, n), the band packed; J is then written packed, whichever
// came. A square result is the full matrix, also when kl + ku + 1 == n.
class PythonJac {
  public:
    PythonJac(py::handle jac, py::tuple args, std::size_t n,
              const Tavilon::ode::PackedBand* band = nullptr);
    void operator()(double t, const double* y, const double* f0, double* J);

  private:
    void read_band(PyObject* r, double* J) const;

    PyObject* jac_;
    std::vector<PyObject*> argv_;
    std::size_t n_;
    bool packed_;
    Tavilon::ode::PackedBand band_;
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

// A compiled jac with the band's signature, writing the band packed.
struct CompiledBandJac {
    NativeBandJac fn;
    void* user_data;
    std::int64_t n, kl, ku;
    void operator()(double t, const double* y, const double*, double* J) {
        fn(t, y, J, n, kl, ku, user_data);
    }
};
