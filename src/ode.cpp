#include "tavilon/ode.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tavilon/shared/fixed_stepper.hpp"

namespace Tavilon::ode {

namespace {

// The grid shared by the fixed-step methods, driving one FixedStepper in preallocated
// buffers.
Odesoln fixed_step(FixedStepper::Method method, Rhs& f, double t0, double t_end, Vector y0,
                   double dt) {
    // Before anything else, even when no step would be taken.
    if (dt <= 0) throw std::invalid_argument("dt must be positive");
    // Each point is kept, so an endless interval would grow the result until memory ran out.
    if (t_end == std::numeric_limits<double>::infinity())
        throw std::invalid_argument("t_end must not be +inf: the integration would never end");

    const std::size_t n = y0.size();
    Odesoln sol;
    const std::size_t expected =
        expected_points(t_end - t0, dt, std::numeric_limits<double>::infinity());
    if (expected > 0) {
        sol.t.reserve(expected);
        sol.y.reserve(expected);
    }
    sol.t.push_back(t0);
    sol.y.push_back(y0);
    VectorRhs rhs(f, n);
    FixedStepper stepper(method, n);
    std::vector<double> y = std::move(y0.data());
    auto keep = [&sol, n](double, double t_new, const double*, const double* y_new) {
        sol.t.push_back(t_new);
        sol.y.push_back(Vector(std::vector<double>(y_new, y_new + n)));
        return true;
    };
    // Absolute on purpose: a last step shorter than 1e-12 is never taken. There is no cap on
    // the number of steps.
    std::size_t steps = 0;
    const Outcome out =
        drive_fixed(rhs, stepper, t0, t_end, +1, dt, y, SIZE_MAX, 1e-12, keep, steps);
    // Time is accumulated, never recomputed from t0, so a step lost to rounding would repeat
    // forever.
    if (out == Outcome::stalled)
        throw std::invalid_argument("dt is too small to advance t: t + dt == t");
    return sol;
}

}  // namespace

VectorRhs::VectorRhs(Rhs& f, std::size_t n) : f_(f), arg_(n) {}

void VectorRhs::operator()(double t, const double* y, double* dydt) {
    double* a = arg_.data().data();
    const std::size_t n = arg_.size();
    for (std::size_t i = 0; i < n; ++i) a[i] = y[i];
    const Vector r = f_(t, arg_);
    // The check the Vector sum of the stage would make, with the state's size first.
    arg_.check_same_size(r);
    const double* v = r.data().data();
    for (std::size_t i = 0; i < n; ++i) dydt[i] = v[i];
}

Odesoln euler(Rhs f, double t0, double t_end, Vector y0, double dt) {
    return fixed_step(FixedStepper::Method::euler, f, t0, t_end, std::move(y0), dt);
}

Odesoln rk4(Rhs f, double t0, double t_end, Vector y0, double dt) {
    return fixed_step(FixedStepper::Method::rk4, f, t0, t_end, std::move(y0), dt);
}

std::vector<double> extract_component(const Odesoln& sol, std::size_t i) {
    std::vector<double> out;
    out.reserve(sol.y.size());
    for (const Vector& s : sol.y) {
        if (i >= s.size()) throw std::out_of_range("component index out of range");
        out.push_back(s.data()[i]);
    }
    return out;
}

}  // namespace Tavilon::ode
