#pragma once

// Minima of one scalar function: Brent's method and golden-section search inside a bracket
// (found by downhill expansion when not given), and Brent's bounded method on an interval.
// Each takes SciPy's minimize_scalar steps in SciPy's operation order, so x, f, nit and nfev
// are SciPy's.
#include <cstddef>
#include <string>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

using ScalarObjective = FunctionRef<double(double)>;

// Three points with f(xb) below f(xa) and f(xc), xb between them; valid is false when the
// search ended without one (the best three points it saw are returned then).
struct MinimumBracket {
    double xa = 0, xb = 0, xc = 0, fa = 0, fb = 0, fc = 0;
    std::size_t calls = 0;
    bool valid = true;
};

// Downhill from f(xa), f(xb) by golden-ratio growth and parabolic extrapolation (limited
// to grow_limit times the last interval), until f rises. Calls: f(xa), f(xb), f(xc), then
// one or two per step. Throws std::runtime_error after maxiter steps.
MinimumBracket bracket_minimum(ScalarObjective f, double xa, double xb, double grow_limit = 110.0,
                               std::size_t maxiter = 1000);

// Checks a given triple (xa < xb < xc after ordering xa, xc, and f(xb) below both ends):
// calls f(xa), f(xb), f(xc). Throws std::invalid_argument naming the failed requirement.
MinimumBracket checked_bracket(ScalarObjective f, double xa, double xb, double xc);

struct ScalarMinimum {
    double x = 0, fun = 0;
    std::size_t nit = 0, nfev = 0;
    int status = 0;  // bounded: 0 found, 1 maxfun calls, 2 NaN; brent, golden: 0 or 1 (maxiter)
};

// Brent's parabolic interpolation with golden-section safeguard inside a bracket; stops when
// the bracket is within 2 (tol |x| + 1e-11) around x, or after maxiter steps (one call each).
ScalarMinimum minimize_brent(ScalarObjective f, const MinimumBracket& bracket, double tol,
                             std::size_t maxiter);

// Golden-section search inside a bracket; stops when |x3 - x0| <= tol (|x1| + |x2|).
ScalarMinimum minimize_golden(ScalarObjective f, const MinimumBracket& bracket, double tol,
                              std::size_t maxiter);

// Brent's bounded method (fminbound) on [x1, x2] to absolute tolerance xatol, at most
// maxfun calls. Throws std::invalid_argument for bounds that are not finite or x1 > x2.
ScalarMinimum minimize_bounded(ScalarObjective f, double x1, double x2, double xatol,
                               std::size_t maxfun);

}  // namespace Tavilon::optim
