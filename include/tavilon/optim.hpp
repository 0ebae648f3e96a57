#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "tavilon/vector.hpp"

namespace Tavilon::optim {

// The objective f(x) and its gradient. Every optimiser takes them by value, calls
// them synchronously in a fixed order and drops them when it returns.
using Objective = std::function<double(const Vector&)>;
using Gradient = std::function<Vector(const Vector&)>;

// What every optimiser returns. x is the point where the run stopped (never a point
// that was only tried) and f_val is f(x), evaluated exactly once at the end.
// iterations is counted as each method documents; on exhaustion it is max_iter.
// converged is true only when the gradient-norm test stopped the run.
struct OptimResult {
    Vector x;
    double f_val = 0.0;
    std::size_t iterations = 0;
    bool converged = false;
    std::string message;
};

// Option records: the member initialisers are the defaults. No optimiser validates
// them; a negative step, a zero tolerance or a zero iteration limit is used as given.
// Every gradient-norm test is norm(g) < tol, strictly, so a NaN norm never passes.
struct GDOption {
    double lr = 0.001;
    double tol = 1e-6;
    std::size_t max_iter = 1000;
};

struct AdamOptim {
    double lr = 0.001;
    double beta1 = 0.9;
    double beta2 = 0.999;
    double eps = 1e-8;
    double tol = 1e-6;
    std::size_t max_iter = 10000;
};

struct NewtonOptim {
    double tol = 1e-8;
    std::size_t max_iter = 100;
    double h = 1e-5;
    double lambda_ = 1e-6;
};

struct BFGSOptions {
    double tol = 1e-6;
    std::size_t max_iter = 1000;
};

// Central differences with one absolute step: g[i] = (f(x + eps e_i) - f(x - eps e_i)) /
// (eps + eps). Calls f exactly 2n times, at x + eps e_i then x - eps e_i for ascending i,
// never at x itself. eps is not checked (eps = 0 gives NaN components). Whatever f
// throws propagates.
Vector numerical_grad(Objective f, const Vector& x, double eps);

}  // namespace Tavilon::optim
