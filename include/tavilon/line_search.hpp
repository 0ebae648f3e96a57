#pragma once

#include <cstddef>

#include "tavilon/function_ref.hpp"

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
                        double alpha_max, LineFunction phi, KeepBest keep);

}  // namespace Tavilon::optim
