#pragma once

#include <cstddef>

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

}  // namespace Tavilon::ode
