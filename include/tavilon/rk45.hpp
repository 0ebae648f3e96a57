#pragma once

#include <cstddef>

#include "tavilon/shared/function_ref.hpp"
#include "tavilon/ode.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::ode {

// Settings of rk45; none is validated.
struct RK45Option {
    double rtol = 1e-6;
    double atol = 1e-8;
    double dt_init = 1e-3;            // first trial step, used as is
    double dt_min = 1e-12;            // lower bound on every proposed step
    double dt_max = 1.0;              // upper bound, applied after dt_min
    std::size_t max_steps = 1000000;  // attempts, accepted and rejected together
};

// Adaptive Dormand-Prince 5(4) from t0 towards t_end, keeping only accepted steps; seven
// calls of f per attempt. Stops silently after opts.max_steps attempts, possibly before
// t_end (a non-finite f rejects every step and ends that way). An empty state has error 0.
// Throws the size-mismatch error of Vector when f returns another size, and whatever f throws.
Odesoln rk45(Rhs f, double t0, double t_end, Vector y0, RK45Option opts);

// A right-hand side on plain arrays: f(t, y, dydt) reads the y0.size() values at y and writes
// as many at dydt. A caller with a cheaper way to reach its function than a Vector in and a
// Vector out uses this form.
using ArrayRhs = FunctionRef<void(double, const double*, double*)>;

// rk45 with an array right-hand side: the same steps, calls and results (rk45 above is this
// with a VectorRhs); throws whatever f throws.
Odesoln rk45_arrays(ArrayRhs f, double t0, double t_end, Vector y0, RK45Option opts);

}  // namespace Tavilon::ode
