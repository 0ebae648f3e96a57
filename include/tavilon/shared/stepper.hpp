#pragma once

// One step routine per method, many drivers. The steppers work in buffers allocated once per
// run, so a step allocates nothing; the controllers below drive them and report each accepted
// step to an observer. The core's euler, rk4 and rk45 and the package's solve_ivp are all
// drivers of these steppers, so they share every bit.
//
// A right-hand side F is anything callable as f(t, y, dydt): it reads the n values at y and
// writes the n values of dy/dt at dydt (which never aliases y). Whatever it throws passes
// through the steppers and controllers unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// A root of g in the bracket [a, b] (g(a) and g(b) of opposite signs or zero) by Brent's
// method, to within 4 * eps * |x| + 4 * eps; g(a) and g(b) are passed in, so g is called
// only inside. Throws std::invalid_argument when the values do not bracket a root, and
// whatever g throws.
double brent_root(double (*g)(double, void*), void* ctx, double a, double b, double ga, double gb);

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
