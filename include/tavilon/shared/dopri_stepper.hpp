#pragma once

// The Dormand-Prince 5(4) stepper and its continuous extension, shared by the core's rk45
// and the package's solve_ivp.
#include <cstddef>
#include <vector>

#include "tavilon/shared/step_control.hpp"

namespace Tavilon::ode {

// The Dormand-Prince 5(4) tableau as exact rationals: dividing two exactly representable
// integers gives the double nearest each published fraction.
namespace dopri {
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
}  // namespace dopri

// One attempt of Dormand-Prince 5(4) at a time, in buffers sized once for n values.
// After attempt(): k(i) (i = 1..7) is f at stage i times h, ynew() the fifth-order state
// and err() the difference of the two orders. Seven calls of f per attempt, k7 at
// (t + h, ynew) and never reused as the next k1.
class DopriStepper {
  public:
    static constexpr int error_order = 4;  // the step controller's exponent is 1/(4 + 1)
    static constexpr int degree = 4;       // of the continuous extension
    static constexpr double stability_limit = 3.25;

    explicit DopriStepper(std::size_t n) : n_(n), buf_(10 * n) {}

    std::size_t size() const { return n_; }
    const double* k(int i) const { return buf_.data() + static_cast<std::size_t>(i - 1) * n_; }
    const double* ynew() const { return buf_.data() + 7 * n_; }
    double* ynew() { return buf_.data() + 7 * n_; }
    const double* err() const { return buf_.data() + 8 * n_; }

    // Every stage state is summed left to right from y, one rounded product at a time; the
    // stage times are formed as written (h/5, h*3/10, h*4/5, h*8/9).
    template <class F>
    void attempt(F& f, double t, double h, const double* y) {
        using namespace dopri;
        const std::size_t n = n_;
        double* k1 = kw(1);
        double* k2 = kw(2);
        double* k3 = kw(3);
        double* k4 = kw(4);
        double* k5 = kw(5);
        double* k6 = kw(6);
        double* k7 = kw(7);
        double* yn = ynew();
        double* e = buf_.data() + 8 * n;
        double* s = buf_.data() + 9 * n;
        stage(f, t, y, k1, h);
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k1[i] * a21;
        stage(f, t + h / 5.0, s, k2, h);
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k1[i] * a31 + k2[i] * a32;
        stage(f, t + h * 3.0 / 10.0, s, k3, h);
        for (std::size_t i = 0; i < n; ++i) s[i] = y[i] + k1[i] * a41 + k2[i] * a42 + k3[i] * a43;
        stage(f, t + h * 4.0 / 5.0, s, k4, h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k1[i] * a51 + k2[i] * a52 + k3[i] * a53 + k4[i] * a54;
        stage(f, t + h * 8.0 / 9.0, s, k5, h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k1[i] * a61 + k2[i] * a62 + k3[i] * a63 + k4[i] * a64 + k5[i] * a65;
        stage(f, t + h, s, k6, h);
        for (std::size_t i = 0; i < n; ++i)
            yn[i] = y[i] + k1[i] * b1 + k3[i] * b3 + k4[i] * b4 + k5[i] * b5 + k6[i] * b6;
        stage(f, t + h, yn, k7, h);
        for (std::size_t i = 0; i < n; ++i)
            e[i] = k1[i] * e1 + k3[i] * e3 + k4[i] * e4 + k5[i] * e5 + k6[i] * e6 + k7[i] * e7;
    }

    // Root mean square of err scaled by atol_i + rtol_i * max(|y_i|, |ynew_i|), summed from
    // 0.0 in ascending i; tol_stride 0 reads atol[0], rtol[0] for every component. An empty
    // state has nothing to be wrong, so its norm is 0 rather than 0/0.
    double error_norm(const double* y, const double* atol, const double* rtol,
                      std::size_t tol_stride) const;

    // Every attempt evaluates its first stage afresh: nothing to carry over, and a known
    // f(t0, y0) is not used.
    void accepted() {}
    void set_derivative(const double*) {}

    // The quartic continuous extension of the accepted step (see dense_coefficients).
    template <class F>
    void dense(F&, double* q) const;

    // From the two stages at t + h: |k7 - k6| / |ynew - stage-6 state|.
    StiffnessSums stiffness() const;

  private:
    double* kw(int i) { return buf_.data() + static_cast<std::size_t>(i - 1) * n_; }

    // k = f(t, x) * h, formed in place.
    template <class F>
    void stage(F& f, double t, const double* x, double* k, double h) {
        f(t, x, k);
        for (std::size_t i = 0; i < n_; ++i) k[i] = k[i] * h;
    }

    std::size_t n_;
    // k1..k7, ynew, err, and the stage state passed to f.
    std::vector<double> buf_;
};

// Dense output between the ends of an accepted Dormand-Prince step: the free fourth-order
// continuous extension, built from the seven stages (no extra calls of f). Writes the four
// coefficient vectors q1..q4 (4n values, q_j at q + (j-1)*n) so that
// y(t_old + x*h) = y_old + q1*x + q2*x^2 + q3*x^3 + q4*x^4, each q_j summed over the
// stages in ascending order.
void dense_coefficients(const DopriStepper& st, double* q);

// y at x in [0, 1] of one step from its y_old and coefficients: the terms added to y_old
// left to right, the powers of x formed by repeated multiplication.
void dense_eval(std::size_t n, const double* y_old, const double* q, double x, double* out);

// The same for an extension of any degree d >= 1 (q holds d*n values, q_j at q + (j-1)*n):
// y_old + q1*x + q2*x^2 + ... + qd*x^d, left to right; degree 4 is dense_eval's bits.
void dense_eval(std::size_t n, int degree, const double* y_old, const double* q, double x,
                double* out);

template <class F>
void DopriStepper::dense(F&, double* q) const {
    dense_coefficients(*this, q);
}

}  // namespace Tavilon::ode
