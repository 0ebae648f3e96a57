#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tavilon/shared/function_ref.hpp"
#include "tavilon/optim/line_search.hpp"

namespace Tavilon::optim {

// One iterate, as a progress callback sees it; the pointers are valid during the call only.
struct Iterate {
    std::size_t nit;
    std::size_t n;
    const double* x;
    double fun;
    const double* jac;
};

// The user's functions over n doubles. fun is required. fun_jac, when set, returns f and
// writes the gradient in one call, and fun and jac are then never called. Without either
// jac or fun_jac the gradient comes from finite differences of fun. hess writes the n x n
// Hessian row-major (trust-ncg only; without it Hessian-vector products come from finite
// differences of the gradient). callback runs after every iteration; true stops the run.
// The functions may throw: the exception propagates and nothing is returned.
struct Problem {
    FunctionRef<double(const double* x)> fun;
    FunctionRef<void(const double* x, double* g)> jac;
    FunctionRef<double(const double* x, double* g)> fun_jac;
    FunctionRef<void(const double* x, double* h)> hess;
    FunctionRef<bool(const Iterate&)> callback;
};

// Finite differences of fun, component by component in ascending order with steps
// h_i = rel_step * max(1, |x_i|), rounded so that x_i + h_i - x_i is exactly h_i.
// forward: one call at x + h_i e_i per component (f(x) is known already); central: calls at
// x + h_i e_i then x - h_i e_i.
enum class Differences { forward, central };

// Settings of the three minimisers; each reads the fields it needs and checks them once,
// before any call of the user's functions (std::invalid_argument naming the option).
struct MinimizeOptions {
    double gtol = 1e-5;          // success when norm(g) <= gtol; >= 0
    bool inf_norm = true;        // the norm of that test: max |g_i|, else Euclidean
    std::size_t maxiter = 1000;  // iterations
    Differences differences = Differences::forward;
    double rel_step = 0.0;              // > 0, or 0 for sqrt(eps) (forward) and cbrt(eps) (central)
    WolfeParams line_search;            // BFGS and L-BFGS
    std::size_t memory = 10;            // L-BFGS: pairs kept, >= 1
    double initial_trust_radius = 1.0;  // trust-ncg: > 0
    double max_trust_radius = 1e10;     // trust-ncg: >= initial_trust_radius
    double eta = 0.15;                  // trust-ncg: a step is taken when rho > eta; [0, 0.25)
    // Absolute steps of the differences (1 value for every component, or n), used instead of
    // the relative ones; a step that x_i + h_i rounds away falls back to the relative one.
    std::vector<double> abs_step;
    double xrtol = 0.0;  // BFGS, L-BFGS: success when |s| <= xrtol (xrtol + |x+|), 2-norms
    double ftol = 0.0;   // BFGS, L-BFGS: success when (f - f+) / max(|f|, |f+|, 1) <= ftol
    // BFGS, L-BFGS: stop (status max_iterations) after the iteration in which the calls of
    // fun exceed maxfun.
    std::size_t maxfun = static_cast<std::size_t>(-1);
    // BFGS: the first inverse-Hessian estimate (n x n, symmetric positive definite, row-major)
    // instead of the identity; a restart after a failed search returns to the identity.
    std::vector<double> hess_inv0;
};

// How a run ended.
enum class Status : int {
    success = 0,         // norm(g) <= gtol at x
    max_iterations = 1,  // maxiter iterations done
    stalled = 2,         // no progress representable in floating point
    not_finite = 3,      // f or g not finite at x0
    callback = 99,       // the callback asked to stop
};

// What every minimiser returns. x is the last accepted iterate, fun and jac f and g there.
// nfev, njev and nhev count calls of fun (or fun_jac), jac (or fun_jac) and hess.
struct MinimizeResult {
    std::vector<double> x;
    double fun = 0.0;
    std::vector<double> jac;
    std::size_t nit = 0;
    std::size_t nfev = 0;
    std::size_t njev = 0;
    std::size_t nhev = 0;
    Status status = Status::max_iterations;
    bool success = false;
    std::string message;
};

// BFGS on a dense inverse-Hessian estimate H: p = -H g, the strong-Wolfe search (first trial
// 1; while H carries no curvature information, a step of length 1.5 and, when tighter than
// the options, c2 = 0.05), then the update from s = x+ - x and y = g+ - g, skipped when
// s.y <= 1e-10 |s| |y| so H stays positive definite. Before the first update H is scaled to
// (s.y / y.y) I, which that nearly exact first search makes the curvature along -g. When p
// is not downhill or a search fails, H restarts as the identity; a second failure in a row
// ends the run as stalled.
// Calls: f and g at x0, then f and g at each trial point (fun then jac, or fun_jac, or fun
// then the difference calls). O(n^2) memory and work per iteration.
MinimizeResult minimize_bfgs(const Problem& problem, std::vector<double> x0,
                             const MinimizeOptions& options);

// L-BFGS: the two-loop recursion over the last `memory` pairs (s, y), initial scaling
// s.y / y.y of the newest pair; otherwise as minimize_bfgs, except that while no pair is kept
// the first trial is a unit-length step and c2 is the options'. O(memory n) per iteration.
MinimizeResult minimize_lbfgs(const Problem& problem, std::vector<double> x0,
                              const MinimizeOptions& options);

// Trust-region Newton with Steihaug's truncated conjugate gradients, in the region
// |D^-1 p| <= radius with D_i = max(1, |x_i|) over the iterates so far. Hessian-vector products
// come from hess (called once per accepted iterate, when first needed) or from differences of
// the gradient. Negative curvature met by CG leads to the boundary of the region, and a point
// whose gradient passes the test is accepted only when a CG probe from a fixed vector finds
// no negative curvature there, so the run does not end at a saddle or a maximum.
// Calls: f and g at x0; per iteration the products the CG needs; f at the trial point, and g
// there when the trial is accepted (fun_jac: both at the trial point).
MinimizeResult minimize_trust_ncg(const Problem& problem, std::vector<double> x0,
                                  const MinimizeOptions& options);

// The option checks the minimisers make. Throw std::invalid_argument naming the option.
void check_bfgs_options(const MinimizeOptions& options);
void check_lbfgs_options(const MinimizeOptions& options);
void check_trust_ncg_options(const MinimizeOptions& options);

}  // namespace Tavilon::optim
