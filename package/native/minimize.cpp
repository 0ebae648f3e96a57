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
#include <type_traits>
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
// One of the user's functions: a Python callable (fn), or a compiled one (address != 0).
struct Slot {
    py::object fn = py::none();  // None when compiled or not given
    std::uintptr_t address = 0;
    std::uintptr_t data = 0;
};

struct Functions {
    Slot fun;
    JacMode jac_mode = JacMode::forward;
    Slot jac;
    py::tuple args;
    py::object callback = py::none();
    bool callback_iterate = false;  // callback(x, fun, jac, nit) rather than callback(xk)
    std::vector<double> x0;
};

// fun and jac as the library sees them, Python callables or compiled functions. Held for
// the whole run: `problem` refers to the members.
class Objective {
  public:
    explicit Objective(const Functions& f)
        : py_fun_{PyCall(f.fun.fn, f.args, f.x0.size())},
          py_jac_{PyCall(f.jac.fn, f.args, f.x0.size())},
          py_fun_jac_{PyCall(f.fun.fn, f.args, f.x0.size())},
          native_fun_{reinterpret_cast<CObjective>(f.fun.address),
                      static_cast<std::int64_t>(f.x0.size()),
                      reinterpret_cast<void*>(f.fun.data)},
          native_jac_{reinterpret_cast<CGradient>(f.jac.address),
                      static_cast<std::int64_t>(f.x0.size()),
                      reinterpret_cast<void*>(f.jac.data)} {
        if (f.jac_mode == JacMode::with_fun) {
            problem.fun_jac = py_fun_jac_;
            native = false;
            return;
        }
        if (f.fun.address != 0) {
            problem.fun = native_fun_;
        } else {
            problem.fun = py_fun_;
            native = false;
        }
        if (f.jac_mode != JacMode::callable) return;
        if (f.jac.address != 0) {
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

// callback(xk), or callback(x, fun, jac, nit) for the package's adapter that builds the
// intermediate_result record; StopIteration ends the run.
struct PyCallback {
    py::object fn;
    bool iterate;
    bool operator()(const opt::Iterate& it) {
        py::object x = new_float_array(it.x, it.n);
        try {
            if (iterate)
                fn(x, it.fun, new_float_array(it.jac, it.n), it.nit);
            else
                fn(x);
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
    PyCallback py_callback{run.callback, run.callback_iterate};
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
    PyCallback py_callback{run.callback, run.callback_iterate};
    if (!run.callback.is_none()) {
        p.callback = py_callback;
        all_native = false;
    }
    opt::BoundedResult r;
    try {
        std::optional<py::gil_scoped_release> release;
        if (all_native) release.emplace();
        r = opt::minimize_lbfgsb(p, run.x0, run.lower, run.upper, run.options);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    py::dict out = result_dict(r, false);
    // The memory the run ended with, for the record's inverse-Hessian operator.
    const py::ssize_t k = static_cast<py::ssize_t>(r.pairs), n = static_cast<py::ssize_t>(r.x.size());
    py::array_t<double> sk({k, n}), yk({k, n});
    std::copy(r.s.begin(), r.s.end(), sk.mutable_data());
    std::copy(r.y.begin(), r.y.end(), yk.mutable_data());
    out["sk"] = sk;
    out["yk"] = yk;
    out["theta"] = r.theta;
    return out;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// H V for the inverse of an L-BFGS-B run's final model, column by column of V (n x p).
py::array_t<double> inverse_model_product(const Doubles& sk, const Doubles& yk, double theta,
                                          const Doubles& v) {
    if (sk.ndim() != 2 || yk.ndim() != 2 || v.ndim() != 2 || sk.shape(0) != yk.shape(0) ||
        sk.shape(1) != yk.shape(1) || v.shape(0) != sk.shape(1))
        throw py::value_error("inverse_model_product: shapes do not match");
    const std::size_t n = v.shape(0), p = v.shape(1), k = sk.shape(0);
    py::array_t<double> out({v.shape(0), v.shape(1)});
    std::vector<double> col(n);
    const double* vv = v.data();
    double* o = out.mutable_data();
    for (std::size_t c = 0; c < p; ++c) {
        for (std::size_t i = 0; i < n; ++i) col[i] = vv[i * p + c];
        opt::inverse_model_product(n, k, sk.data(), yk.data(), theta, col.data(), col.data());
        for (std::size_t i = 0; i < n; ++i) o[i * p + c] = col[i];
    }
    return out;
}

std::vector<double> doubles(const Doubles& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

py::object copy_of(const std::vector<double>& v) { return new_float_array(v.data(), v.size()); }

// A property over the field a path of members reaches in a run record (r.options.gtol:
// &Run::options, &Options::gtol), read and written as it is.
template <class Run, class... Path>
void def_field(py::class_<Run>& c, const char* name, Path... path) {
    using T = std::decay_t<decltype((std::declval<Run&>() .* ... .* path))>;
    c.def_property(
        name, [path...](const Run& r) { return (r .* ... .* path); },
        [path...](Run& r, const T& v) { (r .* ... .* path) = v; });
}

// The same for an array field, copied in and out as float64.
template <class Run, class... Path>
void def_doubles(py::class_<Run>& c, const char* name, Path... path) {
    c.def_property(
        name, [path...](const Run& r) { return copy_of((r .* ... .* path)); },
        [path...](Run& r, const Doubles& a) { (r .* ... .* path) = doubles(a); });
}

// fun or jac: a Python callable, or a compiled function's address and user_data.
template <class Run>
void def_slot(py::class_<Run>& c, const char* name, Slot Functions::*slot, const char* python,
              const char* compiled) {
    // Giving jac makes the user's function the way to the gradient.
    const bool gradient = slot == &Functions::jac;
    c.def(
         ("set_" + std::string(name)).c_str(),
         [slot, gradient](Run& r, py::object fn) {
             if (gradient) r.jac_mode = JacMode::callable;
             r.*slot = Slot{std::move(fn), 0, 0};
         },
         py::arg(name), python)
        .def(
            ("set_" + std::string(name) + "_native").c_str(),
            [slot, gradient](Run& r, std::uintptr_t address, std::uintptr_t user_data) {
                if (gradient) r.jac_mode = JacMode::callable;
                r.*slot = Slot{py::none(), address, user_data};
            },
            py::arg("address"), py::arg("user_data"), compiled);
}

// The members both records share: x0, the user's functions and the callback.
template <class Run>
void def_functions(py::class_<Run>& c) {
    c.def(py::init<>());
    def_doubles(c, "x0", &Run::x0);
    c.def_readwrite("args", &Run::args).def_readwrite("jac_mode", &Run::jac_mode);
    def_slot(c, "fun", &Functions::fun, "A Python fun(x, *args).", "A compiled objective.");
    def_slot(c, "jac", &Functions::jac, "A Python jac(x, *args).", "A compiled gradient.");
    c.def(
        "set_callback",
        [](Run& r, py::object callback, bool iterate) {
            r.callback = std::move(callback);
            r.callback_iterate = iterate;
        },
        py::arg("callback"), py::arg("iterate"),
        "callback(x, fun, jac, nit) after each iteration when iterate, else callback(xk).");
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
    using O = opt::MinimizeOptions;
    py::class_<R> run_class(m, "MinimizeOptions",
                            "The options of one BFGS, L-BFGS or trust-ncg run.");
    def_functions(run_class);
    run_class.def_readwrite("method", &R::method)
        .def_readwrite("hess", &R::hess)
        .def_readwrite("return_all", &R::return_all);
    def_field(run_class, "gtol", &R::options, &O::gtol);
    def_field(run_class, "inf_norm", &R::options, &O::inf_norm);
    def_field(run_class, "maxiter", &R::options, &O::maxiter);
    def_field(run_class, "rel_step", &R::options, &O::rel_step);
    def_field(run_class, "maxcor", &R::options, &O::memory);
    def_field(run_class, "initial_trust_radius", &R::options, &O::initial_trust_radius);
    def_field(run_class, "max_trust_radius", &R::options, &O::max_trust_radius);
    def_field(run_class, "eta", &R::options, &O::eta);
    def_field(run_class, "xrtol", &R::options, &O::xrtol);
    def_field(run_class, "ftol", &R::options, &O::ftol);
    def_field(run_class, "maxfun", &R::options, &O::maxfun);
    using L = decltype(O::line_search);
    def_field(run_class, "c1", &R::options, &O::line_search, &L::c1);
    def_field(run_class, "c2", &R::options, &O::line_search, &L::c2);
    def_field(run_class, "maxls", &R::options, &O::line_search, &L::max_evals);
    def_doubles(run_class, "eps", &R::options, &O::abs_step);
    def_doubles(run_class, "hess_inv0", &R::options, &O::hess_inv0);

    using B = BoundedRun;
    using BO = opt::BoundedOptions;
    py::class_<B> bounded_class(m, "LbfgsbOptions", "The options of one L-BFGS-B run.");
    def_functions(bounded_class);
    def_doubles(bounded_class, "lower", &B::lower);
    def_doubles(bounded_class, "upper", &B::upper);
    def_field(bounded_class, "maxcor", &B::options, &BO::memory);
    def_field(bounded_class, "ftol", &B::options, &BO::ftol);
    def_field(bounded_class, "gtol", &B::options, &BO::pgtol);
    def_field(bounded_class, "eps", &B::options, &BO::fd_step);
    def_field(bounded_class, "maxfun", &B::options, &BO::maxfun);
    def_field(bounded_class, "maxiter", &B::options, &BO::maxiter);
    def_field(bounded_class, "maxls", &B::options, &BO::maxls);

    m.def("minimize", &run, py::arg("options"),
          "Runs tavilon.minimize's BFGS, L-BFGS or trust-ncg on options checked there.");
    m.def("minimize_lbfgsb", &run_lbfgsb, py::arg("options"),
          "Runs tavilon.minimize(method='L-BFGS-B') on options checked there.");
    m.def("inverse_model_product", &inverse_model_product, py::arg("sk"), py::arg("yk"),
          py::arg("theta"), py::arg("v"),
          "H V for the inverse Hessian model of an L-BFGS-B run (V of shape (n, p)).");
}
