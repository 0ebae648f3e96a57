#pragma once

// Nelder and Mead's simplex method, in SciPy's variant step for step: the same simplex, the
// same order of trial points and of calls, so the same minimum in the same number of calls.
// The centroid sums the simplex's points in ascending order; the simplex is sorted by f with a
// stable sort after every iteration.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

struct NelderMeadOptions {
    double xatol = 1e-4;  // stop when every vertex is within xatol of the best (max norm) ...
    double fatol = 1e-4;  // ... and every f within fatol of the best
    bool adaptive = false;  // Gao and Han's dimension-dependent coefficients
    // Iterations and calls of f; SIZE_MAX for no limit.
    std::size_t maxiter = std::numeric_limits<std::size_t>::max();
    std::size_t maxfev = std::numeric_limits<std::size_t>::max();
    std::vector<double> initial_simplex;  // (n + 1) x n row-major, or empty: x0 and 5% steps
    std::vector<double> lower, upper;     // bounds (empty: none): trial points are clipped
};

// One iteration's best point, as a progress callback sees it (valid during the call only).
struct SimplexIterate {
    std::size_t nit;
    std::size_t n;
    const double* x;
    double fun;
};

struct NelderMeadResult {
    std::vector<double> x;
    double fun = 0.0;  // the smallest f of the final simplex (NaN when one is NaN)
    std::size_t nit = 0, nfev = 0;
    int status = 0;  // 0 converged, 1 maxfev calls, 2 maxiter iterations, 99 callback
    std::vector<double> simplex, fsim;  // the final simplex (row-major) and its f, sorted
};

// Calls: f at the n + 1 vertices, then per iteration the reflection, and the expansion or a
// contraction when the reflection says so, or the n shrunk vertices. A call that would exceed
// maxfev is not made: the iteration ends there. callback runs after every iteration; true
// stops the run. Whatever f throws propagates. Throws std::invalid_argument for an
// initial_simplex or bounds of the wrong size, or a lower bound above an upper one.
NelderMeadResult minimize_nelder_mead(FunctionRef<double(const double* x)> f,
                                      FunctionRef<bool(const SimplexIterate&)> callback,
                                      std::vector<double> x0, const NelderMeadOptions& options);

}  // namespace Tavilon::optim
