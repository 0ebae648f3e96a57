#pragma once

// The classic fixed-step methods and their driver, shared by the core's euler and rk4 and
// the package's solve_ivp.
#include <cstddef>
#include <vector>

#include "tavilon/shared/step_control.hpp"

namespace Tavilon::ode {

// The classic fixed-step methods, one step at a time in buffers sized once.
class FixedStepper {
  public:
    enum class Method { euler, rk4 };
    FixedStepper(Method m, std::size_t n) : m_(m), n_(n), buf_(5 * n) {}

    // ynew = the state at t_next = t + h (the very value stored as the next time).
    // Euler: y + f(t, y)*h. RK4: four calls at t, t + h*0.5, t + h*0.5, t_next, then
    // y + (((k1 + k2*2) + k3*2) + k4) * (1/6), bracketed left to right and scaled by the
    // reciprocal, never divided by 6.
    template <class F>
    void step(F& f, double t, double h, double t_next, const double* y, double* ynew) {
        const std::size_t n = n_;
        double* k1 = buf_.data();
        if (m_ == Method::euler) {
            f(t, y, k1);
            for (std::size_t i = 0; i < n; ++i) ynew[i] = y[i] + k1[i] * h;
            return;
        }
        double* k2 = k1 + n;
        double* k3 = k2 + n;
        double* k4 = k3 + n;
        double* s = k4 + n;
        f(t, y, k1);
        for (std::size_t i = 0; i < n; ++i) k1[i] = k1[i] * h;
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k1[i] * 0.5;
        f(t + h * 0.5, s, k2);
        for (std::size_t i = 0; i < n; ++i) k2[i] = k2[i] * h;
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k2[i] * 0.5;
        f(t + h * 0.5, s, k3);
        for (std::size_t i = 0; i < n; ++i) k3[i] = k3[i] * h;
        // The factors 1.0 below change no bit; they keep the form of the other sums.
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k3[i] * 1.0;
        f(t_next, s, k4);
        for (std::size_t i = 0; i < n; ++i) k4[i] = k4[i] * h;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = k1[i] * 1.0 + k2[i] * 2.0 + k3[i] * 2.0 + k4[i] * 1.0;
            ynew[i] = y[i] + w * (1.0 / 6.0);
        }
    }

  private:
    Method m_;
    std::size_t n_;
    // k1..k4 and the stage state passed to f.
    std::vector<double> buf_;
};

// The fixed-step driver: from (t0, y) towards t_end in direction dir, steps of signed length
// h = dir * min(dt, |t_end - t|) (the last one shrinks to end on t_end) while t is more than
// end_tol before t_end, at most max_steps of them. Time is accumulated, t_next = t + h,
// never recomputed from t0. A step with t_next == t is not taken (Outcome::stalled).
// observe(t_old, t_new, y_old, y_new) follows each step and may return false to stop.
template <class F, class Observer>
Outcome drive_fixed(F& f, FixedStepper& st, double t0, double t_end, int dir, double dt,
                    std::vector<double>& y, std::size_t max_steps, double end_tol,
                    Observer& observe, std::size_t& steps) {
    std::vector<double> ynew(y.size());
    const double stop = dir > 0 ? t_end - end_tol : t_end + end_tol;
    auto before_end = [&](double tt) { return dir > 0 ? tt < stop : tt > stop; };
    double t = t0;
    steps = 0;
    while (before_end(t)) {
        if (steps >= max_steps) return Outcome::max_steps;
        const double remaining = dir > 0 ? t_end - t : t - t_end;
        const double mag = remaining < dt ? remaining : dt;
        const double h = dir > 0 ? mag : -mag;
        const double t_next = t + h;
        if (t_next == t) return Outcome::stalled;
        st.step(f, t, h, t_next, y.data(), ynew.data());
        ++steps;
        const bool go_on = observe(t, t_next, static_cast<const double*>(y.data()),
                                   static_cast<const double*>(ynew.data()));
        y.swap(ynew);
        t = t_next;
        if (!go_on) return Outcome::stopped;
    }
    return Outcome::reached_end;
}

// The points a fixed-step record will hold for a span of length span in steps of dt, when it
// is worth reserving them: 0 when the estimate is not positive or reaches 1e8 or cap.
// Reserving keeps the growth of the record from doubling the memory peak; the caps keep an
// odd input from over-allocating.
std::size_t expected_points(double span, double dt, double cap);

}  // namespace Tavilon::ode
