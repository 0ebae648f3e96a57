#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

// Nonlinear least squares: minimise 0.5 sum rho(f_i(x)^2) over x in n variables, f in m
// residuals, optionally within bounds lb <= x <= ub.
//
// Two methods:
// - trf: a trust-region reflective method. Each iteration scales the variables by the
//   Coleman-Li vector (distance to the bound the gradient points at), solves the trust-region
//   subproblem on the SVD of the scaled Jacobian (augmented by the diagonal of the bound
//   terms), and picks the best of three steps: the subproblem's step cut back to the
//   interior, its reflection off the first bound hit, and the scaled steepest-descent step.
// - lm: Levenberg-Marquardt with Moré's trust-region updates, tests and scaling (diag the
//   running maximum of the Jacobian's column norms when jac_scale), no bounds.
// Both solve the subproblem the same way: Householder QR of the (scaled) Jacobian, then a
// one-sided Jacobi SVD of its triangle, then a safeguarded Newton iteration on the damping
// parameter. The normal equations are never formed. Singular values at most
// eps * max(rows, n) * s_max count as zero, and the minimum-norm Gauss-Newton step is taken
// when it lies in the trust region. The actual reduction of a step (linear loss) is summed as
// 0.5 sum (f_i - g_i)(f_i + g_i), which stays exact near a minimum where |f|^2 - |g|^2 would
// be rounding noise.
//
// Operation order (the same bits on every machine): every dot product and norm is a sum from
// 0.0 in ascending index; Householder reflectors are built as beta = -sign(alpha) ||x||,
// tau = (beta - alpha) / beta, v = x / (alpha - beta), each applied to the columns to its
// right and to the residual in ascending column order, w = v.c summed in ascending row from
// the diagonal; norms are taken after scaling by an exact power of two; the Jacobi sweeps
// visit the pairs (p, q), p < q, in lexicographic order until a sweep rotates nothing.
//
// Calls: fun at x0, then jac at x0 (or the difference calls); then per trial step fun once;
// after an accepted step, jac once. Differences: forward ("2-point") calls fun at x + h_j e_j,
// central ("3-point") at x - h_j e_j then x + h_j e_j, for j ascending (with a sparsity pattern,
// for each group of columns in ascending order, the group's columns moved together); h_j = rel_step *
// max(1, |x_j|) with the sign of x_j (+ at 0), taken to the other side (2-point) or one-sided
// at two steps (3-point: x + h e_j, x + 2h e_j) when a bound is in the way.
// nfev counts calls of fun made for steps, not those of differences; njev counts Jacobians.
struct LeastSquaresProblem {
    std::size_t m = 0, n = 0;
    FunctionRef<void(const double* x, double* f)> fun;  // writes the m residuals
    FunctionRef<void(const double* x, double* J)> jac;  // m x n row-major; empty: differences
    // A loss of one's own: given z (m values), writes rho, rho' and rho'' (3 x m row-major).
    FunctionRef<void(const double* z, double* rho)> loss;
};

enum class LsqMethod { trf, lm };
enum class Loss { linear, soft_l1, huber, cauchy, arctan, callable };

struct LeastSquaresOptions {
    LsqMethod method = LsqMethod::trf;
    double ftol = 1e-8, xtol = 1e-8, gtol = 1e-8;  // >= 0 (0 switches a test off)
    std::vector<double> x_scale;                   // n positive values, or empty for 1
    bool jac_scale = false;                        // x_scale from the Jacobian's column norms
    Loss loss = Loss::linear;
    double f_scale = 1.0;
    std::size_t max_nfev = 0;  // 0: 100 n
    bool central = false;      // differences: 3-point rather than 2-point
    double rel_step = 0.0;     // 0: sqrt(eps) (2-point) or cbrt(eps) (3-point)
    std::vector<double> lb, ub;  // empty: no bounds (else n values each, lb < ub)
    // The Jacobian's pattern by columns for grouped differences: the rows of column j,
    // ascending, at sparsity_rows[sparsity_start[j] .. sparsity_start[j + 1]); empty: dense.
    // Columns sharing no row are differenced by one call of fun (see column_groups); entries
    // outside the pattern are exactly 0.
    std::vector<std::size_t> sparsity_start, sparsity_rows;
};

// status: -2 the Jacobian is not finite, 0 max_nfev reached, 1 gtol, 2 ftol, 3 xtol, 4 ftol
// and xtol. success is status > 0.
struct LeastSquaresResult {
    std::vector<double> x;
    double cost = 0.0;
    std::vector<double> fun;   // residuals at x (before the loss)
    std::vector<double> jac;   // m x n at x (rows scaled by the loss, as the iteration sees it)
    std::vector<double> grad;  // jac^T f (loss-scaled f)
    double optimality = 0.0;   // max |grad_i| (trf with bounds: scaled by the Coleman-Li vector)
    std::vector<int> active_mask;
    std::size_t nfev = 0, njev = 0;
    int status = 0;
    bool success = false;
    std::string message;
};

// Runs the method. Throws std::invalid_argument for bad options or an infeasible x0,
// std::domain_error when the residuals at x0 are not finite, and whatever the user's functions
// throw.
LeastSquaresResult least_squares(const LeastSquaresProblem& problem, std::vector<double> x0,
                                 const LeastSquaresOptions& options);

// The SVD of the row-major m x n matrix a, through the same QR and Jacobi sweeps: singular
// values s (n, descending, zeros for a rank below n) and V (n x n row-major, column j the
// right singular vector of s_j).
void jacobian_svd(std::size_t m, std::size_t n, const double* a, double* s, double* v);

}  // namespace Tavilon::optim
