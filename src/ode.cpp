#include "tavilon/ode.hpp"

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
                          return y + k * h;
                      });
}

Odesoln rk4(Rhs f, double t0, double t_end, Vector y0, double dt) {
    return fixed_step(t0, t_end, std::move(y0), dt,
                      [&f](double t, const Vector& y, double h, double t_next) {
                          const Vector k1 = f(t, y) * h;
                          const Vector k2 = f(t + h * 0.5, y + k1 * 0.5) * h;
                          const Vector k3 = f(t + h * 0.5, y + k2 * 0.5) * h;
                          const Vector k4 = f(t_next, y + k3) * h;
                          // Bracketed left to right and scaled by the reciprocal, never
                          // divided by 6, so every run gives the same bits.
                          return y + (((k1 + k2 * 2.0) + k3 * 2.0) + k4) * (1.0 / 6.0);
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
