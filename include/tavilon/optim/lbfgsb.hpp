#pragma once

#include <cstddef>
#include <vector>

#include "tavilon/optim/minimize.hpp"

namespace Tavilon::optim {

// Settings of the bounded limited-memory method; checked once, before any call of the
// user's functions (std::invalid_argument naming the option).
struct BoundedOptions {
    std::size_t memory = 10;           // maxcor: pairs kept, >= 1
    double ftol = 2.220446049250313e-09;  // stop when (f_k - f_k+1) / max(|f_k|, |f_k+1|, 1) <= ftol
    double pgtol = 1e-5;               // stop when max_i |P(x - g) - x|_i <= pgtol
    double fd_step = 1e-8;             // eps: absolute step of the difference gradient, > 0
    std::size_t maxfun = 15000;        // calls of f (difference calls included)
    std::size_t maxiter = 15000;       // iterations
    std::size_t maxls = 20;            // trials per line search, >= 1
};

void check_lbfgsb_options(const BoundedOptions& options);

// A run's record and the limited memory it ended with: `pairs` pairs (s_i, y_i), oldest first,
// each n long in `s` and `y`, and the model's scaling theta (B0 = theta I; 1 with no pairs).
struct BoundedResult : MinimizeResult {
    std::size_t pairs = 0;
    std::vector<double> s, y;
    double theta = 1.0;
};

// out = H v for the inverse H of that model, the BFGS updates of H0 = (1 / theta) I by the pairs
// oldest first (the two-loop recursion: newest to oldest, then back), so H B = I with the
// compact B the run used. Order: each dot product from 0.0 in ascending index; alpha_i =
// (s_i . q) / (s_i . y_i), beta_i = (y_i . r) / (s_i . y_i); v and out may alias.
void inverse_model_product(std::size_t n, std::size_t pairs, const double* s, const double* y,
                           double theta, const double* v, double* out);

// Minimise f over the box lower <= x <= upper (entries may be -inf / +inf; lower <= upper,
// checked) with the projected limited-memory quasi-Newton method of Byrd, Lu, Nocedal and
// Zhu: the generalised Cauchy point along the projected steepest-descent path of the
// compact quasi-Newton model B = theta I - W M W^T, a direct primal minimisation of the
// model over the variables free at that point (Sherman-Morrison-Woodbury on the 2m x 2m
// middle matrix), that step projected on the box (or, when the projection no longer goes
// downhill, cut back to stay in it), and the Wolfe search of
// wolfe_search (c1 = 1e-3, c2 = 0.9) along x -> x_bar, never beyond the box; trial points are
// also clipped to the box, so f is never called outside it. An update with s.y <= eps |g.s| is
// skipped; a failed search forgets the pairs and retries once from the Cauchy point of the
// identity model.
// Order: breakpoints sorted by (t, index); every sum from 0.0 in ascending index; dense 2m x 2m
// solves by Gaussian elimination with partial pivoting (first largest pivot), so a run is
// reproducible bit for bit.
// Calls: f and g at x0 (clipped), then f and g at each trial point. Without a gradient,
// forward differences with the absolute step fd_step, taken backwards for a component whose
// forward step would leave the box.
// Status: success (projected gradient or relative reduction of f), max_iterations (maxiter
// or maxfun), stalled (the search failed twice), not_finite (at x0), callback.
BoundedResult minimize_lbfgsb(const Problem& problem, std::vector<double> x0,
                               const std::vector<double>& lower, const std::vector<double>& upper,
                               const BoundedOptions& options);

}  // namespace Tavilon::optim
