#pragma once

// Bogacki-Shampine 3(2) on the frame of dopri_stepper.hpp: one attempt at a time in buffers sized
// once, driven by drive_dopri like Dormand-Prince 5(4). The last stage, f at (t + h, ynew),
// is the next step's first (first same as last), so an attempt calls f three times.
#include <cstddef>
#include <vector>

#include "tavilon/shared/step_control.hpp"

namespace Tavilon::ode {

// The tableau as exact rationals.
namespace bs23 {
constexpr double a21 = 1.0 / 2.0;
constexpr double a32 = 3.0 / 4.0;
// Third-order weights; this solution is the one propagated.
constexpr double b1 = 2.0 / 9.0, b2 = 1.0 / 3.0, b3 = 4.0 / 9.0;
// Third- minus second-order weights; e4 weighs f at (t + h, ynew).
constexpr double e1 = 5.0 / 72.0, e2 = -1.0 / 12.0, e3 = -1.0 / 9.0, e4 = 1.0 / 8.0;
}  // namespace bs23

class Rk23Stepper {
  public:
    static constexpr int order = 3;
    static constexpr int error_order = 2;  // the step controller's exponent is 1/(2 + 1)
    static constexpr int degree = 3;       // of the continuous extension
    // The stiffness test's bound on h*lambda: 80% of the stability interval [-2.51, 0] of the
    // propagated solution, because the measure from two stages at different times (3/4 and
    // 1 of the step) runs low (2.2 where h*lambda is 2.5 on Robertson's problem).
    static constexpr double stability_limit = 2.0;

    explicit Rk23Stepper(std::size_t n) : n_(n), buf_(9 * n) {}

    std::size_t size() const { return n_; }
    const double* ynew() const { return at(6); }
    double* ynew() { return at(6); }
    // k(i) (i = 1..4) is f at stage i times h; k(4) is f at (t + h, ynew).
    const double* k(int i) const { return at(1 + i); }

    // f at the current point, when it is known already (it then costs no call).
    void set_derivative(const double* f0);

    // Stages at t, t + h/2, t + h*3/4 and (t + h, ynew); the first comes from the last
    // accepted attempt (or set_derivative) and is called for only when it is not known.
    // Each stage state is summed left to right from y, one rounded product at a time.
    template <class F>
    void attempt(F& f, double t, double h, const double* y) {
        using namespace bs23;
        const std::size_t n = n_;
        double* f0 = at(0);
        double* fn = at(1);
        double* k1 = at(2);
        double* k2 = at(3);
        double* k3 = at(4);
        double* k4 = at(5);
        double* yn = at(6);
        double* e = at(7);
        double* s = at(8);
        h_ = h;
        if (!have_f0_) {
            f(t, y, f0);
            have_f0_ = true;
        }
        for (std::size_t i = 0; i < n; ++i) k1[i] = f0[i] * h;
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k1[i] * a21;
        f(t + h / 2.0, s, k2);
        for (std::size_t i = 0; i < n; ++i) k2[i] = k2[i] * h;
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k2[i] * a32;
        f(t + h * 3.0 / 4.0, s, k3);
        for (std::size_t i = 0; i < n; ++i) k3[i] = k3[i] * h;
        for (std::size_t i = 0; i < n; ++i) yn[i] = y[i] + k1[i] * b1 + k2[i] * b2 + k3[i] * b3;
        f(t + h, yn, fn);
        for (std::size_t i = 0; i < n; ++i) k4[i] = fn[i] * h;
        for (std::size_t i = 0; i < n; ++i)
            e[i] = k1[i] * e1 + k2[i] * e2 + k3[i] * e3 + k4[i] * e4;
    }

    // The last attempt was accepted: its last stage becomes the next first.
    void accepted();

    // As DopriStepper::error_norm.
    double error_norm(const double* y, const double* atol, const double* rtol,
                      std::size_t tol_stride) const;

    // The cubic continuous extension of the accepted step (Hermite's, free: no call of f),
    // q_j (j = 1..3) at q + (j-1)*n, each summed over the four stages in ascending order, for
    // dense_eval of degree 3.
    template <class F>
    void dense(F&, double* q) const {
        dense_coefficients(q);
    }
    void dense_coefficients(double* q) const;

    // Hairer and Wanner's stiffness measure along the step (see stiffness_sums) from the last
    // two stages: |k4 - k3| / |ynew - stage-3 state| estimates h times the spectral radius.
    StiffnessSums stiffness() const;

  private:
    double* at(int i) { return buf_.data() + static_cast<std::size_t>(i) * n_; }
    const double* at(int i) const { return buf_.data() + static_cast<std::size_t>(i) * n_; }

    std::size_t n_;
    // f0, fnew, k1..k4, ynew, err, the stage state.
    std::vector<double> buf_;
    double h_ = 0.0;
    bool have_f0_ = false;
};

}  // namespace Tavilon::ode
