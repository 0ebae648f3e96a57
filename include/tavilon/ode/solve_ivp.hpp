#pragma once

// One initial-value run from start to record: the method, the direction, the first step,
// the step control, the t_eval/dense/event bookkeeping (IvpRecorder), the status and the
// message. The caller brings only what it alone has: the right-hand side, the event
// functions (through the EventFn of the problem), a callable Jacobian and a progress hook.
// Nothing here knows where those come from.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavilon/ode/bdf.hpp"
#include "tavilon/ode/dop853.hpp"
#include "tavilon/ode/ivp.hpp"
#include "tavilon/ode/radau.hpp"
#include "tavilon/ode/rk23.hpp"
#include "tavilon/ode/stiff.hpp"
#include "tavilon/shared/format.hpp"
#include "tavilon/shared/function_ref.hpp"
#include "tavilon/shared/stepper.hpp"

namespace Tavilon::ode {

enum class Method { rk45, rk23, dop853, rk4, euler, radau, bdf };

// The name a message gives the method ("RK45", ..., "BDF").
const char* method_name(Method m);

// Where the Jacobian of an implicit method comes from.
enum class JacSource {
    differences,  // forward differences of f (grouped by sparsity or the band when given)
    callable,     // the JacFn handed to solve_ivp
    constant      // IvpProblem::jac_const, evaluated once
};

// J = df/dy at (t, y), n x n row-major, or the band packed (IvpProblem::jac_packed); f0 =
// f(t, y) or null.
using JacFn = FunctionRef<void(double t, const double* y, const double* f0, double* J)>;

// Everything a run needs to know, checked by the caller (finite, distinct ends; tolerances of
// n values each, finite and non-negative; t_eval sorted in the direction of integration).
struct IvpProblem {
    Method method = Method::rk45;
    double t0 = 0.0, t_end = 1.0;
    std::vector<double> y0;
    std::vector<double> rtol, atol;  // n values each
    double first_step = 0.0;         // 0: chosen automatically (adaptive methods only)
    double min_step = 0.0, max_step = INFINITY;
    std::size_t max_steps = 1000000;  // attempted steps, accepted and rejected
    double end_tol = 0.0;             // the run ends once t is this close to t_end
    bool has_t_eval = false;
    std::vector<double> t_eval;
    bool dense = false;
    std::vector<double> event_dir;  // per event, as IvpRecording's
    std::vector<double> event_max;
    EventFn event = nullptr;
    void* event_ctx = nullptr;
    // The implicit methods only.
    JacSource jac = JacSource::differences;
    std::vector<double> jac_const;       // n x n row-major, or packed as below
    // Whether the JacFn writes, and jac_const holds, only the band of jac_packed_kl
    // subdiagonals and jac_packed_ku superdiagonals, packed (see PackedBand), rather than n x n
    // values. Read into the run's own layout: entries outside its band are dropped, and those
    // of its band outside the packed one are 0.
    bool jac_packed = false;
    std::size_t jac_packed_kl = 0, jac_packed_ku = 0;
    // Where the Jacobian may be nonzero, by columns: the rows of column j (ascending) at
    // sparsity_rows[sparsity_start[j] .. sparsity_start[j + 1]]; empty: dense.
    std::vector<std::size_t> sparsity_start, sparsity_rows;
    std::vector<double> mass;            // n x n row-major, empty: the identity (Radau)
    long lband = -1, uband = -1;         // the Jacobian's band, -1: none

    // +1 forwards, -1 backwards.
    int direction() const { return t_end >= t0 ? 1 : -1; }
};

struct IvpResult {
    int status = 0;  // 0 the end reached, 1 a terminal event, -1 failed
    std::string message;
    IvpOutput record;
    int degree = 4;  // of the continuous extension in record.dense_q
    std::size_t nfev = 0, njev = 0, nlu = 0;
};

// The messages of the runs, every number through Tavilon::number.
std::string reached_message(bool stopped);
std::string max_steps_message(std::size_t max_steps, bool fixed, double t);
std::string stiff_message(const StiffResult& r, Method method, std::size_t max_steps,
                          double min_step);

namespace detail {

// Counts the calls of f for the record.
template <class F>
struct Counted {
    F& f;
    std::size_t calls = 0;
    void operator()(double t, const double* y, double* dydt) {
        ++calls;
        f(t, y, dydt);
    }
};

inline IvpRecording recording(const IvpProblem& p, int degree) {
    IvpRecording how;
    how.dir = p.direction();
    how.t_end = p.t_end;
    how.end_tol = p.end_tol;
    how.dense = p.dense;
    how.degree = degree;
    how.has_t_eval = p.has_t_eval;
    how.t_eval = p.t_eval;
    how.event_dir = p.event_dir;
    how.event_max = p.event_max;
    how.event = p.event;
    how.event_ctx = p.event_ctx;
    return how;
}

// The adaptive run with an embedded pair: DopriStepper (RK45), Rk23Stepper or Dop853Stepper.
template <class Stepper, class F, class Tick>
void run_explicit(F& f, const IvpProblem& p, Tick& tick, IvpResult& out) {
    const std::size_t n = p.y0.size();
    const int dir = p.direction();
    std::vector<double> y = p.y0;
    Stepper st(n);
    out.degree = Stepper::degree;
    StepControl c;
    c.error_exponent = 1.0 / (Stepper::error_order + 1);
    c.dt_min = p.min_step;
    c.dt_max = p.max_step;
    c.max_steps = p.max_steps;
    c.end_tol = p.end_tol;
    c.stop_on_stall = true;
    c.dt_init = p.first_step;
    if (c.dt_init == 0.0) {
        if (n == 0) {
            c.dt_init = std::fabs(p.t_end - p.t0);
        } else {
            std::vector<double> f0(n);
            f(p.t0, y.data(), f0.data());
            c.dt_init = initial_step(f, p.t0, y.data(), f0.data(), n, p.t_end, dir, p.max_step,
                                     Stepper::error_order, p.atol.data(), p.rtol.data(), 1);
            st.set_derivative(f0.data());
            if (!std::isfinite(c.dt_init)) {
                if (!p.has_t_eval) {
                    out.record.ts.push_back(p.t0);
                    out.record.ys.insert(out.record.ys.end(), y.begin(), y.end());
                }
                if (p.dense) out.record.dense_t.push_back(p.t0);
                out.record.t_events.assign(p.event_dir.size(), {});
                out.record.y_events.assign(p.event_dir.size(), {});
                out.status = -1;
                out.message = "The first step cannot be chosen at t=" + number(p.t0) +
                              ": `fun` returned values that are not finite there";
                return;
            }
        }
    }

    const IvpRecording how = recording(p, Stepper::degree);
    IvpRecorder recorder(how, out.record, n, p.t0, y.data());
    StiffnessTest stiff{Stepper::stability_limit};
    auto coefficients = [&](double* q) { st.dense(f, q); };
    auto observe = [&](const Stepper&, double t_old, double t_new, const double* y_old,
                       const double* y_new, double) {
        stiff.observe(st.stiffness());
        const bool go_on = recorder.accept(FunctionRef<void(double*)>(coefficients), t_old,
                                           t_new, y_old, y_new);
        tick(recorder.t_reached());
        return go_on;
    };
    double last_rejected = 0.0;
    auto reject = [&](double en) { last_rejected = en; };

    std::size_t attempts = 0;
    const Outcome o = drive_dopri(f, st, p.t0, p.t_end, dir, y.data(), p.atol.data(),
                                  p.rtol.data(), 1, c, observe, reject, attempts);
    const double t_reached = recorder.t_reached();
    if (o == Outcome::reached_end || o == Outcome::stopped) {
        out.status = o == Outcome::stopped ? 1 : 0;
        out.message = reached_message(o == Outcome::stopped);
    } else if (o == Outcome::max_steps) {
        out.status = -1;
        out.message = max_steps_message(p.max_steps, false, t_reached);
    } else {
        out.status = -1;
        out.message = "The step size became too small to advance t at t=" + number(t_reached);
        if (!(last_rejected <= 1.0) && std::isnan(last_rejected))
            out.message += "; the error estimate is not finite (does `fun` return inf or nan?)";
    }
    if (out.status == -1 && stiff.looks_stiff)
        out.message += ". The problem looks stiff: the steps were held at the stability limit of "
                       "this explicit method; an implicit method ('Radau' or 'BDF') takes far "
                       "fewer steps";
}

// RK4 and Euler: every step end is stored; no events, t_eval or dense output.
template <class F, class Tick>
void run_fixed(F& f, const IvpProblem& p, Tick& tick, IvpResult& out) {
    const std::size_t n = p.y0.size();
    std::vector<double> y = p.y0;
    FixedStepper st(p.method == Method::euler ? FixedStepper::Method::euler
                                              : FixedStepper::Method::rk4,
                    n);
    out.record.t_events.resize(p.event_dir.size());
    out.record.y_events.resize(p.event_dir.size());
    const std::size_t expected = expected_points(std::fabs(p.t_end - p.t0), p.first_step,
                                                 static_cast<double>(p.max_steps) + 2.0);
    if (expected > 0) {
        out.record.ts.reserve(expected);
        out.record.ys.reserve(expected * n);
    }
    out.record.ts.push_back(p.t0);
    out.record.ys.insert(out.record.ys.end(), y.begin(), y.end());
    double t_reached = p.t0;
    bool blew_up = false;
    auto observe = [&](double, double t_new, const double*, const double* y_new) {
        // A fixed step is never rejected: a state that is no longer finite ends the run
        // (x - x is 0.0 exactly for every finite x), and is not stored.
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) finite = finite && y_new[i] - y_new[i] == 0.0;
        if (!finite) {
            blew_up = true;
            return false;
        }
        out.record.ts.push_back(t_new);
        out.record.ys.insert(out.record.ys.end(), y_new, y_new + n);
        t_reached = t_new;
        tick(t_new);
        return true;
    };
    std::size_t steps = 0;
    const Outcome o = drive_fixed(f, st, p.t0, p.t_end, p.direction(), p.first_step, y,
                                  p.max_steps, p.end_tol, observe, steps);
    if (o == Outcome::reached_end) {
        out.message = reached_message(false);
    } else if (o == Outcome::max_steps) {
        out.status = -1;
        out.message = max_steps_message(p.max_steps, true, t_reached);
    } else if (blew_up) {
        out.status = -1;
        out.message = "The state is not finite after the step from t=" + number(t_reached) +
                      "; stopped there (does `fun` return inf or nan?)";
    } else {
        out.status = -1;
        out.message = "The step size is too small to advance t at t=" + number(t_reached);
    }
}

// Radau and BDF on the same recorder.
template <class F, class Tick>
void run_implicit(F& f, const IvpProblem& p, JacFn jac_fn, Tick& tick, IvpResult& out) {
    const std::size_t n = p.y0.size();
    const bool radau = p.method == Method::radau;
    StiffSettings s;
    s.t0 = p.t0;
    s.t_end = p.t_end;
    s.dir = p.direction();
    s.rtol = p.rtol.data();
    s.atol = p.atol.data();
    s.first_step = p.first_step;
    s.min_step = p.min_step;
    s.max_step = p.max_step;
    s.max_steps = p.max_steps;
    s.end_tol = p.end_tol;
    if (!p.mass.empty()) s.mass = p.mass.data();
    s.constant_jac = p.jac == JacSource::constant;
    s.lband = p.lband;
    s.uband = p.uband;
    out.degree = radau ? 3 : bdf::max_order;
    const IvpRecording how = recording(p, out.degree);
    std::vector<double> y = p.y0;
    IvpRecorder recorder(how, out.record, n, p.t0, y.data());
    auto observe = [&](double t_old, double t_new, const double* y_old, const double* y_new,
                       const double* q) {
        const bool go_on = recorder.accept(q, t_old, t_new, y_old, y_new);
        tick(recorder.t_reached());
        return go_on;
    };
    StiffCounts cnt;
    auto go = [&](auto& jac) {
        StiffResult r;
        if (radau)
            r = drive_radau(f, jac, n, s, y.data(), observe, cnt);
        else
            r = drive_bdf(f, jac, n, s, y.data(), observe, cnt);
        if (r.outcome == StiffOutcome::stopped || r.outcome == StiffOutcome::reached_end)
            r.t = recorder.t_reached();
        return r;
    };
    // The layout the driver holds its Jacobian in (Radau takes a band only without a mass).
    const JacLayout layout =
        radau && s.mass ? jac_layout(n, -1, -1) : jac_layout(n, s.lband, s.uband);
    const PackedBand packed{n, p.jac_packed_kl, p.jac_packed_ku};
    StiffResult r;
    if (p.jac == JacSource::callable && p.jac_packed) {
        // Band-sized whatever the layout: no n x n values unless the run is dense anyway.
        std::vector<double> band(packed.size());
        auto unpacked = [&](double t, const double* yy, const double* f0, double* J) {
            jac_fn(t, yy, f0, band.data());
            unpack_band(packed, band.data(), layout, J);
        };
        r = go(unpacked);
    } else if (p.jac == JacSource::callable) {
        if (!layout.banded) {
            r = go(jac_fn);
        } else {
            // A callable writes n x n values: its band is kept.
            std::vector<double> dense(n * n);
            auto banded = [&](double t, const double* yy, const double* f0, double* J) {
                jac_fn(t, yy, f0, dense.data());
                pack_band(layout, dense.data(), J);
            };
            r = go(banded);
        }
    } else if (p.jac == JacSource::constant) {
        auto constant = [&p, &layout, &packed](double, const double*, const double*,
                                               double* J) {
            if (p.jac_packed)
                unpack_band(packed, p.jac_const.data(), layout, J);
            else if (layout.banded)
                pack_band(layout, p.jac_const.data(), J);
            else
                std::copy(p.jac_const.begin(), p.jac_const.end(), J);
        };
        r = go(constant);
    } else {
        FdJacobian<F> jac(f, n, p.atol.data());
        if (!p.sparsity_start.empty())
            jac.set_pattern(p.sparsity_start.data(), p.sparsity_rows.data());
        else if (p.lband >= 0 && p.uband >= 0)
            jac.set_band_pattern(static_cast<std::size_t>(p.lband),
                                 static_cast<std::size_t>(p.uband));
        jac.set_layout(layout);
        r = go(jac);
    }
    out.njev = cnt.njev;
    out.nlu = cnt.nlu;
    out.status = r.outcome == StiffOutcome::stopped       ? 1
                 : r.outcome == StiffOutcome::reached_end ? 0
                                                          : -1;
    out.message = stiff_message(r, p.method, p.max_steps, p.min_step);
}

}  // namespace detail

// Runs p with the right-hand side f (see stepper.hpp), jac for JacSource::callable, and
// tick(t) after every accepted step with the time the record has reached. Whatever f, jac,
// the event functions or tick throw passes through unchanged.
template <class F, class Tick>
IvpResult solve_ivp(F& f, const IvpProblem& p, JacFn jac, Tick& tick) {
    IvpResult out;
    detail::Counted<F> counted{f};
    switch (p.method) {
        case Method::radau:
        case Method::bdf:
            detail::run_implicit(counted, p, jac, tick, out);
            break;
        case Method::rk4:
        case Method::euler:
            detail::run_fixed(counted, p, tick, out);
            break;
        case Method::rk23:
            detail::run_explicit<Rk23Stepper>(counted, p, tick, out);
            break;
        case Method::dop853:
            detail::run_explicit<Dop853Stepper>(counted, p, tick, out);
            break;
        default:
            detail::run_explicit<DopriStepper>(counted, p, tick, out);
            break;
    }
    out.nfev = counted.calls;
    return out;
}

}  // namespace Tavilon::ode
