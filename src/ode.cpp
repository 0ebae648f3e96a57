#include "tavilon/ode.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Tavilon::ode {

namespace {

// The grid shared by the fixed-step methods. step(t, y, h, t_next) returns the state at
// t_next = t + h, the very value stored as the next time.
template <class Step>
Odesoln fixed_step(double t0, double t_end, Vector y, double dt, Step step) {
    // Before anything else, even when no step would be taken.
    if (dt <= 0) throw std::invalid_argument("dt must be positive");
    // Each point is kept, so an endless interval would grow the result until memory ran out.
    if (t_end == std::numeric_limits<double>::infinity())
        throw std::invalid_argument("t_end must not be +inf: the integration would never end");

    Odesoln sol;
    // The number of points is known up to rounding: reserving it keeps the growth of the
    // record from doubling the memory peak (capped, so an odd input never over-allocates).
    const double expected = std::ceil((t_end - t0) / dt) + 2.0;
    if (expected > 0.0 && expected < 1e8) {
        sol.t.reserve(static_cast<std::size_t>(expected));
        sol.y.reserve(static_cast<std::size_t>(expected));
    }
    sol.t.push_back(t0);
    sol.y.push_back(y);
    // Absolute on purpose: a last step shorter than this is never taken.
    const double stop = t_end - 1e-12;
    double t = t0;
    while (t < stop) {
        const double h = (t_end - t) < dt ? t_end - t : dt;
        // Time is accumulated, never recomputed from t0, so a step lost to rounding would
        // repeat forever.
        const double t_next = t + h;
        if (t_next == t) throw std::invalid_argument("dt is too small to advance t: t + dt == t");
        y = step(t, y, h, t_next);
        t = t_next;
        sol.t.push_back(t);
        sol.y.push_back(y);
    }
    return sol;
}

}  // namespace

Odesoln euler(Rhs f, double t0, double t_end, Vector y0, double dt) {
    return fixed_step(t0, t_end, std::move(y0), dt,
                      [&f](double t, const Vector& y, double h, double) {
                          const Vector k = f(t, y);
                          return add_scaled(y, {{k, h}});
                      });
}

Odesoln rk4(Rhs f, double t0, double t_end, Vector y0, double dt) {
    return fixed_step(t0, t_end, std::move(y0), dt,
                      [&f](double t, const Vector& y, double h, double t_next) {
                          const Vector k1 = scaled(f(t, y), h);
                          const Vector k2 = scaled(f(t + h * 0.5, add_scaled(y, {{k1, 0.5}})), h);
                          const Vector k3 = scaled(f(t + h * 0.5, add_scaled(y, {{k2, 0.5}})), h);
                          const Vector k4 = scaled(f(t_next, add_scaled(y, {{k3, 1.0}})), h);
                          // y + (((k1 + k2*2) + k3*2) + k4) * (1/6): bracketed left to right
                          // and scaled by the reciprocal, never divided by 6. The factors 1.0
                          // change no bit.
                          const Vector s = sum_scaled({{k1, 1.0}, {k2, 2.0}, {k3, 2.0}, {k4, 1.0}});
                          return add_scaled(y, {{s, 1.0 / 6.0}});
                      });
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
