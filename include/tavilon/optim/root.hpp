#pragma once

// Systems of n equations in n unknowns, F(x) = 0: Powell's hybrid method and
// Levenberg-Marquardt on the residuals, in the forms of Moré, Garbow and Hillstrom's
// published algorithms (the MINPACK report, ANL-80-74), step for step, so the iterates and the
// calls of F are those of SciPy's root(method="hybr" | "lm").
//
// Operation order: every sum runs in ascending index from 0.0; Euclidean norms use the
// report's three-range scaled sum (no overflow or harmful underflow); matrices are stored by
// columns as the algorithms index them.
#include <cstddef>
#include <string>
#include <vector>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

// F: writes the n residuals at x. jac, when set, writes the n x n Jacobian dF_i/dx_j
// row-major; without it the Jacobian comes from forward differences of F, column by column
// with h_j = sqrt(max(epsfcn, eps)) |x_j| (or that root when x_j = 0). F and jac may throw:
// the exception propagates.
struct RootProblem {
    FunctionRef<void(const double* x, double* f)> fun;
    FunctionRef<void(const double* x, double* jac)> jac;
};

struct HybridOptions {
    double xtol = 1.49012e-8;  // relative change of the scaled x between iterates; >= 0
    std::size_t maxfev = 0;    // calls of F; 0: 200 (n + 1), or 100 (n + 1) with jac
    double epsfcn = 0.0;       // relative error of F for the differences; 0: eps
    double factor = 100.0;     // initial step bound factor * |diag x| (or factor); > 0
    std::vector<double> diag;  // scales of x (all > 0), or empty to take them from the columns
};

struct LevenbergMarquardtOptions {
    double ftol = 1.49012e-8;  // relative reduction of the sum of squares; >= 0
    double xtol = 1.49012e-8;  // relative change of the scaled x; >= 0
    double gtol = 0.0;         // cosine between F and the columns of J; >= 0
    std::size_t maxfev = 0;    // calls of F; 0: 200 (n + 1), or 100 (n + 1) with jac
    double epsfcn = 0.0;       // as HybridOptions
    double factor = 100.0;
    std::vector<double> diag;
};

// x and F(x) at the end; status is MINPACK's info (1 converged, 2 maxfev, 3 xtol too small,
// 4 and 5 slow progress for hybr; 1 to 4 converged, 5 maxfev, 6 to 8 tolerances too small
// for lm); nfev counts calls of F (differences included), njev calls of jac.
// hybr: fjac is Q of the last QR factorisation (row-major), r its R packed by rows, qtf Q^T F.
// lm: fjac is the permuted R in MINPACK's layout (row-major n x n), ipvt the pivots (1-based),
// qtf the first n of Q^T F.
struct RootResult {
    std::vector<double> x, fun;
    std::size_t nfev = 0, njev = 0;
    int status = 0;
    std::vector<double> fjac, r, qtf;
    std::vector<int> ipvt;
};

// Powell's hybrid method (hybrd/hybrj): a dogleg step in a trust region of the scaled
// variables, the Jacobian's QR factors kept by Broyden's rank-one updates between
// evaluations, a new Jacobian after two failed steps or slow progress.
// Calls: F(x0); each Jacobian: jac once, or F n times; then F once per trial step.
// Throws std::invalid_argument for invalid options (the MINPACK "improper input" cases).
RootResult root_hybrid(const RootProblem& problem, std::vector<double> x0,
                       const HybridOptions& options);

// Levenberg-Marquardt (lmdif/lmder) on the n residuals: Moré's trust-region form with
// column scaling, QR with column pivoting and the parameter found by lmpar.
// Calls: F(x0); each Jacobian as above; then F once per trial step.
RootResult root_levenberg_marquardt(const RootProblem& problem, std::vector<double> x0,
                                    const LevenbergMarquardtOptions& options);

}  // namespace Tavilon::optim
