// tavilon._native.minimize: the bridge between the package's minimize() and the library's
// minimisers. The user's functions arrive as Python callables or as checked addresses of
// compiled functions; either way the library sees them as FunctionRefs, so its loops are
// the same. Python callables get a fresh float64 array per call and may return a float, a
// list, a tuple or an array; compiled functions are called directly, with the GIL released
// when nothing in the run is Python.
#include "tavilon/optim/minimize.hpp"
#include "tavilon/optim/lbfgsb.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "callbacks.hpp"
#include "native.hpp"

namespace opt = Tavilon::optim;

namespace {

using CObjective = double (*)(const double*, std::int64_t, void*);
using CGradient = void (*)(const double*, double*, std::int64_t, void*);

struct PyFun {
    PyCall call;
    double operator()(const double* x) { return read_scalar(call(x).ptr(), "`fun`"); }
};

struct PyJac {
    PyCall call;
    void operator()(const double* x, double* g) {
        read_vector(call(x).ptr(), g, call.n(), "`jac`");
    }
};

// jac=True: fun returns (f, g).
struct PyFunJac {
    PyCall call;
    double operator()(const double* x, double* g) {
        py::object r = call(x);
        if (!(PyTuple_Check(r.ptr()) || PyList_Check(r.ptr())) || PySequence_Size(r.ptr()) != 2)
            throw py::type_error("`fun` must return a pair (f, g) when jac=True; it returned " +
                                 type_name(r.ptr()));
        // Both items held before either converts: f's __float__ may empty a list.
        PyObject* items = PySequence_Tuple(r.ptr());
        if (items == nullptr) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(items);
        if (PyTuple_GET_SIZE(items) != 2)
            throw py::type_error("`fun` must return a pair (f, g) when jac=True; it returned " +
                                 type_name(r.ptr()));
        const double f = read_scalar(PyTuple_GET_ITEM(items, 0), "`fun`");
        read_vector(PyTuple_GET_ITEM(items, 1), g, call.n(), "`fun` (its gradient, jac=True)");
        return f;
    }
};

struct PyHess {
    PyCall call;
    void operator()(const double* x, double* h) {
        const std::size_t n = call.n();
        read_array(call(x).ptr(), h, n, n, true, false, ShapeFault::value_error, "`hess`");
    }
};

struct NativeFun {
    CObjective fn;
    std::int64_t n;
    void* data;
    double operator()(const double* x) const { return fn(x, n, data); }
};

struct NativeJac {
    CGradient fn;
    std::int64_t n;
    void* data;
    void operator()(const double* x, double* g) const { fn(x, g, n, data); }
};

// How the gradient is had: the user's jac, fun returning (f, g) (jac=True), or the
// library's forward ("2-point") or central ("3-point") differences of fun.
enum class JacMode { callable, with_fun, forward, central };

// The user's functions of one run and what goes with them, as tavilon.minimize set them.
struct Functions {
    py::object fun = py::none();  // None when compiled
    std::uintptr_t fun_address = 0;
    std::uintptr_t fun_data = 0;
    JacMode jac_mode = JacMode::forward;
    py::object jac = py::none();  // None when compiled or not given
    std::uintptr_t jac_address = 0;
    std::uintptr_t jac_data = 0;
    py::tuple args;
    py::object callback = py::none();
    bool callback_result = false;    // callback(intermediate_result) rather than callback(xk)
    py::object record = py::none();  // OptimizeResult, for the intermediate_result form
    std::vector<double> x0;
};

// fun and jac as the library sees them, Python callables or compiled functions. Held for
// the whole run: `problem` refers to the members.
class Objective {
  public:
    explicit Objective(const Functions& f)
        : py_fun_{PyCall(f.fun, f.args, f.x0.size())},
          py_jac_{PyCall(f.jac, f.args, f.x0.size())},
          py_fun_jac_{PyCall(f.fun, f.args, f.x0.size())},
          native_fun_{reinterpret_cast<CObjective>(f.fun_address),
                      static_cast<std::int64_t>(f.x0.size()),
                      reinterpret_cast<void*>(f.fun_data)},
          native_jac_{reinterpret_cast<CGradient>(f.jac_address),
                      static_cast<std::int64_t>(f.x0.size()),
                      reinterpret_cast<void*>(f.jac_data)} {
        if (f.jac_mode == JacMode::with_fun) {
            problem.fun_jac = py_fun_jac_;
            native = false;
            return;
        }
        if (f.fun_address != 0) {
            problem.fun = native_fun_;
        } else {
            problem.fun = py_fun_;
            native = false;
        }
        if (f.jac_mode != JacMode::callable) return;
        if (f.jac_address != 0) {
            problem.jac = native_jac_;
        } else {
            problem.jac = py_jac_;
            native = false;
        }
    }
    Objective(const Objective&) = delete;
    Objective& operator=(const Objective&) = delete;

  private:
    PyFun py_fun_;
    PyJac py_jac_;
    PyFunJac py_fun_jac_;
    NativeFun native_fun_;
    NativeJac native_jac_;

  public:
    opt::Problem problem;
    bool native = true;  // no Python function among them: the lock may be released
};

// callback(intermediate_result) or callback(xk); StopIteration ends the run.
struct PyCallback {
    py::object fn;
    py::object record;  // OptimizeResult, for the intermediate_result form
    bool with_result;
    bool operator()(const opt::Iterate& it) {
        py::object x = new_float_array(it.x, it.n);
        try {
            if (with_result) {
                py::dict fields;
                fields["x"] = x;
                fields["fun"] = it.fun;
                fields["jac"] = new_float_array(it.jac, it.n);
                fields["nit"] = it.nit;
                // By keyword, as SciPy passes it: the parameter may be keyword-only.
                fn(py::arg("intermediate_result") = record(**fields));
            } else {
                fn(x);
            }
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_StopIteration)) return true;
            throw;
        }
        return false;
    }
};

// return_all: keeps every iterate, then hands it to the user's callback, if any.
struct KeepAll {
    std::vector<std::vector<double>> xs;  // x0 first
    Tavilon::FunctionRef<bool(const opt::Iterate&)> user;
    bool operator()(const opt::Iterate& it) {
        xs.emplace_back(it.x, it.x + it.n);
        return user ? user(it) : false;
    }
};

enum class Method { bfgs, lbfgs, trust_ncg };

// The options of one run of BFGS, L-BFGS or trust-ncg, as tavilon.minimize checked them;
// the library checks its own settings (ranges of gtol, c1, c2, the trust radii, ...) once,
// before any call of the user's functions.
struct MinimizeRun : Functions {
    Method method = Method::bfgs;
    opt::MinimizeOptions options;
    py::object hess = py::none();  // trust-ncg's Hessian, None for differences
    bool return_all = false;
};

// The options of one L-BFGS-B run; bounds as two float64 arrays (+-inf for none).
struct BoundedRun : Functions {
    opt::BoundedOptions options;
    std::vector<double> lower;
    std::vector<double> upper;
};

py::dict result_dict(const opt::MinimizeResult& r, bool with_nhev) {
    py::dict out;
    out["x"] = new_float_array(r.x.data(), r.x.size());
    out["fun"] = r.fun;
    out["jac"] = new_float_array(r.jac.data(), r.jac.size());
    out["nit"] = r.nit;
    out["nfev"] = r.nfev;
    out["njev"] = r.njev;
    if (with_nhev) out["nhev"] = r.nhev;
    out["status"] = static_cast<int>(r.status);
    out["success"] = r.success;
    out["message"] = r.message;
    return out;
}

py::dict run(const MinimizeRun& run) {
    opt::MinimizeOptions o = run.options;
    if (run.jac_mode == JacMode::forward) o.differences = opt::Differences::forward;
    if (run.jac_mode == JacMode::central) o.differences = opt::Differences::central;
    std::vector<double> x = run.x0;

    Objective objective(run);
    opt::Problem& p = objective.problem;
    bool all_native = objective.native;
    PyHess py_hess{PyCall(run.hess, run.args, x.size())};
    PyCallback py_callback{run.callback, run.record, run.callback_result};
    if (!run.hess.is_none()) {
        p.hess = py_hess;
        all_native = false;
    }
    if (!run.callback.is_none()) {
        p.callback = py_callback;
        all_native = false;
    }
    KeepAll keep_all{{x}, p.callback};
    if (run.return_all) p.callback = keep_all;

    opt::MinimizeResult r;
    {
        // Compiled functions touch no Python object: other threads may run meanwhile.
        std::optional<Unlocked> release;
        if (all_native) release.emplace();
        switch (run.method) {
        case Method::bfgs: r = opt::minimize_bfgs(p, std::move(x), o); break;
        case Method::lbfgs: r = opt::minimize_lbfgs(p, std::move(x), o); break;
        case Method::trust_ncg: r = opt::minimize_trust_ncg(p, std::move(x), o); break;
        }
    }
    py::dict out = result_dict(r, true);
    if (run.return_all) {
        py::list all;
        for (const auto& v : keep_all.xs) all.append(new_float_array(v.data(), v.size()));
        out["allvecs"] = all;
    }
    return out;
}

py::dict run_lbfgsb(const BoundedRun& run) {
    Objective objective(run);
    opt::Problem& p = objective.problem;
    bool all_native = objective.native;
    PyCallback py_callback{run.callback, run.record, run.callback_result};
    if (!run.callback.is_none()) {
        p.callback = py_callback;
        all_native = false;
    }
    opt::MinimizeResult r;
    try {
        std::optional<py::gil_scoped_release> release;
        if (all_native) release.emplace();
        r = opt::minimize_lbfgsb(p, run.x0, run.lower, run.upper, run.options);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    return result_dict(r, false);
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> doubles(const Doubles& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

py::object copy_of(const std::vector<double>& v) { return new_float_array(v.data(), v.size()); }

// The setters both records share: x0, the user's functions and the callback.
template <class Run>
void def_functions(py::class_<Run>& c) {
    c.def(py::init<>())
        .def_property(
            "x0", [](const Run& r) { return copy_of(r.x0); },
            [](Run& r, const Doubles& a) { r.x0 = doubles(a); })
        .def_readwrite("args", &Run::args)
        .def_readwrite("jac_mode", &Run::jac_mode)
        .def(
            "set_fun", [](Run& r, py::object fun) { r.fun = std::move(fun); }, py::arg("fun"),
            "A Python fun(x, *args).")
        .def(
            "set_fun_native",
            [](Run& r, std::uintptr_t address, std::uintptr_t user_data) {
                r.fun = py::none();
                r.fun_address = address;
                r.fun_data = user_data;
            },
            py::arg("address"), py::arg("user_data"), "A compiled objective.")
        .def(
            "set_jac",
            [](Run& r, py::object jac) {
                r.jac_mode = JacMode::callable;
                r.jac = std::move(jac);
            },
            py::arg("jac"), "A Python jac(x, *args).")
        .def(
            "set_jac_native",
            [](Run& r, std::uintptr_t address, std::uintptr_t user_data) {
                r.jac_mode = JacMode::callable;
                r.jac = py::none();
                r.jac_address = address;
                r.jac_data = user_data;
            },
            py::arg("address"), py::arg("user_data"), "A compiled gradient.")
        .def(
            "set_callback",
            [](Run& r, py::object callback, bool with_result, py::object record) {
                r.callback = std::move(callback);
                r.callback_result = with_result;
                r.record = std::move(record);
            },
            py::arg("callback"), py::arg("with_result"), py::arg("record"),
            "callback(intermediate_result=record(...)) when with_result, else callback(xk).");
}

}  // namespace

void register_minimize(py::module_& m) {
    py::enum_<JacMode>(m, "MinimizeJac", "How minimize has the gradient.")
        .value("callable", JacMode::callable)
        .value("with_fun", JacMode::with_fun)
        .value("forward", JacMode::forward)
        .value("central", JacMode::central);
    py::enum_<Method>(m, "MinimizeMethod", "The methods of minimize run by the package.")
        .value("BFGS", Method::bfgs)
        .value("L_BFGS", Method::lbfgs)
        .value("trust_ncg", Method::trust_ncg);

    using R = MinimizeRun;
    // A plain field of the library's options, read and written as is.
#define TAVILON_FIELD(name, member)                                                 \
    def_property(                                                                  \
        name, [](const R& r) { return r.options.member; },                         \
        [](R& r, decltype(opt::MinimizeOptions::member) v) { r.options.member = v; })
    py::class_<R> run_class(m, "MinimizeOptions",
                            "The options of one BFGS, L-BFGS or trust-ncg run.");
    def_functions(run_class);
    run_class.def_readwrite("method", &R::method)
        .def_readwrite("hess", &R::hess)
        .def_readwrite("return_all", &R::return_all)
        .TAVILON_FIELD("gtol", gtol)
        .TAVILON_FIELD("inf_norm", inf_norm)
        .TAVILON_FIELD("maxiter", maxiter)
        .TAVILON_FIELD("rel_step", rel_step)
        .TAVILON_FIELD("maxcor", memory)
        .TAVILON_FIELD("initial_trust_radius", initial_trust_radius)
        .TAVILON_FIELD("max_trust_radius", max_trust_radius)
        .TAVILON_FIELD("eta", eta)
        .TAVILON_FIELD("xrtol", xrtol)
        .TAVILON_FIELD("ftol", ftol)
        .TAVILON_FIELD("maxfun", maxfun)
        .def_property(
            "c1", [](const R& r) { return r.options.line_search.c1; },
            [](R& r, double v) { r.options.line_search.c1 = v; })
        .def_property(
            "c2", [](const R& r) { return r.options.line_search.c2; },
            [](R& r, double v) { r.options.line_search.c2 = v; })
        .def_property(
            "maxls", [](const R& r) { return r.options.line_search.max_evals; },
            [](R& r, std::size_t v) { r.options.line_search.max_evals = v; })
        .def_property(
            "eps", [](const R& r) { return copy_of(r.options.abs_step); },
            [](R& r, const Doubles& a) { r.options.abs_step = doubles(a); })
        .def_property(
            "hess_inv0", [](const R& r) { return copy_of(r.options.hess_inv0); },
            [](R& r, const Doubles& a) { r.options.hess_inv0 = doubles(a); });
#undef TAVILON_FIELD

    using B = BoundedRun;
#define TAVILON_FIELD(name, member)                                                 \
    def_property(                                                                  \
        name, [](const B& r) { return r.options.member; },                         \
        [](B& r, decltype(opt::BoundedOptions::member) v) { r.options.member = v; })
    py::class_<B> bounded_class(m, "LbfgsbOptions", "The options of one L-BFGS-B run.");
    def_functions(bounded_class);
    bounded_class
        .def_property(
            "lower", [](const B& r) { return copy_of(r.lower); },
            [](B& r, const Doubles& a) { r.lower = doubles(a); })
        .def_property(
            "upper", [](const B& r) { return copy_of(r.upper); },
            [](B& r, const Doubles& a) { r.upper = doubles(a); })
        .TAVILON_FIELD("maxcor", memory)
        .TAVILON_FIELD("ftol", ftol)
        .TAVILON_FIELD("gtol", pgtol)
        .TAVILON_FIELD("eps", fd_step)
        .TAVILON_FIELD("maxfun", maxfun)
        .TAVILON_FIELD("maxiter", maxiter)
        .TAVILON_FIELD("maxls", maxls);
#undef TAVILON_FIELD

    m.def("minimize", &run, py::arg("options"),
          "Runs tavilon.minimize's BFGS, L-BFGS or trust-ncg on options checked there.");
    m.def("minimize_lbfgsb", &run_lbfgsb, py::arg("options"),
          "Runs tavilon.minimize(method='L-BFGS-B') on options checked there.");
}
