#pragma once

// Dormand and Prince's 8(5,3) pair (as published by Hairer, Norsett and Wanner) on the frame
// of stepper.hpp: one attempt at a time in buffers sized once, driven by drive_dopri like
// Dormand-Prince 5(4). Twelve stages plus f at (t + h, ynew), which is the next step's first
// (first same as last), so an attempt calls f twelve times; the seventh-order continuous
// extension costs three more calls, made only for the steps whose extension is used.
#include <cstddef>
#include <vector>

namespace Tavilon::ode {

// The published coefficients. The nodes and a few weights are rationals (1/3, 1/4, 4/13,
// 19/512, ...) whose published decimals read as the same doubles; the rest are irrational
// and are used as published. Row s of a holds the weights of stages 0..s-1 for stage s;
// rows 13..15 are the extra stages of the continuous extension, and stage 12 is f at
// (t + h, ynew).
namespace dop853 {
constexpr int stages = 12;
constexpr int all_stages = 16;
constexpr double c[all_stages] = {0.0,
                                  0.526001519587677318785587544488e-01,
                                  0.789002279381515978178381316732e-01,
                                  0.118350341907227396726757197510,
                                  0.281649658092772603273242802490,
                                  1.0 / 3.0,
                                  1.0 / 4.0,
                                  4.0 / 13.0,
                                  127.0 / 195.0,
                                  3.0 / 5.0,
                                  6.0 / 7.0,
                                  1.0,
                                  1.0,
                                  1.0 / 10.0,
                                  1.0 / 5.0,
                                  7.0 / 9.0};
extern const double a[all_stages][all_stages];
// Eighth-order weights (stages 0 and 5..11), the solution propagated.
extern const double b[stages];
// Eighth- minus fifth-order and eighth- minus third-order weights over stages 0..11.
extern const double e5[stages];
extern const double e3[stages];
// The last four coefficient rows of the continuous extension, over all sixteen stages.
extern const double d[4][all_stages];
}  // namespace dop853

class Dop853Stepper {
  public:
    static constexpr int order = 8;
    static constexpr int error_order = 7;  // the step controller's exponent is 1/(7 + 1)
    static constexpr int degree = 7;       // of the continuous extension
    // Hairer and Wanner's bound on h*lambda for this method's stiffness test.
    static constexpr double stability_limit = 6.1;

    explicit Dop853Stepper(std::size_t n) : n_(n), buf_(23 * n) {}

    std::size_t size() const { return n_; }
    const double* ynew() const { return at(18); }
    double* ynew() { return at(18); }
    // k(i) (i = 0..15) is f at stage i times h; 12 is f at (t + h, ynew), 13..15 exist after
    // dense().
    const double* k(int i) const { return at(1 + i); }

    // f at the current point, when it is known already (it then costs no call).
    void set_derivative(const double* f0);

    // Stages 0..11 at t + c_s*h and stage 12 at (t + h, ynew); stage 0 comes from the last
    // accepted attempt (or set_derivative) and is called for only when it is not known. Each
    // stage state (and ynew) is y plus the products k_j * a_sj added one at a time in
    // ascending j, zero weights skipped.
    template <class F>
    void attempt(F& f, double t, double h, const double* y) {
        const std::size_t n = n_;
        double* f0 = at(0);
        double* s = at(20);
        h_ = h;
        t_ = t;
        y_ = y;
        if (!have_f0_) {
            f(t, y, f0);
            have_f0_ = true;
        }
        double* k0 = kw(0);
        for (std::size_t i = 0; i < n; ++i) k0[i] = f0[i] * h;
        for (int st = 1; st < dop853::stages; ++st) {
            combine(y, dop853::a[st], st, s);
            stage(f, t + dop853::c[st] * h, s, kw(st), h);
        }
        double* yn = at(18);
        // Stage 11's state stays in s for the stiffness measure.
        combine(y, dop853::b, dop853::stages, yn);
        double* fn = at(17);
        f(t + h, yn, fn);
        double* k12 = kw(12);
        for (std::size_t i = 0; i < n; ++i) k12[i] = fn[i] * h;
        double* err5 = at(19);
        double* err3 = at(21);
        for (std::size_t i = 0; i < n; ++i) {
            err5[i] = 0.0;
            err3[i] = 0.0;
        }
        for (int j = 0; j < dop853::stages; ++j) {
            const double w5 = dop853::e5[j];
            const double w3 = dop853::e3[j];
            if (w5 == 0.0 && w3 == 0.0) continue;
            const double* kj = kw(j);
            for (std::size_t i = 0; i < n; ++i) {
                err5[i] = err5[i] + kj[i] * w5;
                err3[i] = err3[i] + kj[i] * w3;
            }
        }
    }

    // The last attempt was accepted: its stage 12 becomes the next stage 0.
    void accepted();

    // Hairer's norm of the two error estimates: with E5 and E3 the root sums of squares of
    // err5 and err3 scaled by atol_i + rtol_i * max(|y_i|, |ynew_i|) (sums from 0.0 in
    // ascending i), E5^2 / sqrt((E5^2 + 0.01 E3^2) * n); 0 when both are 0.
    double error_norm(const double* y, const double* atol, const double* rtol,
                      std::size_t tol_stride) const;

    // The seventh-order continuous extension of the accepted step: three more stages (f at
    // t + h/10, t + h/5, t + h*7/9 of the step, in that order), then q_j (j = 1..7) at
    // q + (j-1)*n for dense_eval of degree 7. Must follow the attempt, before accepted().
    template <class F>
    void dense(F& f, double* q) {
        double* s = at(22);
        for (int st = dop853::stages + 1; st < dop853::all_stages; ++st) {
            combine(y_, dop853::a[st], st, s);
            stage(f, t_ + dop853::c[st] * h_, s, kw(st), h_);
        }
        dense_coefficients(q);
    }

    // h times an estimate of the Jacobian's spectral radius along the step, from the two
    // stages at t + h: |k12 - k11| / |ynew - stage-11 state| (Hairer and Wanner's measure).
    double stiffness() const;

  private:
    double* at(int i) { return buf_.data() + static_cast<std::size_t>(i) * n_; }
    const double* at(int i) const { return buf_.data() + static_cast<std::size_t>(i) * n_; }
    double* kw(int i) { return at(1 + i); }

    // out = x + sum over j < count of k_j * w[j], added in ascending j, zeros skipped.
    void combine(const double* x, const double* w, int count, double* out) const;
    void dense_coefficients(double* q) const;

    template <class F>
    void stage(F& f, double t, const double* x, double* k, double h) {
        f(t, x, k);
        for (std::size_t i = 0; i < n_; ++i) k[i] = k[i] * h;
    }

    std::size_t n_;
    // f0, k0..k15, fnew (f at t + h, unscaled: the next f0), ynew, err5, the stage state,
    // err3, the state of the extra stages.
    std::vector<double> buf_;
    double h_ = 0.0, t_ = 0.0;
    const double* y_ = nullptr;  // the state of the last attempt, for the extra stages
    bool have_f0_ = false;
};

}  // namespace Tavilon::ode
