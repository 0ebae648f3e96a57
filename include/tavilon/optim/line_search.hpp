#pragma once

#include <cstddef>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

// Parameters of the strong-Wolfe line search. A step alpha is accepted when
//   phi(alpha) <= phi(0) + c1 alpha phi'(0)      (sufficient decrease) and
//   |phi'(alpha)| <= c2 |phi'(0)|                 (curvature),
// where phi(alpha) = f(x + alpha p). Checked once, by check(), before a run starts.
struct WolfeParams {
    double c1 = 1e-4;            // 0 < c1 < 0.5
    double c2 = 0.9;             // c1 < c2 < 1
    std::size_t max_evals = 20;  // trials per search, at least 1
    double xtol = 1e-14;         // the search gives up when the bracket is this narrow (relative)

    // Throws std::invalid_argument naming the parameter and its allowed range.
    void check() const;
};

enum class LineStatus {
    wolfe,     // both conditions hold at the returned step
    approximate,  // the slope conditions hold and phi is within its noise of phi(0)
    decrease,  // trials ran out or the bracket collapsed; the step decreases phi only
    failed,    // no trial decreased phi: the returned step is 0
};

struct LineResult {
    double alpha = 0.0;  // the step taken (0 when failed)
    double phi = 0.0;    // phi(alpha)
    double dphi = 0.0;   // phi'(alpha)
    LineStatus status = LineStatus::failed;
    std::size_t evals = 0;
};

// How far the values and slopes the search sees may be wrong. Near a minimum phi changes by
// less than its own rounding (or than the error of a difference gradient), and a test on
// the decrease of phi can no longer be met nor trusted. A trial is then accepted on its slope
// alone (the approximate Wolfe conditions of Hager and Zhang):
//   phi(alpha) <= phi(0) + value + alpha * slope,
//   c2 phi'(0) <= phi'(alpha) <= min(c2, 1 - 2 c1) |phi'(0)|,
// where the second line is the curvature condition together with the sufficient decrease of
// the quadratic through the two slopes. With both bounds 0 only the strong Wolfe conditions
// are used. Trials below min_step leave the point unchanged (alpha p rounds away from x):
// the search stops before making one.
struct LineNoise {
    double value = 0.0;     // absolute error bound of phi, >= 0
    double slope = 0.0;     // error bound of phi', >= 0
    double min_step = 0.0;  // the smallest step that changes the point
};

// phi(alpha, dphi) evaluates phi and its derivative at alpha. A non-finite value or
// derivative counts as "too far": the next trial is halfway back towards the best step.
using LineFunction = FunctionRef<double(double alpha, double& dphi)>;
// Called right after the trial just evaluated became the best step so far, so that the
// caller can keep that trial's point and gradient (the search itself sees only scalars).
using KeepBest = FunctionRef<void()>;

// Moré and Thuente's search: safeguarded cubic and quadratic interpolation inside a
// bracket, extrapolation (by 1.1 to 4 times the step) until one is found, and a modified
// function phi(alpha) - c1 alpha phi'(0) while no step has both decreased phi enough and
// turned its slope upwards. Starts at alpha0 and stays inside (0, alpha_max]; needs
// phi'(0) < 0. Its operations and trial sequence are fixed, so a search is reproducible
// bit for bit. Whatever phi throws propagates.
LineResult wolfe_search(const WolfeParams& params, double phi0, double dphi0, double alpha0,
                        double alpha_max, LineFunction phi, KeepBest keep,
                        const LineNoise& noise = LineNoise{});

}  // namespace Tavilon::optim
