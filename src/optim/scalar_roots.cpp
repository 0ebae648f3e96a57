#include "tavilon/optim/scalar_roots.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "../shared/brent.hpp"

namespace Tavilon::optim {

namespace {

constexpr double eps = DBL_EPSILON;

// Thrown by Counted at a NaN value: the search ends there with flag nan_value.
struct NanValue {
    double x;
};

// f with its calls counted; a NaN value ends the search.
struct Counted {
    ScalarFunction f;
    std::size_t calls = 0;
    double operator()(double x) {
        const double v = f(x);
        ++calls;
        if (std::isnan(v)) throw NanValue{x};
        return v;
    }
};

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : (v == 0.0 ? 0.0 : v)); }

// NumPy's isclose(a, b): |a - b| <= atol + rtol |b|, or a == b when either is not finite.
bool isclose(double a, double b, double rtol, double atol) {
    if (!std::isfinite(a) || !std::isfinite(b)) return a == b;
    return std::fabs(a - b) <= atol + rtol * std::fabs(b);
}

ScalarRootResult done(double x, std::size_t iterations, std::size_t calls, ScalarRootFlag flag) {
    ScalarRootResult r;
    r.root = x;
    r.iterations = iterations;
    r.function_calls = calls;
    r.flag = flag;
    return r;
}

[[noreturn]] void sign_error() {
    throw std::invalid_argument("f(a) and f(b) must have different signs");
}

ScalarRootResult bisect(Counted& f, double xa, double xb, double xtol, double rtol,
                        std::size_t iter) {
    const double fa = f(xa);
    const double fb = f(xb);
    if (fa * fb > 0) sign_error();
    if (fa == 0) return done(xa, 0, f.calls, ScalarRootFlag::converged);
    if (fb == 0) return done(xb, 0, f.calls, ScalarRootFlag::converged);
    double dm = xb - xa;
    for (std::size_t i = 0; i < iter; ++i) {
        dm *= 0.5;
        const double xm = xa + dm;
        const double fm = f(xm);
        if (fm * fa >= 0) xa = xm;
        if (fm == 0 || std::fabs(dm) < xtol + rtol * std::fabs(xm))
            return done(xm, i + 1, f.calls, ScalarRootFlag::converged);
    }
    return done(xa, iter, f.calls, ScalarRootFlag::convergence_error);
}

// Brent's method; `hyperbolic` takes the hyperbolic extrapolation in place of the inverse
// quadratic one.
ScalarRootResult brent(Counted& f, double xa, double xb, double xtol, double rtol,
                       std::size_t iter, bool hyperbolic) {
    double xpre = xa, xcur = xb;
    double fpre = f(xpre);
    double fcur = f(xcur);
    if (fpre == 0) return done(xpre, 0, f.calls, ScalarRootFlag::converged);
    if (fcur == 0) return done(xcur, 0, f.calls, ScalarRootFlag::converged);
    if (std::signbit(fpre) == std::signbit(fcur)) sign_error();
    const auto end = kernels::brent_steps(f, xpre, xcur, fpre, fcur, xtol, rtol, iter, hyperbolic);
    return done(end.x, end.iterations, f.calls,
                end.converged ? ScalarRootFlag::converged : ScalarRootFlag::convergence_error);
}

ScalarRootResult ridder(Counted& f, double xa, double xb, double xtol, double rtol,
                        std::size_t iter) {
    auto sgn = [](double v) { return v > 0.0 ? 1.0 : -1.0; };
    double tol = xtol + rtol * std::fmin(std::fabs(xa), std::fabs(xb));
    double fa = f(xa);
    double fb = f(xb);
    if (fa * fb > 0) sign_error();
    if (fa == 0) return done(xa, 0, f.calls, ScalarRootFlag::converged);
    if (fb == 0) return done(xb, 0, f.calls, ScalarRootFlag::converged);
    double xn = 0.0;
    for (std::size_t i = 0; i < iter; ++i) {
        const double dm = 0.5 * (xb - xa);
        const double xm = xa + dm;
        const double fm = f(xm);
        const double dn = sgn(fb - fa) * dm * fm / std::sqrt(fm * fm - fa * fb);
        xn = xm - sgn(dn) * std::fmin(std::fabs(dn), std::fabs(dm) - .5 * tol);
        const double fn = f(xn);
        if (fn * fm < 0.0) {
            xa = xn;
            fa = fn;
            xb = xm;
            fb = fm;
        } else if (fn * fa < 0.0) {
            xb = xn;
            fb = fn;
        } else {
            xa = xn;
            fa = fn;
        }
        tol = xtol + rtol * xn;
        if (fn == 0.0 || std::fabs(xb - xa) < tol)
            return done(xn, i + 1, f.calls, ScalarRootFlag::converged);
    }
    return done(xn, iter, f.calls, ScalarRootFlag::convergence_error);
}

// Alefeld, Potra and Shi's Algorithm 748 (ACM TOMS 21, 1995), SciPy's rendering of it:
// inverse cubic interpolation when the four f values are distinct enough, else
// Newton-quadratic steps; then a double-length secant step, and a bisection when the bracket
// did not shrink to half.
class Toms748 {
  public:
    Toms748(Counted& f, double xtol, double rtol, std::size_t maxiter, int k)
        : f_(f), xtol_(xtol), rtol_(rtol), maxiter_(maxiter), k_(k < 1 ? 1 : k) {}

    ScalarRootResult solve(double a, double b) {
        a_ = a;
        b_ = b;
        fa_ = call(a);
        if (fa_ == 0) return result(a, ScalarRootFlag::converged);
        fb_ = call(b);
        if (fb_ == 0) return result(b, ScalarRootFlag::converged);
        if (sign(fb_) * sign(fa_) > 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "f(a) and f(b) must have different signs, but f(%e)=%e, f(%e)=%e ", a,
                          fa_, b, fb_);
            throw std::invalid_argument(text);
        }
        double c = secant(a_, b_, fa_, fb_);
        if (!(a_ < c && c < b_)) c = mid();
        double fc = call(c);
        if (fc == 0) return result(c, ScalarRootFlag::converged);
        update(c, fc, d_, fd_);
        has_d_ = true;
        has_e_ = false;
        ++iterations_;
        for (;;) {
            const int status = iterate(c);
            if (status == 0) return result(c, ScalarRootFlag::converged);
            if (status < 0) return result(c, ScalarRootFlag::convergence_error);
        }
    }

  private:
    double call(double x) {
        const double v = f_(x);
        if (!std::isfinite(v))
            throw std::invalid_argument("Invalid function value: f(" + std::to_string(x) +
                                        ") -> " + (v > 0 ? "inf" : "-inf"));
        return v;
    }
    ScalarRootResult result(double x, ScalarRootFlag flag) const {
        return done(x, iterations_, f_.calls, flag);
    }
    // Python's sum([a, b]) / 2.0: a start of integer 0 turns a -0.0 into +0.0.
    double mid() const { return (0.0 + a_ + b_) / 2.0; }

    static double secant(double x0, double x1, double f0, double f1) {
        if (f0 == f1) return std::nan("");
        if (std::fabs(f1) > std::fabs(f0)) return (-f0 / f1 * x1 + x0) / (1 - f0 / f1);
        return (-f1 / f0 * x0 + x1) / (1 - f1 / f0);
    }

    // c replaces the end where f has the sign of fc; the end replaced is returned.
    void update(double c, double fc, double& rx, double& rfx) {
        if (sign(fa_) * sign(fc) > 0) {
            rx = a_;
            rfx = fa_;
            a_ = c;
            fa_ = fc;
        } else {
            rx = b_;
            rfx = fb_;
            b_ = c;
            fb_ = fc;
        }
    }

    // All four values non-zero, finite and pairwise apart by more than 32 eps.
    bool not_close(double fd, double fe) const {
        const double fs[4] = {fa_, fb_, fd, fe};
        for (double v : fs)
            if (v == 0 || !std::isfinite(v)) return false;
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 4; ++j)
                if (isclose(fs[i], fs[j], 0.0, 32 * eps)) return false;
        return true;
    }

    // Neville's scheme for the cubic through (fa, a), (fb, b), (fd, d), (fe, e), at 0.
    double inverse_cubic_zero(double d, double e, double fd, double fe) const {
        const double xs[4] = {fa_, fb_, fd, fe};
        const double ys[4] = {a_, b_, d, e};
        double Q[4][4] = {}, D[4][4] = {};
        for (int i = 0; i < 4; ++i) Q[i][0] = D[i][0] = ys[i];
        for (int k = 1; k < 4; ++k) {
            for (int i = k; i < 4; ++i) {
                const double alpha = D[i][k - 1] - Q[i - 1][k - 1];
                const double diffik = xs[i - k] - xs[i];
                Q[i][k] = (xs[i] - 0.0) / diffik * alpha;
                D[i][k] = (xs[i - k] - 0.0) / diffik * alpha;
            }
        }
        const double sum = ((0.0 + Q[3][1]) + Q[3][2]) + Q[3][3];
        return sum + Q[3][0];
    }

    double newton_quadratic(double d, double fd, int k) const {
        const double a = a_, b = b_, fa = fa_, fb = fb_;
        const double B = (fb - fa) / (b - a);
        const double row1 = (fd - fb) / (d - b);
        const double A = (row1 - B) / (d - a);
        auto P = [&](double x) { return (A * (x - b) + B) * (x - a) + fa; };
        double r;
        if (A == 0) {
            r = a - fa / B;
        } else {
            r = sign(A) * sign(fa) > 0 ? a : b;
            for (int i = 0; i < k; ++i) {
                const double r1 = r - P(r) / (B + A * (2 * r - a - b));
                if (!(a_ < r1 && r1 < b_)) {
                    if (a_ < r && r < b_) return r;
                    r = (0.0 + a_ + b_) / 2.0;
                    break;
                }
                r = r1;
            }
        }
        return r;
    }

    // One iteration; 0 converged (root in c), 1 going on, -1 out of iterations.
    int iterate(double& c_out) {
        ++iterations_;
        double d = d_, fd = fd_, e = e_, fe = fe_;
        const double width = b_ - a_;
        // As in SciPy, a point once chosen is kept by later steps whose interpolation fails.
        bool have_c = false;
        double c = 0.0;
        for (int nsteps = 2; nsteps < k_ + 2; ++nsteps) {
            if (has_d_ && has_e_ && not_close(fd, fe)) {
                const double c0 = inverse_cubic_zero(d, e, fd, fe);
                if (a_ < c0 && c0 < b_) {
                    c = c0;
                    have_c = true;
                }
            }
            if (!have_c) {
                c = newton_quadratic(d, fd, nsteps);
                have_c = true;
            }
            const double fc = call(c);
            if (fc == 0) {
                c_out = c;
                return 0;
            }
            e = d;
            fe = fd;
            has_e_ = has_d_;
            update(c, fc, d, fd);
            has_d_ = true;
        }
        const int uix = std::fabs(fa_) < std::fabs(fb_) ? 0 : 1;
        const double u = uix == 0 ? a_ : b_;
        const double fu = uix == 0 ? fa_ : fb_;
        const double A = (fb_ - fa_) / (b_ - a_);
        c = u - 2 * fu / A;
        if (std::fabs(c - u) > 0.5 * (b_ - a_)) {
            c = mid();
        } else {
            if (isclose(c, u, eps, 0.0)) {
                int eu = 0, ev = 0;
                std::frexp(uix == 0 ? fa_ : fb_, &eu);
                std::frexp(uix == 0 ? fb_ : fa_, &ev);
                if (eu < ev - 50) {
                    c = (31 * u + (uix == 0 ? b_ : a_)) / 32;
                } else {
                    const double mm = uix == 0 ? 1.0 : -1.0;
                    const double adj = mm * std::fabs(c) * rtol_ + mm * xtol_;
                    c = u + adj;
                }
                if (!(a_ < c && c < b_)) c = mid();
            }
        }
        double fc = call(c);
        if (fc == 0) {
            c_out = c;
            return 0;
        }
        e = d;
        fe = fd;
        update(c, fc, d, fd);
        if (b_ - a_ > 0.5 * width) {
            e = d;
            fe = fd;
            const double z = mid();
            const double fz = call(z);
            if (fz == 0) {
                c_out = z;
                return 0;
            }
            update(z, fz, d, fd);
        }
        d_ = d;
        fd_ = fd;
        e_ = e;
        fe_ = fe;
        has_e_ = true;
        c_out = mid();
        if (isclose(a_, b_, rtol_, xtol_)) return 0;
        if (iterations_ >= maxiter_) return -1;
        return 1;
    }

    Counted& f_;
    double xtol_, rtol_;
    std::size_t maxiter_;
    int k_;
    std::size_t iterations_ = 0;
    double a_ = 0, b_ = 0, fa_ = 0, fb_ = 0;
    double d_ = 0, fd_ = 0, e_ = 0, fe_ = 0;
    bool has_d_ = false, has_e_ = false;
};

void check_bracket_tolerances(BracketMethod method, double xtol, double rtol) {
    if (!(xtol > 0))
        throw std::invalid_argument("xtol too small (" + std::to_string(xtol) + " <= 0)");
    const double least = method == BracketMethod::toms748 ? eps : 4 * eps;
    if (!(rtol >= least))
        throw std::invalid_argument("rtol too small (" + std::to_string(rtol) + " < " +
                                    std::to_string(least) + ")");
}

}  // namespace

ScalarRootResult bracket_root(BracketMethod method, ScalarFunction f, double a, double b,
                              double xtol, double rtol, std::size_t maxiter, int k) {
    check_bracket_tolerances(method, xtol, rtol);
    if (method == BracketMethod::toms748) {
        if (maxiter < 1) throw std::invalid_argument("maxiter must be greater than 0");
        if (!std::isfinite(a)) throw std::invalid_argument("a is not finite");
        if (!std::isfinite(b)) throw std::invalid_argument("b is not finite");
        if (!(a < b)) throw std::invalid_argument("a and b are not an interval [a, b]");
        if (k < 1) throw std::invalid_argument("k too small (< 1)");
    }
    Counted counted{f};
    try {
        switch (method) {
        case BracketMethod::bisect:
            return bisect(counted, a, b, xtol, rtol, maxiter);
        case BracketMethod::brentq:
            return brent(counted, a, b, xtol, rtol, maxiter, false);
        case BracketMethod::brenth:
            return brent(counted, a, b, xtol, rtol, maxiter, true);
        case BracketMethod::ridder:
            return ridder(counted, a, b, xtol, rtol, maxiter);
        case BracketMethod::toms748:
            return Toms748(counted, xtol, rtol, maxiter, k).solve(a, b);
        }
    } catch (const NanValue& nan) {
        return done(nan.x, 0, counted.calls, ScalarRootFlag::nan_value);
    }
    throw std::invalid_argument("unknown bracketing method");
}

ScalarRootResult newton_root(ScalarFunction f, ScalarFunction fprime, ScalarFunction fprime2,
                             double x0, double tol, double rtol, std::size_t maxiter) {
    if (!(tol > 0)) throw std::invalid_argument("tol too small (" + std::to_string(tol) + " <= 0)");
    if (maxiter < 1) throw std::invalid_argument("maxiter must be greater than 0");
    double p0 = x0;
    std::size_t calls = 0;
    double p = p0;
    for (std::size_t itr = 0; itr < maxiter; ++itr) {
        const double fval = f(p0);
        ++calls;
        if (fval == 0) return done(p0, itr, calls, ScalarRootFlag::converged);
        double fder;
        if (fprime) {
            fder = fprime(p0);
        } else {
            // The step of a forward difference: sqrt(eps) relative, at least sqrt(eps).
            const double h = 1.4901161193847656e-08 * (p0 >= 0 ? 1.0 : -1.0) *
                             (std::fabs(p0) > 1.0 ? std::fabs(p0) : 1.0);
            const double dx = (p0 + h) - p0;
            fder = (f(p0 + h) - fval) / dx;
        }
        ++calls;
        if (fder == 0) return done(p0, itr + 1, calls, ScalarRootFlag::derivative_zero);
        double step = fval / fder;
        if (fprime2) {
            const double fder2 = fprime2(p0);
            ++calls;
            // Halley's correction only while it keeps the step's direction.
            const double adj = step * fder2 / fder / 2;
            if (std::fabs(adj) < 1) step /= 1.0 - adj;
        }
        p = p0 - step;
        if (isclose(p, p0, rtol, tol)) return done(p, itr + 1, calls, ScalarRootFlag::converged);
        p0 = p;
    }
    return done(p, maxiter, calls, ScalarRootFlag::convergence_error);
}

ScalarRootResult secant_root(ScalarFunction f, double x0, bool has_x1, double x1, double tol,
                             double rtol, std::size_t maxiter) {
    if (!(tol > 0)) throw std::invalid_argument("tol too small (" + std::to_string(tol) + " <= 0)");
    if (maxiter < 1) throw std::invalid_argument("maxiter must be greater than 0");
    double p0 = x0, p1;
    if (has_x1) {
        if (x1 == x0) throw std::invalid_argument("x1 and x0 must be different");
        p1 = x1;
    } else {
        const double step = 1e-4;
        p1 = x0 * (1 + step);
        p1 += (p1 >= 0 ? step : -step);
    }
    std::size_t calls = 0;
    double q0 = f(p0);
    ++calls;
    double q1 = f(p1);
    ++calls;
    if (std::fabs(q1) < std::fabs(q0)) {
        std::swap(p0, p1);
        std::swap(q0, q1);
    }
    double p = p1;
    for (std::size_t itr = 0; itr < maxiter; ++itr) {
        if (q1 == q0) {
            const auto flag =
                p1 != p0 ? ScalarRootFlag::tolerance_reached : ScalarRootFlag::convergence_error;
            ScalarRootResult r = done((p1 + p0) / 2.0, itr + 1, calls, flag);
            r.gap = p1 - p0;
            return r;
        }
        if (std::fabs(q1) > std::fabs(q0))
            p = (-q0 / q1 * p1 + p0) / (1 - q0 / q1);
        else
            p = (-q1 / q0 * p0 + p1) / (1 - q1 / q0);
        if (isclose(p, p1, rtol, tol)) return done(p, itr + 1, calls, ScalarRootFlag::converged);
        p0 = p1;
        q0 = q1;
        p1 = p;
        q1 = f(p1);
        ++calls;
    }
    return done(p, maxiter, calls, ScalarRootFlag::convergence_error);
}

}  // namespace Tavilon::optim
