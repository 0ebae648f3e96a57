#include "tavilon/ode/ivp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "../shared/brent.hpp"

namespace Tavilon::ode {

IvpRecorder::IvpRecorder(const IvpRecording& how, IvpOutput& out, std::size_t n, double t0,
                         const double* y0)
    : how_(how),
      out_(out),
      n_(n),
      t_reached_(t0),
      g_old_(how.event_dir.size()),
      g_new_(how.event_dir.size()),
      counts_(how.event_dir.size(), 0.0),
      q_(static_cast<std::size_t>(how.degree) * n),
      tmp_(n),
      last_root_(how.event_dir.size(), std::numeric_limits<double>::quiet_NaN()) {
    const std::size_t events = how.event_dir.size();
    out.t_events.assign(events, {});
    out.y_events.assign(events, {});
    if (how.dense) out.dense_t.push_back(t0);
    for (std::size_t e = 0; e < events; ++e) g_old_[e] = how.event(how.event_ctx, e, t0, y0);
    if (how.has_t_eval) {
        // Requested times at t0 itself are the initial state.
        while (t_eval_i_ < how.t_eval.size() && how.t_eval[t_eval_i_] == t0) {
            out.ts.push_back(t0);
            out.ys.insert(out.ys.end(), y0, y0 + n);
            ++t_eval_i_;
        }
    } else {
        out.ts.push_back(t0);
        out.ys.insert(out.ys.end(), y0, y0 + n);
    }
}

// A root of g in [a, b] from g(a) = ga and g(b) = gb of opposite signs: Brent's steps to
// a tolerance of 4 eps (absolute and relative), at most 200 further calls of g.
double brent_root(double (*g)(double, void*), void* ctx, double a, double b, double ga, double gb) {
    constexpr double tol = 4.0 * std::numeric_limits<double>::epsilon();
    if (ga == 0.0) return a;
    if (gb == 0.0) return b;
    if (std::signbit(ga) == std::signbit(gb))
        throw std::invalid_argument("brent_root: g(a) and g(b) must have opposite signs");
    auto along = [&](double t) { return g(t, ctx); };
    return kernels::brent_steps(along, a, b, ga, gb, tol, tol, 200, false).x;
}

namespace {

// An event function along the continuous extension of one step, for brent_root.
struct AlongStep {
    const IvpRecording* how;
    int degree;
    std::size_t e, n;
    const double* y_old;
    const double* q;
    double t_old, span;
    double* y;
};

double along_step(double t, void* v) {
    auto* a = static_cast<AlongStep*>(v);
    dense_eval(a->n, a->degree, a->y_old, a->q, (t - a->t_old) / a->span, a->y);
    return a->how->event(a->how->event_ctx, a->e, t, a->y);
}

}  // namespace

bool IvpRecorder::accept(const DopriStepper& st, double t_old, double t_new, const double* y_old,
                         const double* y_new) {
    auto coefficients = [&st](double* q) { dense_coefficients(st, q); };
    return accept(FunctionRef<void(double*)>(coefficients), t_old, t_new, y_old, y_new);
}

bool IvpRecorder::accept(const double* q, double t_old, double t_new, const double* y_old,
                         const double* y_new) {
    const std::size_t size = q_.size();
    auto copy = [q, size](double* dst) { std::copy(q, q + size, dst); };
    return accept(FunctionRef<void(double*)>(copy), t_old, t_new, y_old, y_new);
}

bool IvpRecorder::accept(FunctionRef<void(double*)> coefficients, double t_old, double t_new,
                         const double* y_old, const double* y_new) {
    const std::size_t n = n_;
    const int d = how_.degree;
    const double span = t_new - t_old;
    bool have_q = false;
    // The continuous extension is built only when something needs it.
    auto coeffs = [&] {
        if (!have_q) coefficients(q_.data());
        have_q = true;
    };
    double t_stop = t_new;
    bool terminate = false;
    const std::size_t events = how_.event_dir.size();
    if (events > 0) {
        std::vector<std::size_t> active;
        for (std::size_t e = 0; e < events; ++e) {
            g_new_[e] = how_.event(how_.event_ctx, e, t_new, y_new);
            const bool up = g_old_[e] <= 0 && g_new_[e] >= 0;
            const bool down = g_old_[e] >= 0 && g_new_[e] <= 0;
            const double d = how_.event_dir[e];
            // A zero on the boundary of two steps was reported by the first of them.
            if (g_old_[e] == 0.0 && last_root_[e] == t_old) continue;
            if ((up && d > 0) || (down && d < 0) || ((up || down) && d == 0)) active.push_back(e);
        }
        if (!active.empty()) {
            coeffs();
            std::vector<double> roots;
            for (std::size_t e : active) {
                counts_[e] += 1.0;
                AlongStep a{&how_, d, e, n, y_old, q_.data(), t_old, span, tmp_.data()};
                roots.push_back(brent_root(along_step, &a, t_old, t_new, g_old_[e], g_new_[e]));
            }
            // Roots are reported in event order unless the run ends here; then in the
            // direction of integration, up to the first event that ends it.
            std::vector<std::size_t> order(active.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            auto ends_run = [&](std::size_t i) {
                return counts_[active[i]] >= how_.event_max[active[i]];
            };
            if (std::any_of(order.begin(), order.end(), ends_run)) {
                std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return how_.dir > 0 ? roots[a] < roots[b] : roots[a] > roots[b];
                });
                std::size_t keep = 0;
                while (!ends_run(order[keep])) ++keep;
                order.resize(keep + 1);
                terminate = true;
                t_stop = roots[order.back()];
            }
            for (std::size_t i : order) {
                const std::size_t e = active[i];
                out_.t_events[e].push_back(roots[i]);
                last_root_[e] = roots[i];
                dense_eval(n, d, y_old, q_.data(), (roots[i] - t_old) / span, tmp_.data());
                out_.y_events[e].insert(out_.y_events[e].end(), tmp_.begin(), tmp_.end());
            }
        }
        g_old_.swap(g_new_);
    }
    if (how_.has_t_eval) {
        const std::vector<double>& te = how_.t_eval;
        // The last step may end a rounding short of t_end: the times up to t_end are its.
        const bool last = !terminate && (how_.dir > 0 ? !(t_new < how_.t_end - how_.end_tol)
                                                      : !(t_new > how_.t_end + how_.end_tol));
        const double bound = last ? how_.t_end : t_stop;
        while (t_eval_i_ < te.size() &&
               (how_.dir > 0 ? te[t_eval_i_] <= bound : te[t_eval_i_] >= bound)) {
            coeffs();
            dense_eval(n, d, y_old, q_.data(), (te[t_eval_i_] - t_old) / span, tmp_.data());
            out_.ts.push_back(te[t_eval_i_]);
            out_.ys.insert(out_.ys.end(), tmp_.begin(), tmp_.end());
            ++t_eval_i_;
        }
    } else if (terminate) {
        dense_eval(n, d, y_old, q_.data(), (t_stop - t_old) / span, tmp_.data());
        out_.ts.push_back(t_stop);
        out_.ys.insert(out_.ys.end(), tmp_.begin(), tmp_.end());
    } else {
        out_.ts.push_back(t_new);
        out_.ys.insert(out_.ys.end(), y_new, y_new + n);
    }
    if (how_.dense) {
        coeffs();
        out_.dense_t.push_back(t_stop);
        out_.dense_h.push_back(span);
        out_.dense_y.insert(out_.dense_y.end(), y_old, y_old + n);
        out_.dense_q.insert(out_.dense_q.end(), q_.begin(), q_.end());
    }
    t_reached_ = t_stop;
    return !terminate;
}

}  // namespace Tavilon::ode
