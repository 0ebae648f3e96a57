#include "tavilon/rk45.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "tavilon/shared/dopri_stepper.hpp"

namespace Tavilon::ode {

// Options are passed by value and copied freely: keep them a plain record.
static_assert(std::is_trivially_copyable_v<RK45Option>);

namespace {

template <class F>
Odesoln run(F& rhs, double t0, double t_end, Vector y0, const RK45Option& opts) {
    const std::size_t n = y0.size();
    Odesoln sol;
    sol.t.push_back(t0);
    sol.y.push_back(y0);
    // The same absolute end tolerance as the fixed-step methods; a step that cannot advance
    // t is attempted like any other.
    StepControl c;
    c.dt_init = opts.dt_init;
    c.dt_min = opts.dt_min;
    c.dt_max = opts.dt_max;
    c.max_steps = opts.max_steps;
    c.end_tol = 1e-12;
    c.stop_on_stall = false;
    DopriStepper stepper(n);
    std::vector<double> y = std::move(y0.data());
    auto keep = [&sol, n](const DopriStepper&, double, double t_new, const double*,
                          const double* y_new, double) {
        sol.t.push_back(t_new);
        sol.y.push_back(Vector(std::vector<double>(y_new, y_new + n)));
        return true;
    };
    auto ignore = [](double) {};
    std::size_t attempts = 0;
    drive_dopri(rhs, stepper, t0, t_end, +1, y.data(), &opts.atol, &opts.rtol, 0, c, keep, ignore,
                attempts);
    return sol;
}

}  // namespace

Odesoln rk45(Rhs f, double t0, double t_end, Vector y0, RK45Option opts) {
    VectorRhs rhs(f, y0.size());
    return run(rhs, t0, t_end, std::move(y0), opts);
}

Odesoln rk45_arrays(ArrayRhs f, double t0, double t_end, Vector y0, RK45Option opts) {
    return run(f, t0, t_end, std::move(y0), opts);
}

}  // namespace Tavilon::ode
