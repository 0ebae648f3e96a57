// The binding of tavilon.solve_ivp: the Python or compiled right-hand side, the Jacobian and
// event callables, the progress bar and the interpreter lock around the library's run
// (Tavilon::ode::solve_ivp), and its record handed to NumPy without a copy.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <optional>
#include <vector>

#include <pybind11/stl.h>

#include "callbacks.hpp"
#include "native.hpp"
#include "native_rhs.hpp"
#include "stiff.hpp"
#include "tavilon/shared/function_ref.hpp"
#include "tavilon/ode/solve_ivp.hpp"


namespace {

py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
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
        read_state(r.ptr(), dydt, n, "`fun`", "the length of y0");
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

// The Python objects a run calls besides fun: the event functions and their extra
// arguments, handed to the library's recorder through its EventFn.
struct PythonEvents {
    std::vector<py::object> events;
    py::tuple args;
    std::size_t n = 0;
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
    // The callable's name is written out only for a result that is not a plain float.
    const std::string who = "`events[" + std::to_string(index) + "]`";
    return read_float(r.ptr(), who.c_str());
}

double python_event(void* ctx, std::size_t e, double t, const double* y) {
    auto* p = static_cast<PythonEvents*>(ctx);
    return event_value(p->events[e], e, t, y, p->n, p->args);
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

// The options of one run, set attribute by attribute by tavilon.solve_ivp, which checks
// them: arrays are read into the library's problem once, as they are set; the Python
// objects stay beside it.
struct IvpOptions {
    Tavilon::ode::IvpProblem problem;
    py::list events;
    py::tuple args;
    py::object progress = py::none();  // a callable of t, or None
    JacCallable jac;
};

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

std::vector<double> doubles(const Doubles& a) { return to_vector<double>(a); }

py::array copy_of(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

py::dict solve(py::object fun, py::object native, IvpOptions& o) {
    namespace ode = Tavilon::ode;
    ode::IvpProblem& p = o.problem;
    const std::size_t n = p.y0.size();
    PythonEvents ev;
    for (auto e : o.events) ev.events.push_back(py::reinterpret_borrow<py::object>(e));
    ev.args = o.args;
    ev.n = n;
    p.event = &python_event;
    p.event_ctx = &ev;
    const py::object progress = o.progress;
    const JacCallable& jc = o.jac;

    Ticker ticker{progress};
    auto tick = [&ticker](double t) { ticker.tick(t); };
    ode::IvpResult out;
    // One instantiation of the run per kind of fun; the Jacobian, when it is a callable, is
    // called through one reference whichever kind it is.
    auto run = [&](auto& f) {
        const ode::PackedBand band{n, p.jac_packed_kl, p.jac_packed_ku};
        if (jc.kind == JacCallable::Kind::python) {
            // With a band declared the result is read packed, whichever form it comes in.
            PythonJac jac(jc.jac, ev.args, n, p.jac_packed ? &band : nullptr);
            out = ode::solve_ivp(f, p, ode::JacFn(jac), tick);
        } else if (jc.kind == JacCallable::Kind::compiled) {
            CompiledJac jac{jc.fn, jc.user_data, static_cast<std::int64_t>(n)};
            out = ode::solve_ivp(f, p, ode::JacFn(jac), tick);
        } else if (jc.kind == JacCallable::Kind::compiled_band) {
            CompiledBandJac jac{jc.band_fn, jc.user_data, static_cast<std::int64_t>(n),
                                static_cast<std::int64_t>(band.kl),
                                static_cast<std::int64_t>(band.ku)};
            out = ode::solve_ivp(f, p, ode::JacFn(jac), tick);
        } else {
            out = ode::solve_ivp(f, p, ode::JacFn(), tick);
        }
    };
    if (native.is_none()) {
        PythonRhs f(fun, ev.args, n);
        run(f);
    } else {
        auto pair = native.cast<std::pair<std::uintptr_t, std::uintptr_t>>();
        CompiledRhs f{reinterpret_cast<NativeRhs>(pair.first), reinterpret_cast<void*>(pair.second),
                      static_cast<std::int64_t>(n)};
        if (ev.events.empty() && progress.is_none() && jc.kind != JacCallable::Kind::python) {
            // Nothing below touches a Python object until the lock is taken back.
            Unlocked free;
            f.unlocked = &free;
            run(f);
        } else {
            run(f);
        }
    }

    py::dict r;
    const auto m = static_cast<py::ssize_t>(out.record.ts.size());
    r["t"] = as_array(std::move(out.record.ts), {m});
    r["y"] = as_array(std::move(out.record.ys), {m, static_cast<py::ssize_t>(n)});
    r["nfev"] = out.nfev;
    r["njev"] = out.njev;
    r["nlu"] = out.nlu;
    r["status"] = out.status;
    r["message"] = out.message;
    // The problem keeps no pointer into this call.
    p.event = nullptr;
    p.event_ctx = nullptr;
    if (p.dense) {
        const auto steps = static_cast<py::ssize_t>(out.record.dense_h.size());
        r["dense_t"] = as_array(std::move(out.record.dense_t), {steps + 1});
        r["dense_h"] = as_array(std::move(out.record.dense_h), {steps});
        r["dense_y"] =
            as_array(std::move(out.record.dense_y), {steps, static_cast<py::ssize_t>(n)});
        r["dense_q"] = as_array(std::move(out.record.dense_q),
                                {steps, out.degree, static_cast<py::ssize_t>(n)});
    }
    py::list te, ye;
    for (std::size_t e = 0; e < ev.events.size(); ++e) {
        const auto k = static_cast<py::ssize_t>(out.record.t_events[e].size());
        te.append(as_array(std::move(out.record.t_events[e]), {k}));
        ye.append(as_array(std::move(out.record.y_events[e]), {k, static_cast<py::ssize_t>(n)}));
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
    namespace ode = Tavilon::ode;
    py::enum_<ode::Method>(m, "OdeMethod", "The methods of solve_ivp.")
        .value("RK45", ode::Method::rk45)
        .value("RK23", ode::Method::rk23)
        .value("DOP853", ode::Method::dop853)
        .value("RK4", ode::Method::rk4)
        .value("Euler", ode::Method::euler)
        .value("Radau", ode::Method::radau)
        .value("BDF", ode::Method::bdf);
    using O = IvpOptions;
    // A plain field of the problem, read and written as is.
#define TAVILON_FIELD(name, member)                                                 \
    def_property(                                                                  \
        name, [](const O& o) { return o.problem.member; },                         \
        [](O& o, decltype(ode::IvpProblem::member) v) { o.problem.member = v; })
    // An array field: read into the problem's vector once.
#define TAVILON_ARRAY(name, member)                                                \
    def_property(                                                                  \
        name, [](const O& o) { return copy_of(o.problem.member); },                \
        [](O& o, const Doubles& a) { o.problem.member = doubles(a); })
    py::class_<O>(m, "IvpOptions",
                  "The options of one solve_ivp run, as tavilon.solve_ivp checked them.")
        .def(py::init<>())
        .TAVILON_FIELD("method", method)
        .TAVILON_FIELD("t0", t0)
        .TAVILON_FIELD("t_end", t_end)
        .TAVILON_ARRAY("y0", y0)
        .TAVILON_ARRAY("rtol", rtol)
        .TAVILON_ARRAY("atol", atol)
        .TAVILON_FIELD("first_step", first_step)
        .TAVILON_FIELD("min_step", min_step)
        .TAVILON_FIELD("max_step", max_step)
        .TAVILON_FIELD("max_steps", max_steps)
        .TAVILON_FIELD("end_tol", end_tol)
        .TAVILON_FIELD("dense_output", dense)
        .TAVILON_ARRAY("event_direction", event_dir)
        .TAVILON_ARRAY("event_max", event_max)
        .def_property(
            "t_eval",
            [](const O& o) -> py::object {
                if (!o.problem.has_t_eval) return py::none();
                return copy_of(o.problem.t_eval);
            },
            [](O& o, const std::optional<Doubles>& a) {
                o.problem.has_t_eval = a.has_value();
                o.problem.t_eval = a ? doubles(*a) : std::vector<double>();
            })
        .def_readwrite("events", &O::events)
        .def_readwrite("args", &O::args)
        .def_readwrite("progress", &O::progress)
        .def(
            "set_jac",
            [](O& o, py::object jac) {
                o.problem.jac = ode::JacSource::callable;
                o.jac.kind = JacCallable::Kind::python;
                o.jac.jac = std::move(jac);
            },
            py::arg("jac"), "A Python jac(t, y, *args).")
        .def(
            "set_jac_native",
            [](O& o, std::uintptr_t address, std::uintptr_t user_data, bool band) {
                o.problem.jac = ode::JacSource::callable;
                o.jac.kind = band ? JacCallable::Kind::compiled_band : JacCallable::Kind::compiled;
                o.jac.fn = band ? nullptr : reinterpret_cast<NativeRhs>(address);
                o.jac.band_fn = band ? reinterpret_cast<NativeBandJac>(address) : nullptr;
                o.jac.user_data = reinterpret_cast<void*>(user_data);
            },
            py::arg("address"), py::arg("user_data"), py::arg("band") = false,
            "A compiled jac: with fun's signature, or, with band, the band's (set_jac_packed "
            "then gives the widths it is called with).")
        .def(
            "set_jac_constant",
            [](O& o, const Doubles& a) {
                o.problem.jac = ode::JacSource::constant;
                o.problem.jac_const = doubles(a);
            },
            py::arg("jac"), "A constant Jacobian, (n, n), or its band packed (set_jac_packed).")
        .def(
            "set_jac_packed",
            [](O& o, std::size_t lower, std::size_t upper) {
                o.problem.jac_packed = true;
                o.problem.jac_packed_kl = lower;
                o.problem.jac_packed_ku = upper;
            },
            py::arg("lower"), py::arg("upper"),
            "The Jacobian (a constant one, or a callable's result) comes as its band of lower "
            "subdiagonals and upper superdiagonals packed, (lower + upper + 1, n): entry (i, j) "
            "at [upper + i - j, j]; a Python jac may return (n, n) as well.")
        .def(
            "set_jac_sparsity",
            [](O& o, const Indices& start, const Indices& rows) {
                const auto ns = static_cast<std::size_t>(start.size());
                const auto nr = static_cast<std::size_t>(rows.size());
                if (ns == 0 || start.data()[0] != 0 ||
                    static_cast<std::size_t>(start.data()[ns - 1]) != nr)
                    throw py::value_error(
                        "the sparsity pattern's column starts do not match its rows");
                for (std::size_t j = 1; j < ns; ++j)
                    if (start.data()[j] < start.data()[j - 1])
                        throw py::value_error(
                            "the sparsity pattern's column starts must not decrease");
                for (std::size_t k = 0; k < nr; ++k)
                    if (rows.data()[k] < 0 || static_cast<std::size_t>(rows.data()[k]) >= ns - 1)
                        throw py::value_error("a row of the sparsity pattern is out of range");
                o.problem.sparsity_start.assign(start.data(), start.data() + ns);
                o.problem.sparsity_rows.assign(rows.data(), rows.data() + nr);
            },
            py::arg("start"), py::arg("rows"),
            "Where the difference Jacobian may be nonzero, by columns: the rows of column j "
            "(ascending) at rows[start[j]:start[j + 1]].")
        .def(
            "set_mass", [](O& o, const Doubles& a) { o.problem.mass = doubles(a); },
            py::arg("mass"), "Radau's constant mass matrix, (n, n).")
        .def(
            "set_band",
            [](O& o, long lower, long upper) {
                o.problem.lband = lower;
                o.problem.uband = upper;
            },
            py::arg("lower"), py::arg("upper"),
            "The Jacobian's band: held and factored in band storage.");
#undef TAVILON_FIELD
#undef TAVILON_ARRAY
    m.def("solve_ivp", &solve, py::arg("fun"), py::arg("native"), py::arg("options"),
          "Runs solve_ivp on options checked by tavilon.solve_ivp.");
    m.def("dense_at", &dense_at, py::arg("ts"), py::arg("hs"), py::arg("ys"), py::arg("qs"),
          py::arg("t"), "Values of the dense output at the times t, shape (len(t), n).");
}
