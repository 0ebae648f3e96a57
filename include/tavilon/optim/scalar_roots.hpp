#pragma once

// Roots of one scalar function: the bracketing methods (bisection, Brent's inverse quadratic
// and hyperbolic variants, Ridders', Alefeld-Potra-Shi's TOMS 748) and the open ones
// (Newton, Halley, secant). Each follows SciPy's root_scalar step for step: the same
// points, so the same root, iterations and calls of f, with the operations in the order
// written there.
#include <cstddef>
#include <string>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

enum class BracketMethod { bisect, brentq, brenth, ridder, toms748 };

// How a scalar root search ended, SciPy's flags.
enum class ScalarRootFlag {
    converged,          // "converged"
    convergence_error,  // "convergence error": maxiter iterations without converging
    nan_value,          // f returned NaN at `root`; iterations are then unknown
    derivative_zero,    // Newton/Halley: f'(x) == 0 ("Derivative was zero.")
    tolerance_reached,  // secant: f equal at both points while they differ
};

struct ScalarRootResult {
    double root = 0.0;
    std::size_t iterations = 0;
    std::size_t function_calls = 0;  // calls of f, f' and f'' together, as SciPy counts them
    ScalarRootFlag flag = ScalarRootFlag::convergence_error;
    double gap = 0.0;  // tolerance_reached: the distance between the two points
};

using ScalarFunction = FunctionRef<double(double)>;

// A root in [a, b] (f(a), f(b) of opposite signs) to |x - root| <= xtol + rtol |x|, after at
// most maxiter iterations; k is TOMS 748's Newton-quadratic steps per iteration (>= 1).
// Calls: f(a), f(b), then one per iteration (bisect, brentq, brenth), two (ridder), two or
// three (toms748, with a first secant step). Throws std::invalid_argument when f has the
// same sign at a and b, for tolerances SciPy refuses (xtol <= 0, rtol < 4 eps, or eps for
// toms748), for TOMS 748 when f is infinite or a, b is no finite interval.
ScalarRootResult bracket_root(BracketMethod method, ScalarFunction f, double a, double b,
                              double xtol, double rtol, std::size_t maxiter, int k = 1);

// Newton's method (Halley's when fprime2 is set) from x0; without fprime, f' is the forward
// difference (f(x + h) - f(x)) / h with h = 2^-26 max(1, |x|) signed as x (rounded so that
// x + h - x is h). Stops when |x+ - x| <= tol + rtol |x|, at a zero of f, or when f' is 0.
// Calls per iteration: f, then f' (or f at x + h), then f''.
ScalarRootResult newton_root(ScalarFunction f, ScalarFunction fprime, ScalarFunction fprime2,
                             double x0, double tol, double rtol, std::size_t maxiter);

// The secant method from x0 and x1 (when has_x1; else x1 = x0 (1 + 1e-4) +- 1e-4).
// Calls: f(x0), f(x1), then one per iteration. Throws std::invalid_argument when x1 == x0.
ScalarRootResult secant_root(ScalarFunction f, double x0, bool has_x1, double x1, double tol,
                             double rtol, std::size_t maxiter);

}  // namespace Tavilon::optim
