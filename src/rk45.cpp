#include "tavilon/rk45.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace Tavilon::ode {

// Options are passed by value and copied freely: keep them a plain record.
static_assert(std::is_trivially_copyable_v<RK45Option>);

namespace {

// The Dormand-Prince 5(4) tableau as exact rationals: dividing two exactly representable
// integers gives the double nearest each published fraction.
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0,
                 a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0,
                 a64 = 49.0 / 176.0, a65 = -5103.0 / 18656.0;
// Fifth-order weights (b2 = b7 = 0); this solution is the one propagated.
constexpr double b1 = 35.0 / 384.0, b3 = 500.0 / 1113.0, b4 = 125.0 / 192.0, b5 = -2187.0 / 6784.0,
                 b6 = 11.0 / 84.0;
// Fifth- minus fourth-order weights (e2 = 0).
constexpr double e1 = 71.0 / 57600.0, e3 = -71.0 / 16695.0, e4 = 71.0 / 1920.0,
                 e5 = -17253.0 / 339200.0, e6 = 22.0 / 525.0, e7 = -1.0 / 40.0;

// Root mean square of err scaled by atol + rtol * max(|y_i|, |ynew_i|), summed from 0.0 in
// ascending i. An empty state has nothing to be wrong, so its norm is 0 rather than 0/0.
double error_norm(const Vector& err, const Vector& y, const Vector& ynew, double atol,
                  double rtol) {
    const std::size_t n = err.size();
    if (n == 0) return 0.0;
    const double* e = err.data().data();
    const double* a = y.data().data();
    const double* b = ynew.data().data();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sc = atol + rtol * std::max(std::fabs(a[i]), std::fabs(b[i]));
        const double q = e[i] / sc;
        sum += q * q;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace

Odesoln rk45(Rhs f, double t0, double t_end, Vector y0, RK45Option opts) {
    double dt = opts.dt_init;
    Odesoln sol;
    sol.t.push_back(t0);
    sol.y.push_back(y0);
    double t = t0;
    Vector y = std::move(y0);
    // The same absolute end tolerance as the fixed-step methods.
    const double stop = t_end - 1e-12;
    if (opts.max_steps == 0 || !(t0 < stop)) return sol;

    std::size_t attempts = 0;
    do {
        const double h = (t_end - t) < dt ? t_end - t : dt;
        // Every stage state is summed left to right from y, one rounded product at a time.
        const Vector k1 = scaled(f(t, y), h);
        const Vector k2 = scaled(f(t + h / 5.0, add_scaled(y, {{k1, a21}})), h);
        const Vector k3 = scaled(f(t + h * 3.0 / 10.0, add_scaled(y, {{k1, a31}, {k2, a32}})), h);
        const Vector k4 =
            scaled(f(t + h * 4.0 / 5.0, add_scaled(y, {{k1, a41}, {k2, a42}, {k3, a43}})), h);
        const Vector k5 = scaled(
            f(t + h * 8.0 / 9.0, add_scaled(y, {{k1, a51}, {k2, a52}, {k3, a53}, {k4, a54}})), h);
        const Vector k6 = scaled(
            f(t + h, add_scaled(y, {{k1, a61}, {k2, a62}, {k3, a63}, {k4, a64}, {k5, a65}})), h);
        Vector ynew = add_scaled(y, {{k1, b1}, {k3, b3}, {k4, b4}, {k5, b5}, {k6, b6}});
        // Evaluated afresh on every attempt rather than reused as the next k1.
        const Vector k7 = scaled(f(t + h, ynew), h);
        const Vector err = sum_scaled({{k1, e1}, {k3, e3}, {k4, e4}, {k5, e5}, {k6, e6}, {k7, e7}});
        const double en = error_norm(err, y, ynew, opts.atol, opts.rtol);

        // A NaN norm fails this test, so the step is rejected.
        if (en <= 1.0) {
            t = t + h;
            y = std::move(ynew);
            sol.t.push_back(t);
            sol.y.push_back(y);
        }

        double factor = en == 0.0 ? 10.0 : 0.9 * std::pow(en, -0.2);
        if (factor > 10.0) factor = 10.0;
        // Written so that a NaN factor also becomes 0.1.
        if (!(factor >= 0.1)) factor = 0.1;
        double hnew = h * factor;
        if (hnew < opts.dt_min) hnew = opts.dt_min;
        // After dt_min, so dt_max wins when the bounds cross.
        if (opts.dt_max < hnew) hnew = opts.dt_max;
        dt = hnew;
        ++attempts;
    } while (attempts < opts.max_steps && t < stop);
    return sol;
}

}  // namespace Tavilon::ode
