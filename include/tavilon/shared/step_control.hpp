#pragma once

// Step control shared by the explicit methods of the core and the package: the scaled error
// norm, the stiffness test, the controller's settings and next step, the adaptive driver and
// the starting step. A right-hand side F is as in stepper.hpp.
#include <cmath>
#include <cstddef>
#include <vector>

namespace Tavilon::ode {

// The root mean square of err_i / (atol_i + rtol_i * max(|y_i|, |ynew_i|)), summed from 0.0
// in ascending i; tol_stride 0 reads atol[0], rtol[0] for every component. An empty state
// has nothing to be wrong, so its norm is 0 rather than 0/0.
double rms_error_norm(std::size_t n, const double* err, const double* y, const double* ynew,
                      const double* atol, const double* rtol, std::size_t tol_stride);

// |ka - kb|^2 and |ya - yb|^2 (sums from 0.0 in ascending i): for two stages k = h f(t, y) at
// (nearly) the same time, the square root of their ratio is h times an estimate of the
// Jacobian's spectral radius, Hairer and Wanner's measure of stiffness. Kept as two sums so
// that a step costs no division and no root.
struct StiffnessSums {
    double num, den;
};
StiffnessSums stiffness_sums(std::size_t n, const double* ka, const double* kb, const double* ya,
                             const double* yb);

// Hairer and Wanner's stiffness test over accepted steps: a step whose measure exceeds the
// method's stability limit counts towards stiffness, six steps in a row below it clear the
// count, and fifteen counted steps make the problem look stiff (it stays so for the run).
struct StiffnessTest {
    double limit;
    int counted = 0;
    int below = 0;
    bool looks_stiff = false;
    void observe(StiffnessSums s) {
        // measure > limit, for den > 0 (ya == yb measures nothing).
        if (s.den > 0.0 && s.num > limit * limit * s.den) {
            below = 0;
            if (++counted >= 15) looks_stiff = true;
        } else if (++below >= 6) {
            counted = 0;
        }
    }
};

// Settings of the adaptive controller.
struct StepControl {
    double dt_init = 1e-3;            // first trial step length, used as is
    double error_exponent = 0.2;      // 1 / (order of the error estimate + 1)
    double dt_min = 1e-12;            // lower bound on every proposed step length
    double dt_max = 1.0;              // upper bound, applied after dt_min
    std::size_t max_steps = 1000000;  // attempts, accepted and rejected together
    double end_tol = 1e-12;           // no step is taken once t is this close to t_end
    // Stop (with Outcome::stalled) instead of attempting a step with t + h == t, or one
    // whose length is not positive.
    bool stop_on_stall = false;
};

enum class Outcome {
    reached_end,  // t came within end_tol of t_end
    max_steps,    // max_steps attempts made first
    stalled,      // the next step would not change t (or its length is not positive)
    stopped       // the observer asked to stop
};

// The adaptive controller's next step length after an attempt of length h (its magnitude)
// with error norm en: h * factor, clamped to [dt_min, dt_max] (dt_max wins when they cross),
// where factor = 0.9 * en^-e within [0.1, 10] (e = error_exponent, 0.2 for Dormand-Prince
// 5(4)), 10 when en is 0 and 0.1 when en is NaN.
inline double next_step(double h, double en, const StepControl& c) {
    double factor = en == 0.0 ? 10.0 : 0.9 * std::pow(en, -c.error_exponent);
    if (factor > 10.0) factor = 10.0;
    // Written so that a NaN factor also becomes 0.1.
    if (!(factor >= 0.1)) factor = 0.1;
    double hnew = h * factor;
    if (hnew < c.dt_min) hnew = c.dt_min;
    if (c.dt_max < hnew) hnew = c.dt_max;
    return hnew;
}

// The adaptive driver: from (t0, y) towards t_end in direction dir (+1 forwards, -1
// backwards), attempting steps of an embedded pair (DopriStepper, or any stepper with its
// attempt, error_norm, ynew and accepted) of signed length h = dir * min(dt, |t_end - t|)
// until t is within end_tol of t_end, max_steps attempts are made, or the observer returns
// false. On acceptance (en <= 1; a NaN norm rejects) y becomes ynew and
// observe(stepper, t_old, t_new, y_old, y_new, en) is called with y_old still intact; every
// attempt, accepted or not, then sets dt = next_step(|h|, en). reject(en) is called for each
// rejected attempt; st.accepted() follows the copy of ynew into y. With dir = +1, dt_init may
// be zero or negative and is used as is.
// y holds the final state on return; attempts counts the attempts made.
template <class F, class Stepper, class Observer, class Reject>
Outcome drive_dopri(F& f, Stepper& st, double t0, double t_end, int dir, double* y,
                    const double* atol, const double* rtol, std::size_t tol_stride,
                    const StepControl& c, Observer& observe, Reject& reject,
                    std::size_t& attempts) {
    const std::size_t n = st.size();
    attempts = 0;
    double dt = c.dt_init;
    double t = t0;
    const double stop = dir > 0 ? t_end - c.end_tol : t_end + c.end_tol;
    auto before_end = [&](double tt) { return dir > 0 ? tt < stop : tt > stop; };
    if (c.max_steps == 0 || !before_end(t0)) return Outcome::reached_end;
    do {
        // The last step shrinks so that it ends on t_end.
        const double remaining = dir > 0 ? t_end - t : t - t_end;
        const double mag = remaining < dt ? remaining : dt;
        const double h = dir > 0 ? mag : -mag;
        // A NaN step length (from a NaN first step) makes no progress either.
        if (c.stop_on_stall && (!(mag > 0.0) || t + h == t)) return Outcome::stalled;
        st.attempt(f, t, h, y);
        const double en = st.error_norm(y, atol, rtol, tol_stride);
        if (en <= 1.0) {
            const double t_new = t + h;
            const bool go_on = observe(st, t, t_new, static_cast<const double*>(y),
                                       static_cast<const double*>(st.ynew()), en);
            const double* yn = st.ynew();
            for (std::size_t i = 0; i < n; ++i) y[i] = yn[i];
            st.accepted();
            t = t_new;
            ++attempts;
            if (!go_on) return Outcome::stopped;
        } else {
            reject(en);
            ++attempts;
        }
        dt = next_step(mag, en, c);
    } while (attempts < c.max_steps && before_end(t));
    return before_end(t) ? Outcome::max_steps : Outcome::reached_end;
}

// The first step length of Hairer, Norsett and Wanner's starting-step algorithm for a
// method of the given order, from f0 = f(t0, y0) and one more call of f at
// (t0 + dir*h0, y0 + dir*h0*f0). Norms are root mean squares scaled by
// atol_i + |y0_i| * rtol_i, summed from 0.0 in ascending i; the result is at most
// |t_end - t0| and max_step.
template <class F>
double initial_step(F& f, double t0, const double* y0, const double* f0, std::size_t n,
                    double t_end, int dir, double max_step, int order, const double* atol,
                    const double* rtol, std::size_t tol_stride) {
    const double length = std::fabs(t_end - t0);
    if (length == 0.0 || n == 0) return length < max_step ? length : max_step;
    std::vector<double> y1(n), f1(n);
    double s0 = 0.0, s1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sc = atol[i * tol_stride] + std::fabs(y0[i]) * rtol[i * tol_stride];
        const double a = y0[i] / sc;
        const double b = f0[i] / sc;
        s0 += a * a;
        s1 += b * b;
    }
    const double d0 = std::sqrt(s0 / static_cast<double>(n));
    const double d1 = std::sqrt(s1 / static_cast<double>(n));
    double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
    if (h0 > length) h0 = length;
    const double sh = dir > 0 ? h0 : -h0;
    for (std::size_t i = 0; i < n; ++i) y1[i] = y0[i] + sh * f0[i];
    f(t0 + sh, y1.data(), f1.data());
    double s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sc = atol[i * tol_stride] + std::fabs(y0[i]) * rtol[i * tol_stride];
        const double q = (f1[i] - f0[i]) / sc;
        s2 += q * q;
    }
    const double d2 = std::sqrt(s2 / static_cast<double>(n)) / h0;
    double h1;
    if (d1 <= 1e-15 && d2 <= 1e-15)
        h1 = h0 * 1e-3 > 1e-6 ? h0 * 1e-3 : 1e-6;
    else
        h1 = std::pow(0.01 / (d1 > d2 ? d1 : d2), 1.0 / (order + 1));
    double h = 100.0 * h0;
    if (h1 < h) h = h1;
    if (length < h) h = length;
    if (max_step < h) h = max_step;
    return h;
}

}  // namespace Tavilon::ode
