// The loop behind tavilon.solve_ivp: the library's steppers and controllers driven with a
// Python or a compiled right-hand side, the accepted points stored contiguously, dense
// output, t_eval and events built from the stages already computed.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "native.hpp"
#include "stiff.hpp"
#include "tavilon/shared/format.hpp"
#include "tavilon/shared/function_ref.hpp"
#include "tavilon/ode/ivp.hpp"
#include "tavilon/ode/dop853.hpp"
#include "tavilon/ode/rk23.hpp"
#include "tavilon/shared/stepper.hpp"
#include "tavilon/vector.hpp"

using Tavilon::number;
using Tavilon::ode::Dop853Stepper;
using Tavilon::ode::DopriStepper;
using Tavilon::ode::FixedStepper;
using Tavilon::ode::NativeRhs;
using Tavilon::ode::Outcome;
using Tavilon::ode::Rk23Stepper;
using Tavilon::ode::StepControl;

namespace {

py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// Reads a user function's result into out[0..n): a list or tuple of floats (read item by
// item, ints and NumPy scalars accepted), a 1-D ndarray (float64 read in place, any other
// dtype converted), a _Tavilon.Vector, or anything numpy.asarray makes a 1-D float array
// of. who names the function in the errors.
void read_result(PyObject* r, double* out, std::size_t n, const char* who) {
    auto wrong_length = [&](const std::string& what, std::size_t m) {
        throw py::value_error(std::string(who) + " must return a 1-D sequence of length " +
                              std::to_string(n) + " (the length of y0); it returned " + what +
                              " of length " + std::to_string(m));
    };
    if (PyList_CheckExact(r) || PyTuple_CheckExact(r)) {
        const char* kind = PyList_CheckExact(r) ? "list" : "tuple";
        read_items(
            r, out, n,
            [&](PyObject* item, std::size_t i) {
                if (!PyFloat_Check(item) && !PyComplex_CheckExact(item) && is_complex(item))
                    throw py::type_error(complex_result(who, item));
                const double v = PyFloat_AsDouble(item);
                if (v == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                    PyErr_Clear();
                    throw py::type_error(std::string(who) +
                                         " must return a sequence of floats; item " +
                                         std::to_string(i) + " of the " + kind +
                                         " it returned is " + type_name(item));
                }
                return v;
            },
            [&](std::size_t m) { wrong_length(std::string("a ") + kind, m); });
        return;
    }
    // A one-state fun may return its derivative as a bare number, as SciPy allows.
    if (n == 1 && PyFloat_CheckExact(r)) {
        out[0] = PyFloat_AS_DOUBLE(r);
        return;
    }
    auto& api = py::detail::npy_api::get();
    if (api.PyArray_Check_(r)) {
        auto* a = py::detail::array_proxy(r);
        if (a->nd != 1 && !(a->nd == 0 && n == 1)) {
            std::string shape = "(";
            for (int d = 0; d < a->nd; ++d)
                shape += (d ? ", " : "") + std::to_string(a->dimensions[d]);
            throw py::value_error(
                std::string(who) + " must return a 1-D sequence of length " + std::to_string(n) +
                " (the length of y0); it returned an array of shape " + shape + ")");
        }
        const std::size_t m = a->nd == 0 ? 1 : static_cast<std::size_t>(a->dimensions[0]);
        if (m != n) wrong_length("an array", m);
        auto* d = py::detail::array_descriptor_proxy(a->descr);
        if (a->nd == 1 && d->type_num == py::detail::npy_api::NPY_DOUBLE_ && d->byteorder != '>') {
            const char* p = a->data;
            const Py_intptr_t stride = a->strides[0];
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(out + i, p + static_cast<Py_intptr_t>(i) * stride, sizeof(double));
            return;
        }
        if (is_complex(r)) throw py::type_error(complex_result(who, r));
    } else if (const auto* ti = py::detail::get_type_info(typeid(Tavilon::Vector))) {
        if (PyObject_TypeCheck(r, ti->type)) {
            const auto& v = py::handle(r).cast<const Tavilon::Vector&>();
            if (v.size() != n) wrong_length("a Vector", v.size());
            std::copy(v.data().begin(), v.data().end(), out);
            return;
        }
    }
    // Anything else as numpy.asarray(r, float64) reads it, as SciPy does.
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (a && a.ndim() == 0 && n == 1) {
        out[0] = *a.data();
        return;
    }
    if (!a || a.ndim() != 1)
        throw py::type_error(
            std::string(who) + " must return a 1-D sequence of " + std::to_string(n) +
            " floats (list, tuple, ndarray or Vector); it returned " + type_name(r));
    const std::size_t m = static_cast<std::size_t>(a.shape(0));
    if (m != n) wrong_length(std::string("a ") + type_name(r), m);
    if (n > 0) std::memcpy(out, a.data(), n * sizeof(double));
}

// A Python right-hand side: fun(t, y, *args) with t a float and y a fresh float64 array
// (refilled when nobody kept the last one: see ArgumentArray).
struct PythonRhs {
    PyObject* fun;
    std::vector<PyObject*> argv;  // slots for t and y, then the extra arguments
    std::size_t n;
    std::size_t calls = 0;
    ArgumentArray y_arg;

    PythonRhs(py::handle f, py::tuple args, std::size_t n_) : fun(f.ptr()), n(n_), y_arg(n_) {
        argv.resize(2 + args.size());
        for (std::size_t i = 0; i < args.size(); ++i) argv[2 + i] = args[i].ptr();
    }

    void operator()(double t, const double* y, double* dydt) {
        ++calls;
        py::object yy = y_arg.fill(y);
        py::object tt = steal(PyFloat_FromDouble(t));
        argv[0] = tt.ptr();
        argv[1] = yy.ptr();
        py::object r = steal(PyObject_Vectorcall(fun, argv.data(), argv.size(), nullptr));
        read_result(r.ptr(), dydt, n, "`fun`");
        r = py::object();
        y_arg.give_back(std::move(yy));
    }
};

// A compiled right-hand side, called with no Python in between. When the run has no
// Python callbacks besides it, the interpreter lock is released for the whole run and
// taken back every few thousand calls to look for Ctrl-C (and to let other threads in).
struct CompiledRhs {
    NativeRhs fn;
    void* user_data;
    std::int64_t n;
    Unlocked* unlocked = nullptr;  // the released lock, while the run holds none
    std::size_t calls = 0;

    void operator()(double t, const double* y, double* dydt) {
        ++calls;
        fn(t, y, dydt, n, user_data);
        if ((calls & 4095) == 0) {
            auto check = [] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            };
            if (unlocked != nullptr)
                unlocked->locked(check);
            else
                check();
        }
    }
};

// Everything the Python layer normalised, in one place.
struct Problem {
    std::string method;
    double t0, t_end;
    int dir;
    std::vector<double> y0;
    std::vector<double> rtol, atol;  // n values each
    double first_step;               // 0: choose automatically
    double min_step, max_step;
    std::size_t max_steps;
    double end_tol;
    bool has_t_eval = false;
    std::vector<double> t_eval;
    bool dense = false;
    std::vector<py::object> events;
    std::vector<double> event_dir;
    std::vector<double> event_max;  // occurrences before a stop; inf for none
    py::tuple args;
    py::object progress;  // a callable of t, or None
};

// The record the Python layer turns into an OdeResult.
struct Output {
    Tavilon::ode::IvpOutput rec;
    int status = 0;
    std::string message;
    py::ssize_t degree = 4;  // of the continuous extension
};

// A float from an event function.
double event_value(py::handle g, std::size_t index, double t, const double* y, std::size_t n,
                   const py::tuple& args) {
    std::vector<PyObject*> argv(2 + args.size());
    py::object tt = steal(PyFloat_FromDouble(t));
    py::object yy = new_float_array(y, n);
    argv[0] = tt.ptr();
    argv[1] = yy.ptr();
    for (std::size_t i = 0; i < args.size(); ++i) argv[2 + i] = args[i].ptr();
    py::object r = steal(PyObject_Vectorcall(g.ptr(), argv.data(), argv.size(), nullptr));
    if (PyFloat_CheckExact(r.ptr())) return PyFloat_AS_DOUBLE(r.ptr());
    if (!PyFloat_Check(r.ptr()) && !PyComplex_CheckExact(r.ptr()) && is_complex(r.ptr()))
        throw py::type_error(complex_result(("`events[" + std::to_string(index) + "]`").c_str(), r.ptr()));
    const double v = PyFloat_AsDouble(r.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        // Only "not a number" becomes our message; the function's own errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("`events[" + std::to_string(index) +
                             "]` must return a float; it returned " + type_name(r.ptr()));
    }
    return v;
}

double python_event(void* ctx, std::size_t e, double t, const double* y) {
    auto* p = static_cast<Problem*>(ctx);
    return event_value(p->events[e], e, t, y, p->y0.size(), p->args);
}

// Periodic work on the Python side: the progress bar, a few times a second at most.
struct Ticker {
    py::handle progress;  // borrowed: no reference counting while the lock may be released
    std::size_t count = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void tick(double t) {
        if (progress.is_none() || (++count & 63) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(200)) return;
        last = now;
        progress(t);
    }
};

const char* outcome_message(Outcome o) {
    switch (o) {
        case Outcome::reached_end:
            return "The solver successfully reached the end of the integration interval.";
        case Outcome::stopped:
            return "A termination event occurred.";
        default:
            return "";
    }
}

// The adaptive run with an embedded pair: DopriStepper (RK45), Rk23Stepper or Dop853Stepper.
template <class Stepper, class F>
void run_dopri(F& f, Problem& p, Output& out) {
    const std::size_t n = p.y0.size();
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
            c.dt_init =
                Tavilon::ode::initial_step(f, p.t0, y.data(), f0.data(), n, p.t_end, p.dir,
                                           p.max_step, Stepper::error_order, p.atol.data(),
                                           p.rtol.data(), 1);
            st.set_derivative(f0.data());
            if (!std::isfinite(c.dt_init)) {
                if (!p.has_t_eval) {
                    out.rec.ts.push_back(p.t0);
                    out.rec.ys.insert(out.rec.ys.end(), y.begin(), y.end());
                }
                if (p.dense) out.rec.dense_t.push_back(p.t0);
                out.rec.t_events.assign(p.events.size(), {});
                out.rec.y_events.assign(p.events.size(), {});
                out.status = -1;
                out.message = "The first step cannot be chosen at t=" + number(p.t0) +
                              ": `fun` returned values that are not finite there";
                return;
            }
        }
    }

    Tavilon::ode::IvpRecording how;
    how.dir = p.dir;
    how.t_end = p.t_end;
    how.end_tol = p.end_tol;
    how.dense = p.dense;
    how.degree = Stepper::degree;
    how.has_t_eval = p.has_t_eval;
    how.t_eval = p.t_eval;
    how.event_dir = p.event_dir;
    how.event_max = p.event_max;
    how.event = &python_event;
    how.event_ctx = &p;
    Tavilon::ode::IvpRecorder recorder(how, out.rec, n, p.t0, y.data());
    Ticker ticker{p.progress};
    Tavilon::ode::StiffnessTest stiff{Stepper::stability_limit};
    auto coefficients = [&](double* q) { st.dense(f, q); };
    auto observe = [&](const Stepper&, double t_old, double t_new, const double* y_old,
                       const double* y_new, double) {
        stiff.observe(st.stiffness());
        const bool go_on = recorder.accept(Tavilon::FunctionRef<void(double*)>(coefficients),
                                           t_old, t_new, y_old, y_new);
        ticker.tick(recorder.t_reached());
        return go_on;
    };
    double last_rejected = 0.0;
    auto reject = [&](double en) { last_rejected = en; };

    std::size_t attempts = 0;
    const Outcome o =
        Tavilon::ode::drive_dopri(f, st, p.t0, p.t_end, p.dir, y.data(), p.atol.data(),
                                  p.rtol.data(), 1, c, observe, reject, attempts);
    const double t_reached = recorder.t_reached();
    if (o == Outcome::reached_end || o == Outcome::stopped) {
        out.status = o == Outcome::stopped ? 1 : 0;
        out.message = outcome_message(o);
    } else if (o == Outcome::max_steps) {
        out.status = -1;
        out.message = "max_steps (" + std::to_string(p.max_steps) +
                      " attempted steps) reached before the end of the interval; stopped at t=" +
                      number(t_reached);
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

template <class F>
void run_fixed(F& f, Problem& p, Output& out) {
    const std::size_t n = p.y0.size();
    std::vector<double> y = p.y0;
    FixedStepper st(p.method == "Euler" ? FixedStepper::Method::euler : FixedStepper::Method::rk4,
                    n);
    // The number of points is known up to rounding: reserving it keeps the growth of the
    // record from doubling the memory peak (capped, so an odd input never over-allocates).
    const double expected = std::ceil(std::fabs(p.t_end - p.t0) / p.first_step) + 2.0;
    if (expected < 1e8 && expected < static_cast<double>(p.max_steps) + 2.0) {
        out.rec.ts.reserve(static_cast<std::size_t>(expected));
        out.rec.ys.reserve(static_cast<std::size_t>(expected) * n);
    }
    out.rec.ts.push_back(p.t0);
    out.rec.ys.insert(out.rec.ys.end(), y.begin(), y.end());
    Ticker ticker{p.progress};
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
        out.rec.ts.push_back(t_new);
        out.rec.ys.insert(out.rec.ys.end(), y_new, y_new + n);
        t_reached = t_new;
        ticker.tick(t_new);
        return true;
    };
    std::size_t steps = 0;
    const Outcome o = Tavilon::ode::drive_fixed(f, st, p.t0, p.t_end, p.dir, p.first_step, y,
                                                p.max_steps, p.end_tol, observe, steps);
    if (o == Outcome::reached_end) {
        out.message = outcome_message(o);
    } else if (o == Outcome::max_steps) {
        out.status = -1;
        out.message =
            "max_steps (" + std::to_string(p.max_steps) +
            " steps) reached before the end of the interval; stopped at t=" + number(t_reached);
    } else if (blew_up) {
        out.status = -1;
        out.message = "The state is not finite after the step from t=" + number(t_reached) +
                      "; stopped there (does `fun` return inf or nan?)";
    } else {
        out.status = -1;
        out.message = "The step size is too small to advance t at t=" + number(t_reached);
    }
}

// Radau and BDF on the same recorder (see stiff.hpp).
template <class F>
void run_implicit(F& f, Problem& p, StiffInputs& si, Output& out,
                  Tavilon::ode::StiffCounts& cnt) {
    Tavilon::ode::StiffSettings s;
    s.t0 = p.t0;
    s.t_end = p.t_end;
    s.dir = p.dir;
    s.rtol = p.rtol.data();
    s.atol = p.atol.data();
    s.first_step = p.first_step;
    s.min_step = p.min_step;
    s.max_step = p.max_step;
    s.max_steps = p.max_steps;
    s.end_tol = p.end_tol;
    Tavilon::ode::IvpRecording how;
    how.dir = p.dir;
    how.t_end = p.t_end;
    how.end_tol = p.end_tol;
    how.dense = p.dense;
    how.has_t_eval = p.has_t_eval;
    how.t_eval = p.t_eval;
    how.event_dir = p.event_dir;
    how.event_max = p.event_max;
    how.event = &python_event;
    how.event_ctx = &p;
    Ticker ticker{p.progress};
    auto tick = [&](double t) { ticker.tick(t); };
    std::vector<double> y = p.y0;
    const auto r = run_stiff(f, p.method, y, s, how, out.rec, si, cnt, tick);
    using Tavilon::ode::StiffOutcome;
    out.status = r.outcome == StiffOutcome::stopped       ? 1
                 : r.outcome == StiffOutcome::reached_end ? 0
                                                          : -1;
    out.message = stiff_message(r, p.method, p.max_steps, p.min_step);
}

template <class T>
std::vector<T> to_vector(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// A NumPy array that owns the vector's storage: no copy, and the capacity trimmed first so
// the array holds no more than its data.
py::array as_array(std::vector<double>&& v, std::vector<py::ssize_t> shape) {
    // Trimming copies, so a record that is nearly full (a reserved one) is left as it is.
    if (v.capacity() - v.size() > v.size() / 8) v.shrink_to_fit();
    auto* owner = new std::vector<double>(std::move(v));
    py::capsule free_when_done(owner, [](void* o) { delete static_cast<std::vector<double>*>(o); });
    return py::array_t<double>(shape, owner->data(), free_when_done);
}

py::dict solve(py::object fun, py::object native, py::dict opts) {
    Problem p;
    p.method = opts["method"].cast<std::string>();
    p.t0 = opts["t0"].cast<double>();
    p.t_end = opts["t_end"].cast<double>();
    p.dir = p.t_end >= p.t0 ? 1 : -1;
    p.y0 = to_vector<double>(
        opts["y0"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    p.rtol = to_vector<double>(
        opts["rtol"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    p.atol = to_vector<double>(
        opts["atol"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    p.first_step = opts["first_step"].cast<double>();
    p.min_step = opts["min_step"].cast<double>();
    p.max_step = opts["max_step"].cast<double>();
    p.max_steps = opts["max_steps"].cast<std::size_t>();
    p.end_tol = opts["end_tol"].cast<double>();
    if (!opts["t_eval"].is_none()) {
        p.has_t_eval = true;
        p.t_eval = to_vector<double>(
            opts["t_eval"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    }
    p.dense = opts["dense_output"].cast<bool>();
    for (auto e : opts["events"].cast<py::list>())
        p.events.push_back(py::reinterpret_borrow<py::object>(e));
    p.event_dir = to_vector<double>(
        opts["event_direction"]
            .cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    p.event_max = to_vector<double>(
        opts["event_max"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    p.args = opts["args"].cast<py::tuple>();
    p.progress = opts["progress"];
    const std::size_t n = p.y0.size();

    Output out;
    out.rec.t_events.resize(p.events.size());
    out.rec.y_events.resize(p.events.size());
    std::size_t calls = 0;
    const bool implicit = p.method == "Radau" || p.method == "BDF";
    const bool fixed = p.method == "RK4" || p.method == "Euler";
    StiffInputs si;
    if (implicit) si = read_stiff_inputs(opts, n);
    Tavilon::ode::StiffCounts counts;
    // One instantiation of the run per method family and kind of fun.
    auto run = [&](auto& f) {
        if (implicit) {
            run_implicit(f, p, si, out, counts);
            out.degree = p.method == "Radau" ? 3 : Tavilon::ode::bdf::max_order;
        } else if (fixed) {
            run_fixed(f, p, out);
        } else if (p.method == "RK23") {
            run_dopri<Rk23Stepper>(f, p, out);
        } else if (p.method == "DOP853") {
            run_dopri<Dop853Stepper>(f, p, out);
        } else {
            run_dopri<DopriStepper>(f, p, out);
        }
    };
    if (native.is_none()) {
        PythonRhs f(fun, p.args, n);
        run(f);
        calls = f.calls;
    } else {
        auto pair = native.cast<std::pair<std::uintptr_t, std::uintptr_t>>();
        CompiledRhs f{reinterpret_cast<NativeRhs>(pair.first), reinterpret_cast<void*>(pair.second),
                      static_cast<std::int64_t>(n)};
        if (p.events.empty() && p.progress.is_none() && si.kind != StiffInputs::Jac::python) {
            // Nothing below touches a Python object until the lock is taken back.
            Unlocked free;
            f.unlocked = &free;
            run(f);
        } else {
            run(f);
        }
        calls = f.calls;
    }

    py::dict r;
    const auto m = static_cast<py::ssize_t>(out.rec.ts.size());
    r["t"] = as_array(std::move(out.rec.ts), {m});
    r["y"] = as_array(std::move(out.rec.ys), {m, static_cast<py::ssize_t>(n)});
    r["nfev"] = calls;
    r["njev"] = counts.njev;
    r["nlu"] = counts.nlu;
    r["status"] = out.status;
    r["message"] = out.message;
    if (p.dense) {
        const auto steps = static_cast<py::ssize_t>(out.rec.dense_h.size());
        r["dense_t"] = as_array(std::move(out.rec.dense_t), {steps + 1});
        r["dense_h"] = as_array(std::move(out.rec.dense_h), {steps});
        r["dense_y"] = as_array(std::move(out.rec.dense_y), {steps, static_cast<py::ssize_t>(n)});
        r["dense_q"] =
            as_array(std::move(out.rec.dense_q), {steps, out.degree, static_cast<py::ssize_t>(n)});
    }
    py::list te, ye;
    for (std::size_t e = 0; e < p.events.size(); ++e) {
        const auto k = static_cast<py::ssize_t>(out.rec.t_events[e].size());
        te.append(as_array(std::move(out.rec.t_events[e]), {k}));
        ye.append(as_array(std::move(out.rec.y_events[e]), {k, static_cast<py::ssize_t>(n)}));
    }
    r["t_events"] = te;
    r["y_events"] = ye;
    return r;
}

// sol(t) for every t: the step whose interval holds t (the first or last step beyond the
// ends), evaluated by its polynomial (of the degree qs holds per step). Returns (len(t), n).
py::array dense_at(py::array_t<double, py::array::c_style | py::array::forcecast> ts,
                   py::array_t<double, py::array::c_style | py::array::forcecast> hs,
                   py::array_t<double, py::array::c_style | py::array::forcecast> ys,
                   py::array_t<double, py::array::c_style | py::array::forcecast> qs,
                   py::array_t<double, py::array::c_style | py::array::forcecast> t) {
    if (ts.size() < 2 || hs.size() + 1 != ts.size() || ys.ndim() != 2 || ys.shape(0) != hs.size() ||
        qs.ndim() != 3 || qs.shape(0) != ys.shape(0) || qs.shape(2) != ys.shape(1) ||
        qs.shape(1) < 1 || qs.shape(1) > 8)
        throw py::value_error("dense output of no steps, or of inconsistent arrays");
    const int degree = static_cast<int>(qs.shape(1));
    const std::size_t steps = static_cast<std::size_t>(ts.size()) - 1;
    const std::size_t n = static_cast<std::size_t>(ys.shape(1));
    const std::size_t k = static_cast<std::size_t>(t.size());
    std::vector<double> out(k * n);
    const double* b = ts.data();
    const bool ascending = steps == 0 || b[steps] >= b[0];
    for (std::size_t j = 0; j < k; ++j) {
        const double tj = t.data()[j];
        // The first step end at or beyond tj, in the direction of integration.
        std::size_t i;
        if (ascending)
            i = static_cast<std::size_t>(std::lower_bound(b, b + steps + 1, tj) - b);
        else
            i = static_cast<std::size_t>(
                std::lower_bound(b, b + steps + 1, tj, [](double x, double v) { return x > v; }) -
                b);
        std::size_t s = i == 0 ? 0 : i - 1;
        if (s >= steps) s = steps - 1;
        const double h = hs.data()[s];
        Tavilon::ode::dense_eval(n, degree, ys.data() + s * n,
                                 qs.data() + s * static_cast<std::size_t>(degree) * n,
                                 (tj - b[s]) / h, out.data() + j * n);
    }
    return as_array(std::move(out), {static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
}

}  // namespace

void register_ode(py::module_& m) {
    m.def("solve_ivp", &solve, py::arg("fun"), py::arg("native"), py::arg("opts"),
          "Runs solve_ivp's loop on options normalised by tavilon.solve_ivp.");
    m.def("dense_at", &dense_at, py::arg("ts"), py::arg("hs"), py::arg("ys"), py::arg("qs"),
          py::arg("t"), "Values of the dense output at the times t, shape (len(t), n).");
}
