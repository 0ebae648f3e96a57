#pragma once

// Many scalar roots at once: Chandrupatla's bracketing method (1997), one bracket per element.
//
// Each element keeps a bracket [x1, x2] on which f changes sign and the point x3 dropped last.
// An iteration evaluates f at x = x1 + t (x2 - x1), with t from inverse quadratic
// interpolation through (x1, x2, x3) when Chandrupatla's test says the interpolant is
// monotone there, else t = 1/2, and t kept at least 0.5 tol / |x2 - x1| from either end.
// The operations, their order and the tests are those of SciPy's elementwise find_root,
// so both give the same bits; every element's arithmetic depends on that element alone, so
// the batch and the element-by-element runs agree bit for bit too.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavilon/shared/function_ref.hpp"

namespace Tavilon::optim {

// Stopping tolerances: an element has converged when |f(xmin)| <= fatol + frtol *
// min(|f(a)|, |f(b)|), or when |x2 - x1| < |xmin| xrtol + xatol (xmin the end with the
// smaller |f|). All must be >= 0 (std::invalid_argument otherwise).
struct BracketTolerances {
    double xatol = 4.0 * DBL_MIN;
    double xrtol = 4.0 * DBL_EPSILON;
    double fatol = DBL_MIN;
    double frtol = 0.0;

    void check() const;
};

// An element's state, SciPy's codes.
enum class BracketStatus : std::int32_t {
    converged = 0,
    sign_error = -1,      // f has the same sign at both ends (x, f_x are NaN)
    max_iterations = -2,  // maxiter iterations without meeting a tolerance
    not_finite = -3,      // an end is not finite or f is NaN at both (x, f_x are NaN)
    callback = -4,        // the callback stopped the run
    in_progress = 1,
};

struct BracketLanes;

// A compiled element function: f(x, args, nargs, data), args the element's own parameters.
using ElementFunction = double (*)(double x, const double* args, std::int64_t nargs, void* data);

// The results, one entry per element in the order given. [xl, xr] is the last bracket,
// sorted (xl < xr unless NaN), with f there in fl, fr; nfev counts calls of f per element.
struct BracketRoots {
    std::vector<double> x, f_x, xl, xr, fl, fr;
    std::vector<std::int32_t> nit, nfev, status;

    explicit BracketRoots(std::size_t count = 0);
};

// The method over a batch, driven from outside: points() gives the abscissae of the elements
// still in progress, advance() takes f there. Elements that stop leave the batch at once, so
// each call of f sees only the active ones, in their original order. maxiter < 0 means
// SciPy's default, log2(DBL_MAX) - log2(DBL_MIN) = 2046.
class ChandrupatlaBatch {
  public:
    // f(a) and f(b) are given; their two calls count in nfev.
    ChandrupatlaBatch(std::size_t count, const double* a, const double* b, const double* fa,
                      const double* fb, const BracketTolerances& tol, std::int64_t maxiter);

    std::size_t active() const { return index_.size(); }
    // Positions, in the original order, of the active elements.
    const std::vector<std::size_t>& active_index() const { return index_; }
    // Whether another iteration runs: elements remain and fewer than maxiter iterations done.
    bool running() const { return !index_.empty() && nit_ < maxiter_; }
    std::int32_t nit() const { return nit_; }

    // Writes the next abscissa of each active element.
    void points(double* x) const;
    // One iteration with f at those points. Returns a mask, one byte per element active
    // before the call: 1 where the element stopped and left the batch.
    const std::vector<unsigned char>& advance(const double* f);

    // The results so far: stopped elements as they ended, active ones as they stand (status
    // in_progress).
    BracketRoots snapshot() const;
    // Ends the run: the active elements get status why (max_iterations or callback).
    BracketRoots finish(BracketStatus why);

  private:
    // Takes f at the points (when given), tests the active elements, moves the stopped ones
    // out (keeping the order) and finds the next point of the others. Before the first
    // iteration (f null) the next point is the midpoint.
    void step(const double* f);
    struct BracketLanes lanes();

    BracketTolerances tol_;
    std::int32_t maxiter_;
    std::int32_t nit_ = 0;
    // The active elements' brackets, one array per quantity so that an iteration runs down
    // contiguous arrays in vector lanes; x the next point, ftol the f tolerance, code the
    // status an iteration found.
    std::vector<double> x1_, f1_, x2_, f2_, x3_, f3_, x_, ftol_, code_;
    std::vector<std::size_t> index_;
    std::vector<unsigned char> stopped_;
    BracketRoots out_;
};

// The whole run for f called element by element (i is the element's position, for its
// parameters). The elements go in blocks of 256 in their order, a block's iterations
// running down its elements in vector lanes: f(a_i) over the block, then f(b_i), then per
// iteration f at each of its active elements. Same results as the batch. Whatever f throws
// propagates.
BracketRoots find_root_elementwise(FunctionRef<double(double x, std::size_t i)> f,
                                   std::size_t count, const double* a, const double* b,
                                   const BracketTolerances& tol, std::int64_t maxiter);
// The same for a compiled f, element i's parameters in row i of params (nargs per row),
// called directly.
BracketRoots find_root_elementwise(ElementFunction f, const double* params, std::int64_t nargs,
                                   void* data, std::size_t count, const double* a,
                                   const double* b, const BracketTolerances& tol,
                                   std::int64_t maxiter);

}  // namespace Tavilon::optim
