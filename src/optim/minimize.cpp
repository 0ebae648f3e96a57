#include "tavilon/optim/minimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "../shared/vector_clones.hpp"
#include "dot.hpp"
#include "tavilon/shared/format.hpp"

namespace Tavilon::optim {

namespace {
constexpr double eps = std::numeric_limits<double>::epsilon();
// Steps of the line search never go beyond this multiple of the direction.
constexpr double alpha_max = 1e100;
// An update whose curvature s.y is at most this fraction of |s| |y| would make H nearly
// singular or indefinite: it is skipped.
constexpr double curvature_cosine = 1e-10;
// The search while the direction carries no curvature information (the first iteration, and
// after a restart): the first trial is a step of length `step`, and when c2 > 0 the slope
// must fall to c2 of its start (when that is tighter than the options ask).
struct FirstSearch {
    double step;
    double c2;
};
// BFGS scales its first estimate by s.y / y.y from this pair: a nearly exact first search
// makes that scale measure the curvature along the direction, not a point partway down.
constexpr FirstSearch bfgs_first{1.5, 0.05};
// L-BFGS rescales from every new pair, so its first search needs no special accuracy.
constexpr FirstSearch lbfgs_first{1.0, 0.0};
// The error of f taken as this many roundings of |f| when deciding that a change of f is
// within its noise.
constexpr double f_roundings = 10.0;
// Steps in a row taken on their slope alone (f within its noise) with neither f nor the
// gradient norm falling before a run stops at the noise of its gradient.
constexpr int noisy_limit = 10;
// Iterations in a row whose decrease of f is within one rounding of f before a run stalls.
constexpr int flat_limit = 3;

// The O(n^2) loops of dense BFGS run on the widest vectors the processor has
// (TAVILON_CLONES); they work element by element, so every width gives the same bits.

// out = H v for a symmetric H, as row-by-row axpys: out[i] accumulates H[j][i] v[j] = H[i][j] v[j]
// from 0.0 in ascending j, the order of a dot product of row i with v, while the inner loop
// runs along contiguous memory (and vectorises without reordering any sum). Four rows at a
// time, so out[i] is loaded and stored once per four terms; the terms still come in turn.
// H has row stride ld >= n.
TAVILON_CLONES void symmetric_matvec(const double* H, std::size_t ld, const double* v,
                                          double* out, std::size_t n) {
    std::fill(out, out + n, 0.0);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const double v0 = v[j], v1 = v[j + 1], v2 = v[j + 2], v3 = v[j + 3];
        const double* r0 = H + j * ld;
        const double* r1 = r0 + ld;
        const double* r2 = r1 + ld;
        const double* r3 = r2 + ld;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (((out[i] + r0[i] * v0) + r1[i] * v1) + r2[i] * v2) + r3[i] * v3;
    }
    for (; j < n; ++j) {
        const double vj = v[j];
        const double* row = H + j * ld;
        for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + row[i] * vj;
    }
}

// H+ = (I - rho s y^T) H (I - rho y s^T) + rho s s^T = H + s w^T + w s^T, with
// w = (c / 2) s - rho Hy and c = rho (1 + rho y.Hy). Every term s_i w_j + w_i s_j is symmetric
// in i and j bit for bit (products and sums commute exactly), so whole rows are computed and
// H stays exactly symmetric.
// Each new row is also taken into out = H+ v while it is at hand: out accumulates from 0.0
// in ascending row index, as symmetric_matvec does, and H is read once instead of twice.
TAVILON_CLONES void bfgs_update(double* H, std::size_t ld, const double* s, const double* w,
                                     const double* v, double* out, std::size_t n) {
    std::fill(out, out + n, 0.0);
    // Four rows at a time, as in symmetric_matvec: out[j], s[j] and w[j] are loaded once per
    // four new elements (the loop is bound by loads and stores); the four terms of out[j]
    // still come in ascending row order.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        double* r0 = H + i * ld;
        double* r1 = r0 + ld;
        double* r2 = r1 + ld;
        double* r3 = r2 + ld;
        const double s0 = s[i], s1 = s[i + 1], s2 = s[i + 2], s3 = s[i + 3];
        const double w0 = w[i], w1 = w[i + 1], w2 = w[i + 2], w3 = w[i + 3];
        const double v0 = v[i], v1 = v[i + 1], v2 = v[i + 2], v3 = v[i + 3];
        // Distinct rows, and out, s, w and v lie outside H and apart: no store feeds a later load.
        TAVILON_NO_DEPENDENCE
        for (std::size_t j = 0; j < n; ++j) {
            const double sj = s[j], wj = w[j];
            const double h0 = r0[j] + (s0 * wj + w0 * sj);
            const double h1 = r1[j] + (s1 * wj + w1 * sj);
            const double h2 = r2[j] + (s2 * wj + w2 * sj);
            const double h3 = r3[j] + (s3 * wj + w3 * sj);
            r0[j] = h0;
            r1[j] = h1;
            r2[j] = h2;
            r3[j] = h3;
            out[j] = (((out[j] + h0 * v0) + h1 * v1) + h2 * v2) + h3 * v3;
        }
    }
    for (; i < n; ++i) {
        double* row = H + i * ld;
        const double si = s[i], wi = w[i], vi = v[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double h = row[j] + (si * w[j] + wi * s[j]);
            row[j] = h;
            out[j] = out[j] + h * vi;
        }
    }
}

double norm2(const double* a, std::size_t n) { return std::sqrt(dot(a, a, n)); }

// max |a_i| over the non-NaN entries (std::max keeps m when a_i is NaN). The maximum of a
// set does not depend on the order it is taken in, so four running maxima over interleaved
// entries, combined at the end, give the same value without one long chain of compares.
double norm_inf(const double* a, std::size_t n) {
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        m0 = std::max(m0, std::fabs(a[i]));
        m1 = std::max(m1, std::fabs(a[i + 1]));
        m2 = std::max(m2, std::fabs(a[i + 2]));
        m3 = std::max(m3, std::fabs(a[i + 3]));
    }
    for (; i < n; ++i) m0 = std::max(m0, std::fabs(a[i]));
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

bool all_finite(const double* a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

void check_common(const MinimizeOptions& o) {
    if (!(o.gtol >= 0.0))
        throw std::invalid_argument("gtol must be non-negative; got " + number(o.gtol));
    if (!(o.rel_step >= 0.0 && o.rel_step < 1.0 && std::isfinite(o.rel_step)))
        throw std::invalid_argument(
            "finite_diff_rel_step must lie in [0, 1) (0: the default); got " + number(o.rel_step));
    for (double h : o.abs_step)
        if (!(h != 0.0 && std::isfinite(h)))
            throw std::invalid_argument("eps must be finite and non-zero; got " + number(h));
    if (!(o.xrtol >= 0.0))
        throw std::invalid_argument("xrtol must be non-negative; got " + number(o.xrtol));
    if (!(o.ftol >= 0.0))
        throw std::invalid_argument("ftol must be non-negative; got " + number(o.ftol));
}

// Counts every call and hides where the gradient comes from.
class Evaluator {
  public:
    Evaluator(const Problem& p, std::size_t n, const MinimizeOptions& o)
        : p_(p), n_(n), diff_(o.differences), abs_step_(o.abs_step), scratch_(n) {
        if (abs_step_.size() > 1 && abs_step_.size() != n)
            throw std::invalid_argument("eps must be a scalar or hold one step per variable");
        rel_step_ = o.rel_step > 0.0                ? o.rel_step
                    : diff_ == Differences::forward ? std::sqrt(eps)
                                                    : std::cbrt(eps);
    }

    bool exact_gradient() const { return bool(p_.jac) || bool(p_.fun_jac); }

    // The largest error of one component of a difference gradient at x, bounded as in
    // slope_error (0 for an exact gradient).
    double component_error(const double* x, double f, double curvature) const {
        if (exact_gradient()) return 0.0;
        const double rounding = 2.0 * eps * std::fabs(f);
        double m = 0.0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double h = rel_step_ * std::max(1.0, std::fabs(x[i]));
            m = std::max(m, diff_ == Differences::forward
                                ? rounding / h + 0.5 * h * curvature
                                : rounding / (2.0 * h) + (h * h / 6.0) * curvature);
        }
        return m;
    }

    // A bound on the error of the directional derivative g.p at x, where f(x) = f, for a
    // difference gradient: per component, the rounding of f divided by the step plus the
    // truncation error of the difference (h/2 times the second derivative forward, h^2/6
    // times the third central), each derivative bounded by `curvature` (the largest y.y / s.y
    // of the pairs so far, per unit step). An exact gradient is taken as exact: 0.
    double slope_error(const double* x, const double* p, double f, double curvature) const {
        if (exact_gradient()) return 0.0;
        const double rounding = 2.0 * eps * std::fabs(f);
        double s = 0.0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double h = rel_step_ * std::max(1.0, std::fabs(x[i]));
            const double e = diff_ == Differences::forward
                                 ? rounding / h + 0.5 * h * curvature
                                 : rounding / (2.0 * h) + (h * h / 6.0) * curvature;
            s += std::fabs(p[i]) * e;
        }
        return s;
    }
    // True when y, the change of a difference gradient between two points near x where f
    // is about f, lies in every component within the rounding of f over the step (twice:
    // both gradients carry it): such a y measures rounding, not curvature. Never for an
    // exact gradient.
    bool within_rounding(const double* x, const double* y, double f) const {
        if (exact_gradient()) return false;
        const double rounding = 2.0 * (2.0 * eps * std::fabs(f));
        for (std::size_t i = 0; i < n_; ++i) {
            const double h = rel_step_ * std::max(1.0, std::fabs(x[i]));
            const double width = diff_ == Differences::forward ? h : 2.0 * h;
            if (std::fabs(y[i]) > rounding / width) return false;
        }
        return true;
    }

    bool joint() const { return bool(p_.fun_jac); }

    double value(const double* x) {
        ++nfev;
        if (p_.fun_jac) {
            ++njev;
            return p_.fun_jac(x, scratch_grad());
        }
        return p_.fun(x);
    }

    // f and g at x: fun then jac, or fun_jac, or fun then the difference calls.
    double value_grad(const double* x, double* g) {
        ++nfev;
        if (p_.fun_jac) {
            ++njev;
            return p_.fun_jac(x, g);
        }
        const double f = p_.fun(x);
        gradient(x, f, g);
        return f;
    }

    // g at x, where f(x) = f is known.
    void gradient(const double* x, double f, double* g) {
        if (p_.jac) {
            ++njev;
            p_.jac(x, g);
            return;
        }
        if (p_.fun_jac) {
            ++nfev;
            ++njev;
            p_.fun_jac(x, g);
            return;
        }
        differences(x, f, g);
    }

    // g at x, with nothing known there.
    void gradient_only(const double* x, double* g) {
        if (p_.jac || p_.fun_jac) {
            gradient(x, 0.0, g);
            return;
        }
        ++nfev;
        const double f = p_.fun(x);
        differences(x, f, g);
    }

    std::size_t nfev = 0;
    std::size_t njev = 0;

  private:
    double* scratch_grad() {
        grad_scratch_.resize(n_);
        return grad_scratch_.data();
    }

    void differences(const double* x, double f, double* g) {
        double* xs = scratch_.data();
        std::copy(x, x + n_, xs);
        for (std::size_t i = 0; i < n_; ++i) {
            const double xi = x[i];
            double h = rel_step_ * std::max(1.0, std::fabs(xi));
            if (xi < 0.0) h = -h;
            if (!abs_step_.empty()) {
                const double ha = abs_step_[abs_step_.size() == 1 ? 0 : i];
                if (xi + ha != xi) h = ha;
            }
            // The step actually taken: x_i + h rounds, and the difference quotient must
            // divide by what was added, which is never 0 for these h.
            xs[i] = xi + h;
            const double hp = xs[i] - xi;
            ++nfev;
            const double fp = p_.fun(xs);
            if (diff_ == Differences::forward) {
                g[i] = (fp - f) / hp;
            } else {
                xs[i] = xi - h;
                const double hm = xi - xs[i];
                ++nfev;
                const double fm = p_.fun(xs);
                g[i] = (fp - fm) / (hp + hm);
            }
            xs[i] = xi;
        }
    }

    const Problem& p_;
    std::size_t n_;
    Differences diff_;
    double rel_step_;
    std::vector<double> abs_step_;
    std::vector<double> scratch_;
    std::vector<double> grad_scratch_;
};

double gradient_norm_inf(const std::vector<double>& g) { return norm_inf(g.data(), g.size()); }

double gradient_norm(const MinimizeOptions& o, const std::vector<double>& g) {
    return o.inf_norm ? norm_inf(g.data(), g.size()) : norm2(g.data(), g.size());
}

// The result at the final point x (f, g there); r brings what the method counted itself.
MinimizeResult finish(MinimizeResult r, std::vector<double>& x, double f, std::vector<double>& g,
                      const Evaluator& ev, Status status, std::string message) {
    r.x = std::move(x);
    r.fun = f;
    r.jac = std::move(g);
    r.nfev = ev.nfev;
    r.njev = ev.njev;
    r.status = status;
    r.success = status == Status::success;
    r.message = std::move(message);
    return r;
}

const char* const msg_success =
    "Optimization terminated successfully: the gradient norm is at most gtol.";
const char* const msg_maxiter = "Maximum number of iterations has been exceeded.";
const char* const msg_line = "Stalled: the line search finds no decrease of f beyond rounding.";
const char* const msg_noise =
    "Stalled: the difference gradient is within its own error (rounding of f over the step, "
    "or truncation); nothing below it can be resolved.";
const char* const msg_x = "Stalled: the step no longer changes x beyond rounding.";
const char* const msg_flat = "Stalled: f has not decreased beyond rounding in 3 iterations.";
const char* const msg_radius = "Stalled: the trust radius has shrunk below the rounding of x.";
const char* const msg_start = "The objective or its gradient is not finite at x0.";
const char* const msg_callback = "Stopped by the callback.";
const char* const msg_xrtol =
    "Optimization terminated successfully: the step is at most xrtol relative to x.";
const char* const msg_ftol =
    "Optimization terminated successfully: the relative reduction of f is at most ftol.";
const char* const msg_maxfun = "Maximum number of function evaluations has been exceeded.";

// A step alpha below which x + alpha p rounds to x in every component (a slight
// underestimate: a quarter of an ulp of x_i, for x_i at a power of two as well).
double unchanged_step(const std::vector<double>& x, const std::vector<double>& p) {
    double m = INFINITY;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (p[i] == 0.0) continue;
        const double ax = std::fabs(x[i]);
        const double ulp = std::nextafter(ax, INFINITY) - ax;
        m = std::min(m, 0.25 * ulp / std::fabs(p[i]));
    }
    return m == INFINITY ? 0.0 : m;
}

bool report(const Problem& p, std::size_t nit, const std::vector<double>& x, double f,
            const std::vector<double>& g) {
    if (!p.callback) return false;
    return p.callback(Iterate{nit, x.size(), x.data(), f, g.data()});
}

// The shared frame of the two line-search methods, over a quasi-Newton Memory:
// direction(g, p) computes p from g; update(s, y, s.y, y.y, s.g+, g+) learns from a pair (and
// may prepare the direction at the next gradient g+); reset() forgets; informed() says
// whether the direction carries curvature information (else the first search follows
// Memory::first).
template <class Memory>
MinimizeResult line_search_method(const Problem& problem, std::vector<double> x,
                                  const MinimizeOptions& o, Memory& memory) {
    const FirstSearch first = Memory::first;
    const std::size_t n = x.size();
    Evaluator ev(problem, n, o);
    std::vector<double> g(n), p(n), xt(n), gt(n), xb(n), gb(n), s(n), y(n);
    MinimizeResult r;
    double f = ev.value_grad(x.data(), g.data());
    auto result = [&](Status st, const char* message) {
        return finish(std::move(r), x, f, g, ev, st, message);
    };
    if (!std::isfinite(f) || !all_finite(g.data(), n)) return result(Status::not_finite, msg_start);

    int flat = 0;
    int flat_noisy = 0;
    bool just_reset = false;
    // The gradient norm at x, kept from the end of the previous iteration (g is unchanged
    // until the next step is taken).
    double gnorm = gradient_norm(o, g);
    // The largest y.y / s.y of the pairs learnt from: a bound on the second derivatives, for
    // the truncation error of a difference gradient (0 until a pair is measured). The newest
    // pair's alone can measure a flat direction and miss the steep ones, whose curvature
    // makes the error of every component.
    double curvature = 0.0;
    // A difference gradient whose every component is within its own error cannot point
    // further downhill: a stall there says so rather than blame the search or f.
    auto stall_message = [&](const char* otherwise) {
        return gradient_norm_inf(g) <= ev.component_error(x.data(), f, curvature) ? msg_noise
                                                                                  : otherwise;
    };
    for (;;) {
        if (gnorm <= o.gtol) return result(Status::success, msg_success);
        if (r.nit >= o.maxiter) return result(Status::max_iterations, msg_maxiter);

        memory.direction(g, p);
        double dphi0 = dot(g.data(), p.data(), n);
        if (!(dphi0 < 0.0)) {
            // Rounding has turned the direction uphill: start again from steepest descent.
            memory.reset();
            memory.direction(g, p);
            dphi0 = dot(g.data(), p.data(), n);
        }
        WolfeParams wp = o.line_search;
        double alpha0 = 1.0;
        if (!memory.informed()) {
            alpha0 = std::min(1.0, first.step / norm2(p.data(), n));
            if (first.c2 > wp.c1 && first.c2 < wp.c2) wp.c2 = first.c2;
        }

        auto phi = [&](double alpha, double& dphi) {
            for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + alpha * p[i];
            const double ft = ev.value_grad(xt.data(), gt.data());
            dphi = dot(gt.data(), p.data(), n);
            return ft;
        };
        auto keep = [&]() {
            std::swap(xt, xb);
            std::swap(gt, gb);
        };
        LineNoise noise;
        noise.value = f_roundings * eps * std::fabs(f);
        noise.slope = ev.slope_error(x.data(), p.data(), f, curvature);
        noise.min_step = unchanged_step(x, p);
        const LineResult ls = wolfe_search(wp, f, dphi0, alpha0, alpha_max, LineFunction(phi),
                                           KeepBest(keep), noise);
        if (ls.status == LineStatus::failed) {
            // One more try from steepest descent before giving up.
            if (just_reset || !memory.informed())
                return result(Status::stalled, stall_message(msg_line));
            memory.reset();
            just_reset = true;
            continue;
        }
        just_reset = false;

        // s, y, their three products and s.g+ (which L-BFGS's next direction starts with) in
        // one pass: each sum still runs from 0.0 in ascending i, and the independent chains
        // overlap.
        bool moved = false;
        double sy = 0.0, ss = 0.0, yy = 0.0, sg = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double si = xb[i] - x[i];
            const double yi = gb[i] - g[i];
            s[i] = si;
            y[i] = yi;
            if (si != 0.0) moved = true;
            sy += si * yi;
            ss += si * si;
            yy += yi * yi;
            sg += si * gb[i];
        }
        const double f_new = ls.phi;
        const double reduction =
            (f - f_new) / std::max(std::max(std::fabs(f), std::fabs(f_new)), 1.0);
        // A step taken on its slope alone (f within its noise) counts as flat only when
        // neither f nor the gradient norm fell.
        if (ls.status != LineStatus::approximate)
            flat = f - f_new <= eps * std::fabs(f) ? flat + 1 : 0;
        else if (f_new >= f && gradient_norm(o, gb) >= gnorm)
            flat_noisy += 1;
        else
            flat_noisy = 0;
        // A pair whose y is only the rounding of a difference gradient would fill H with
        // noise: it is skipped too.
        if (sy > curvature_cosine * std::sqrt(ss) * std::sqrt(yy) &&
            !ev.within_rounding(x.data(), y.data(), std::max(std::fabs(f), std::fabs(f_new)))) {
            memory.update(s, y, sy, yy, sg, gb);
            curvature = std::max(curvature, yy / sy);
        }

        std::swap(x, xb);
        std::swap(g, gb);
        f = f_new;
        ++r.nit;
        if (report(problem, r.nit, x, f, g)) return result(Status::callback, msg_callback);
        gnorm = gradient_norm(o, g);
        if (gnorm <= o.gtol) return result(Status::success, msg_success);
        if (o.xrtol > 0.0 && std::sqrt(ss) <= o.xrtol * (o.xrtol + norm2(x.data(), n)))
            return result(Status::success, msg_xrtol);
        if (o.ftol > 0.0 && reduction <= o.ftol) return result(Status::success, msg_ftol);
        if (ev.nfev > o.maxfun) return result(Status::max_iterations, msg_maxfun);
        if (!moved) return result(Status::stalled, msg_x);
        if (flat >= flat_limit) return result(Status::stalled, stall_message(msg_flat));
        if (flat_noisy >= noisy_limit) return result(Status::stalled, msg_noise);
    }
}

// Deterministic probe vector for the curvature check: a fixed linear congruential sequence
// mapped to [-1, 1), the same on every machine.
std::vector<double> probe_vector(std::size_t n) {
    std::vector<double> b(n);
    std::uint32_t state = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        b[i] = static_cast<double>(state) * (1.0 / 2147483648.0) - 1.0;
    }
    return b;
}

// tau >= 0 with |z + tau d| = radius.
double to_boundary(const std::vector<double>& z, const std::vector<double>& d, double radius) {
    const std::size_t n = z.size();
    const double a = dot(d.data(), d.data(), n);
    const double b = dot(z.data(), d.data(), n);
    const double c = dot(z.data(), z.data(), n) - radius * radius;
    const double disc = std::sqrt(std::max(0.0, b * b - a * c));
    // The root without cancellation: for c <= 0 it is non-negative.
    return b >= 0.0 ? -c / (b + disc) : (disc - b) / a;
}

// The conjugate-gradient vectors of trust-ncg's two CG runs, kept across iterations.
struct CgWork {
    explicit CgWork(std::size_t n) : r(n), d(n), Bd(n), zn(n) {}
    std::vector<double> r, d, Bd, zn;
};

// Steihaug's truncated CG on the model g.p + p.B.p / 2 inside |p| <= radius, from p = 0;
// hessvec(v, out) writes B v. The end point goes to z and the model's value there is
// returned, tracked along the way so that no product is spent on it; hit_boundary is set
// when the point lies on the boundary (negative curvature, or a step leaving the region).
template <class HessVec>
double steihaug(HessVec& hessvec, const std::vector<double>& g, double radius,
                std::vector<double>& z, CgWork& w, bool& hit_boundary) {
    const std::size_t n = g.size();
    std::vector<double>& r = w.r;
    std::vector<double>& d = w.d;
    std::vector<double>& Bd = w.Bd;
    const double g2 = norm2(g.data(), n);
    const double tol = std::min(0.5, std::sqrt(g2)) * g2;
    std::fill(z.begin(), z.end(), 0.0);
    std::copy(g.begin(), g.end(), r.begin());
    for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
    double rr = dot(r.data(), r.data(), n);
    double model = 0.0;
    for (std::size_t j = 0; j < 2 * n + 1; ++j) {
        hessvec(d, Bd);
        const double dBd = dot(d.data(), Bd.data(), n);
        const double rd = dot(r.data(), d.data(), n);
        double alpha = 0.0;
        bool leaves = !(dBd > 0.0);
        if (!leaves) {
            alpha = rr / dBd;
            for (std::size_t i = 0; i < n; ++i) w.zn[i] = z[i] + alpha * d[i];
            leaves = norm2(w.zn.data(), n) >= radius;
        }
        if (leaves) {
            const double tau = to_boundary(z, d, radius);
            for (std::size_t i = 0; i < n; ++i) z[i] = z[i] + tau * d[i];
            hit_boundary = true;
            return model + (tau * rd + 0.5 * (tau * tau) * dBd);
        }
        model = model + (alpha * rd + 0.5 * (alpha * alpha) * dBd);
        std::swap(z, w.zn);
        for (std::size_t i = 0; i < n; ++i) r[i] = r[i] + alpha * Bd[i];
        const double rr_new = dot(r.data(), r.data(), n);
        if (std::sqrt(rr_new) < tol) return model;
        const double beta = rr_new / rr;
        for (std::size_t i = 0; i < n; ++i) d[i] = -r[i] + beta * d[i];
        rr = rr_new;
    }
    return model;
}

// CG on B z = b, run only to meet negative curvature in the Krylov space of b. True when it
// does, with that direction in neg and its curvature d.Bd / d.d in curvature.
template <class HessVec>
bool negative_curvature(HessVec& hessvec, const std::vector<double>& b, CgWork& w,
                        std::vector<double>& neg, double& curvature) {
    const std::size_t n = b.size();
    std::vector<double>& r = w.r;
    std::vector<double>& d = w.d;
    std::vector<double>& Bd = w.Bd;
    std::copy(b.begin(), b.end(), r.begin());
    std::copy(b.begin(), b.end(), d.begin());
    double rr = dot(r.data(), r.data(), n);
    const double rr0 = rr;
    double scale = 0.0;
    for (std::size_t j = 0; j < n && rr > 1e-20 * rr0; ++j) {
        hessvec(d, Bd);
        const double dd = dot(d.data(), d.data(), n);
        const double dBd = dot(d.data(), Bd.data(), n);
        scale = std::max(scale, std::fabs(dBd) / dd);
        if (dBd < -1e-6 * std::max(1.0, scale) * dd) {
            neg = d;
            curvature = dBd / dd;
            return true;
        }
        if (!(dBd > 0.0)) return false;
        const double alpha = rr / dBd;
        for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - alpha * Bd[i];
        const double rr_new = dot(r.data(), r.data(), n);
        const double beta = rr_new / rr;
        for (std::size_t i = 0; i < n; ++i) d[i] = r[i] + beta * d[i];
        rr = rr_new;
    }
    return false;
}

}  // namespace

void check_bfgs_options(const MinimizeOptions& o) {
    check_common(o);
    o.line_search.check();
}

void check_lbfgs_options(const MinimizeOptions& o) {
    check_bfgs_options(o);
    if (o.memory < 1) throw std::invalid_argument("maxcor must be at least 1; got 0");
}

void check_trust_ncg_options(const MinimizeOptions& o) {
    check_common(o);
    if (!(o.initial_trust_radius > 0.0 && std::isfinite(o.initial_trust_radius)))
        throw std::invalid_argument("initial_trust_radius must be positive and finite; got " +
                                    number(o.initial_trust_radius));
    if (!(o.max_trust_radius >= o.initial_trust_radius && std::isfinite(o.max_trust_radius)))
        throw std::invalid_argument(
            "max_trust_radius must be finite and at least initial_trust_radius (" +
            number(o.initial_trust_radius) + "); got " + number(o.max_trust_radius));
    if (!(o.eta >= 0.0 && o.eta < 0.25))
        throw std::invalid_argument("eta must lie in [0, 0.25); got " + number(o.eta));
}

namespace {

// BFGS's dense estimate H of the inverse Hessian. Rows of H start on 64-byte boundaries
// (stride a multiple of 8 doubles, the block aligned), so that no vector load or store of a
// row straddles two cache lines.
class DenseInverseHessian {
  public:
    static constexpr FirstSearch first = bfgs_first;

    // The identity, or hess_inv0 (n x n, row-major) when given.
    DenseInverseHessian(std::size_t n, const std::vector<double>& hess_inv0)
        : n(n), ld((n + 7) / 8 * 8), H_store(n * ld + 8, 0.0), Hy(n), Hg(n), w(n) {
        H = H_store.data() +
            (8 - reinterpret_cast<std::uintptr_t>(H_store.data()) / sizeof(double) % 8) % 8;
        reset();
        if (!hess_inv0.empty() && hess_inv0.size() != n * n)
            throw std::invalid_argument("hess_inv0 must be an n x n matrix");
        if (!hess_inv0.empty()) {
            for (std::size_t i = 0; i < n; ++i)
                std::copy(hess_inv0.begin() + i * n, hess_inv0.begin() + (i + 1) * n, H + i * ld);
            fresh = false;
        }
    }
    DenseInverseHessian(const DenseInverseHessian&) = delete;
    DenseInverseHessian& operator=(const DenseInverseHessian&) = delete;

    void reset() {
        std::fill(H, H + n * ld, 0.0);
        for (std::size_t i = 0; i < n; ++i) H[i * ld + i] = 1.0;
        fresh = true;
        have_Hg = false;
    }

    bool informed() const { return !fresh; }

    // p = -H g.
    void direction(const std::vector<double>& g, std::vector<double>& p) {
        if (have_Hg) {
            // The frame asks for the direction at the gradient the update was given.
            for (std::size_t i = 0; i < n; ++i) p[i] = -Hg[i];
            have_Hg = false;
            return;
        }
        symmetric_matvec(H, ld, g.data(), p.data(), n);
        for (std::size_t i = 0; i < n; ++i) p[i] = -p[i];
    }

    // The update from (s, y), which also makes H+ g_next for the next direction.
    void update(const std::vector<double>& s, const std::vector<double>& y, double sy, double yy,
                double, const std::vector<double>& g_next) {
        if (fresh) {
            // Scale the identity to the curvature just measured before the first update.
            const double gamma = sy / yy;
            for (std::size_t i = 0; i < n; ++i) H[i * ld + i] = gamma;
            fresh = false;
        }
        symmetric_matvec(H, ld, y.data(), Hy.data(), n);
        const double rho = 1.0 / sy;
        const double yHy = dot(y.data(), Hy.data(), n);
        const double half_c = 0.5 * (rho * (1.0 + rho * yHy));
        for (std::size_t i = 0; i < n; ++i) w[i] = half_c * s[i] - rho * Hy[i];
        bfgs_update(H, ld, s.data(), w.data(), g_next.data(), Hg.data(), n);
        have_Hg = true;
    }

  private:
    std::size_t n, ld;
    std::vector<double> H_store, Hy, Hg, w;
    double* H = nullptr;
    bool fresh = true;     // H is the plain identity, before any update
    bool have_Hg = false;  // Hg = H g_next, made by the last update, not used yet
};

// L-BFGS's memory: the last m pairs (s, y) in a ring, with rho = 1 / s.y, and the initial
// scaling gamma = s.y / y.y of the newest pair.
class LbfgsMemory {
  public:
    static constexpr FirstSearch first = lbfgs_first;

    LbfgsMemory(std::size_t n, std::size_t m)
        : n(n), m(m), S(m * n), Y(m * n), rho(m), a(m), slot(m) {}

    void reset() {
        count = 0;
        gamma = 1.0;
        have_a_next = false;
    }

    bool informed() const { return count > 0; }

    void direction(const std::vector<double>& g, std::vector<double>& p) {
        // Two loops over the pairs, newest to oldest and back; p = -H g. Each update of p is
        // fused with the dot product that reads it next (the sum still runs from 0.0 in
        // ascending i over the updated entries), and the scaling by gamma and the final sign
        // with the update before them: the same operations on each entry, in fewer passes.
        double* q = p.data();
        if (count == 0) {
            for (std::size_t i = 0; i < n; ++i) q[i] = -(gamma * g[i]);
            return;
        }
        for (std::size_t k = 0; k < count; ++k) slot[k] = (newest + m - k) % m;
        // The frame asks for the direction at the gradient the last update was given.
        a[slot[0]] = have_a_next ? a_next : rho[slot[0]] * dot(&S[slot[0] * n], g.data(), n);
        have_a_next = false;
        const double* src = g.data();  // q before the first update is g itself
        double b = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            const double ak = a[slot[k]];
            const double* yk = &Y[slot[k] * n];
            double d = 0.0;
            if (k + 1 < count) {
                const double* next = &S[slot[k + 1] * n];
                for (std::size_t i = 0; i < n; ++i) {
                    q[i] = src[i] - ak * yk[i];
                    d += next[i] * q[i];
                }
                a[slot[k + 1]] = rho[slot[k + 1]] * d;
            } else {
                const double* next = &Y[slot[count - 1] * n];
                for (std::size_t i = 0; i < n; ++i) {
                    q[i] = gamma * (src[i] - ak * yk[i]);
                    d += next[i] * q[i];
                }
                b = rho[slot[count - 1]] * d;
            }
            src = q;
        }
        for (std::size_t k = count; k-- > 0;) {
            const double coef = a[slot[k]] - b;
            const double* sk = &S[slot[k] * n];
            if (k > 0) {
                const double* next = &Y[slot[k - 1] * n];
                double d = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    q[i] = q[i] + coef * sk[i];
                    d += next[i] * q[i];
                }
                b = rho[slot[k - 1]] * d;
            } else {
                for (std::size_t i = 0; i < n; ++i) q[i] = -(q[i] + coef * sk[i]);
            }
        }
    }

    void update(const std::vector<double>& s, const std::vector<double>& y, double sy, double yy,
                double sg, const std::vector<double>&) {
        newest = count == 0 ? 0 : (newest + 1) % m;
        std::copy(s.begin(), s.end(), S.begin() + newest * n);
        std::copy(y.begin(), y.end(), Y.begin() + newest * n);
        rho[newest] = 1.0 / sy;
        gamma = sy / yy;
        count = std::min(count + 1, m);
        // The first product of the next direction, rho s.g+, is known already.
        a_next = rho[newest] * sg;
        have_a_next = true;
    }

  private:
    std::size_t n, m;
    std::vector<double> S, Y, rho, a;
    std::vector<std::size_t> slot;
    std::size_t count = 0, newest = 0;
    double gamma = 1.0;
    double a_next = 0.0;  // rho s.g for the newest pair and the gradient the update was given
    bool have_a_next = false;
};

}  // namespace

MinimizeResult minimize_bfgs(const Problem& problem, std::vector<double> x0,
                             const MinimizeOptions& o) {
    check_bfgs_options(o);
    DenseInverseHessian memory(x0.size(), o.hess_inv0);
    return line_search_method(problem, std::move(x0), o, memory);
}

MinimizeResult minimize_lbfgs(const Problem& problem, std::vector<double> x0,
                              const MinimizeOptions& o) {
    check_lbfgs_options(o);
    LbfgsMemory memory(x0.size(), o.memory);
    return line_search_method(problem, std::move(x0), o, memory);
}

MinimizeResult minimize_trust_ncg(const Problem& problem, std::vector<double> x,
                                  const MinimizeOptions& o) {
    check_trust_ncg_options(o);
    const std::size_t n = x.size();
    Evaluator ev(problem, n, o);
    std::vector<double> g(n), xt(n), gt(n), H, hv_point(n), hv_grad(n);
    std::vector<double> z(n), pstep(n);
    CgWork cg(n);
    MinimizeResult res;
    double f = ev.value_grad(x.data(), g.data());
    auto result = [&](Status st, const char* message) {
        return finish(std::move(res), x, f, g, ev, st, message);
    };
    if (!std::isfinite(f) || !all_finite(g.data(), n)) return result(Status::not_finite, msg_start);

    bool hess_current = false;
    // Differences of the gradient: relative step sqrt(eps) with an exact gradient, cbrt(eps)
    // when the gradient is itself a difference quotient.
    const double hv_rel = ev.exact_gradient() ? std::sqrt(eps) : std::cbrt(eps);
    auto hessvec = [&](const std::vector<double>& v, std::vector<double>& out) {
        if (problem.hess) {
            if (!hess_current) {
                H.resize(n * n);
                problem.hess(x.data(), H.data());
                ++res.nhev;
                hess_current = true;
            }
            for (std::size_t i = 0; i < n; ++i) out[i] = dot(&H[i * n], v.data(), n);
            return;
        }
        if (norm_inf(v.data(), n) == 0.0) {
            std::fill(out.begin(), out.end(), 0.0);
            return;
        }
        // No component moves by more than the relative step of its own scale, so badly
        // scaled variables are differenced as finely as the others.
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(v[i]) / std::max(1.0, std::fabs(x[i])));
        const double h = hv_rel / worst;
        for (std::size_t i = 0; i < n; ++i) hv_point[i] = x[i] + h * v[i];
        ev.gradient_only(hv_point.data(), hv_grad.data());
        const double inv = 1.0 / h;
        for (std::size_t i = 0; i < n; ++i) out[i] = (hv_grad[i] - g[i]) * inv;
    };

    // The region is |D^-1 p| <= radius with D_i = max(1, |x_i|) over the run so far: a
    // variable of size 1e6 may move as far, relative to its size, as one of size 1.
    std::vector<double> D(n), sg(n), dv(n);
    for (std::size_t i = 0; i < n; ++i) D[i] = std::max(1.0, std::fabs(x[i]));
    auto scaled_hessvec = [&](const std::vector<double>& v, std::vector<double>& out) {
        for (std::size_t i = 0; i < n; ++i) dv[i] = D[i] * v[i];
        hessvec(dv, out);
        for (std::size_t i = 0; i < n; ++i) out[i] = D[i] * out[i];
    };

    double radius = o.initial_trust_radius;
    int flat = 0;
    // The negative-curvature direction found at the current point, if any, and whether the
    // probe has run there.
    bool probed = false;
    std::vector<double> neg(n);
    double neg_curv = 0.0;
    bool has_neg = false;
    const std::vector<double> b = probe_vector(n);

    for (;;) {
        double predicted;  // decrease of the model, -(g.p + p.B.p / 2)
        bool hit_boundary = false;
        const double gnorm = gradient_norm(o, g);
        if (gnorm <= o.gtol) {
            if (!probed) {
                probed = true;
                has_neg = negative_curvature(hessvec, b, cg, neg, neg_curv);
            }
            if (!has_neg) return result(Status::success, msg_success);
            if (res.nit >= o.maxiter) return result(Status::max_iterations, msg_maxiter);
            // Step to the boundary along the negative curvature, downhill.
            const double dn = norm2(neg.data(), n);
            const double sign = dot(g.data(), neg.data(), n) > 0.0 ? -1.0 : 1.0;
            const double tau = sign * radius / dn;
            for (std::size_t i = 0; i < n; ++i) pstep[i] = tau * neg[i];
            const double gp = dot(g.data(), pstep.data(), n);
            predicted = -(gp + 0.5 * (radius * radius) * neg_curv);
            // A decrease within rounding of f: second-order conditions hold as far as the
            // arithmetic can tell.
            if (predicted <= eps * std::fabs(f)) return result(Status::success, msg_success);
            hit_boundary = true;
        } else {
            if (res.nit >= o.maxiter) return result(Status::max_iterations, msg_maxiter);
            for (std::size_t i = 0; i < n; ++i) sg[i] = D[i] * g[i];
            predicted = -steihaug(scaled_hessvec, sg, radius, z, cg, hit_boundary);
            for (std::size_t i = 0; i < n; ++i) pstep[i] = D[i] * z[i];
        }

        // Try x + p.
        for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + pstep[i];
        double ft;
        const bool joint = ev.joint();
        if (joint)
            ft = ev.value_grad(xt.data(), gt.data());
        else
            ft = ev.value(xt.data());
        const double actual = f - ft;
        const double ratio = std::isfinite(ft) && predicted > 0.0 ? actual / predicted : -INFINITY;
        for (std::size_t i = 0; i < n; ++i) dv[i] = pstep[i] / D[i];
        const double pnorm = norm2(dv.data(), n);
        if (ratio < 0.25)
            radius = 0.25 * std::min(radius, pnorm);
        else if (ratio > 0.75 && (hit_boundary || pnorm >= 0.5 * radius))
            radius = std::min(2.0 * radius, o.max_trust_radius);
        ++res.nit;
        if (ratio > o.eta) {
            if (!joint) ev.gradient(xt.data(), ft, gt.data());
            flat = actual <= eps * std::fabs(f) ? flat + 1 : 0;
            std::swap(x, xt);
            std::swap(g, gt);
            f = ft;
            for (std::size_t i = 0; i < n; ++i) D[i] = std::max(D[i], std::fabs(x[i]));
            hess_current = false;
            probed = false;
            if (report(problem, res.nit, x, f, g)) return result(Status::callback, msg_callback);
            if (flat >= flat_limit && gradient_norm(o, g) > o.gtol)
                return result(Status::stalled, msg_flat);
        } else {
            if (report(problem, res.nit, x, f, g)) return result(Status::callback, msg_callback);
        }
        if (radius <= eps * std::sqrt(static_cast<double>(n))) {
            if (gradient_norm(o, g) <= o.gtol && !has_neg)
                return result(Status::success, msg_success);
            return result(Status::stalled, msg_radius);
        }
    }
}

}  // namespace Tavilon::optim
