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

// fun and jac as the library sees them, Python callables or compiled functions; jac_mode is
// "callable", "fun" (jac=True: fun returns (f, g)), "2-point" or "3-point" (no jac: the
// library differences fun). Held for the whole run: `problem` refers to the members.
class Objective {
  public:
    Objective(const py::object& fun, std::uintptr_t fun_address, std::uintptr_t fun_data,
              const py::tuple& args, const std::string& jac_mode, const py::object& jac,
              std::uintptr_t jac_address, std::uintptr_t jac_data, std::size_t n)
        : py_fun_{PyCall(fun, args, n)},
          py_jac_{PyCall(jac, args, n)},
          py_fun_jac_{PyCall(fun, args, n)},
          native_fun_{reinterpret_cast<CObjective>(fun_address), static_cast<std::int64_t>(n),
                      reinterpret_cast<void*>(fun_data)},
          native_jac_{reinterpret_cast<CGradient>(jac_address), static_cast<std::int64_t>(n),
                      reinterpret_cast<void*>(jac_data)} {
        if (jac_mode == "fun") {
            problem.fun_jac = py_fun_jac_;
            native = false;
            return;
        }
        if (fun_address != 0) {
            problem.fun = native_fun_;
        } else {
            problem.fun = py_fun_;
            native = false;
        }
        if (jac_mode != "callable") return;
        if (jac_address != 0) {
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

// A vector of doubles from an optional array option (None: empty).
std::vector<double> doubles(const py::handle& v) {
    if (v.is_none()) return {};
    auto a = py::cast<py::array_t<double, py::array::c_style | py::array::forcecast>>(v);
    return std::vector<double>(a.data(), a.data() + a.size());
}

opt::Differences differences(const std::string& name) {
    if (name == "2-point") return opt::Differences::forward;
    if (name == "3-point") return opt::Differences::central;
    throw py::value_error("unknown finite-difference scheme " + name);
}

// One minimisation. fun/jac are Python callables unless their address is non-zero; jac_mode
// is "callable", "fun" (jac=True), "2-point" or "3-point".
py::dict run(const std::string& method, py::object fun, std::uintptr_t fun_address,
             std::uintptr_t fun_data,
             py::array_t<double, py::array::c_style | py::array::forcecast> x0, py::tuple args,
             const std::string& jac_mode, py::object jac, std::uintptr_t jac_address,
             std::uintptr_t jac_data, py::object hess, py::object callback, bool callback_result,
             py::object record, double gtol, bool inf_norm, std::size_t maxiter, double rel_step,
             double c1, double c2, std::size_t maxls, std::size_t memory,
             double initial_trust_radius, double max_trust_radius, double eta,
             const py::dict& extra) {
    const std::size_t n = static_cast<std::size_t>(x0.shape(0));
    std::vector<double> x(x0.data(), x0.data() + n);

    opt::MinimizeOptions o;
    o.gtol = gtol;
    o.inf_norm = inf_norm;
    o.maxiter = maxiter;
    o.rel_step = rel_step;
    o.line_search.c1 = c1;
    o.line_search.c2 = c2;
    o.line_search.max_evals = maxls;
    o.memory = memory;
    o.initial_trust_radius = initial_trust_radius;
    o.max_trust_radius = max_trust_radius;
    o.eta = eta;
    // SciPy's further options, each absent unless given.
    if (extra.contains("eps")) o.abs_step = doubles(extra["eps"]);
    if (extra.contains("xrtol")) o.xrtol = extra["xrtol"].cast<double>();
    if (extra.contains("ftol")) o.ftol = extra["ftol"].cast<double>();
    if (extra.contains("maxfun")) o.maxfun = extra["maxfun"].cast<std::size_t>();
    if (extra.contains("hess_inv0")) o.hess_inv0 = doubles(extra["hess_inv0"]);
    const bool return_all = extra.contains("return_all") && extra["return_all"].cast<bool>();
    bool fd = jac_mode == "2-point" || jac_mode == "3-point";
    if (fd) o.differences = differences(jac_mode);

    // Checked before any call of the user's functions.
    if (method == "BFGS")
        opt::check_bfgs_options(o);
    else if (method == "L-BFGS")
        opt::check_lbfgs_options(o);
    else if (method == "trust-ncg")
        opt::check_trust_ncg_options(o);
    else
        throw py::value_error("unknown method " + method);

    Objective objective(fun, fun_address, fun_data, args, jac_mode, jac, jac_address, jac_data, n);
    opt::Problem& p = objective.problem;
    bool all_native = objective.native;
    PyHess py_hess{PyCall(hess, args, n)};
    PyCallback py_callback{callback, record, callback_result};
    if (!hess.is_none()) {
        p.hess = py_hess;
        all_native = false;
    }
    if (!callback.is_none()) {
        p.callback = py_callback;
        all_native = false;
    }
    KeepAll keep_all{{x}, p.callback};
    if (return_all) p.callback = keep_all;

    opt::MinimizeResult r;
    {
        // Compiled functions touch no Python object: other threads may run meanwhile.
        std::optional<Unlocked> release;
        if (all_native) release.emplace();
        if (method == "BFGS")
            r = opt::minimize_bfgs(p, std::move(x), o);
        else if (method == "L-BFGS")
            r = opt::minimize_lbfgs(p, std::move(x), o);
        else
            r = opt::minimize_trust_ncg(p, std::move(x), o);
    }

    py::dict out;
    out["x"] = new_float_array(r.x.data(), r.x.size());
    out["fun"] = r.fun;
    out["jac"] = new_float_array(r.jac.data(), r.jac.size());
    out["nit"] = r.nit;
    out["nfev"] = r.nfev;
    out["njev"] = r.njev;
    out["nhev"] = r.nhev;
    out["status"] = static_cast<int>(r.status);
    out["success"] = r.success;
    out["message"] = r.message;
    if (return_all) {
        py::list all;
        for (const auto& v : keep_all.xs) all.append(new_float_array(v.data(), v.size()));
        out["allvecs"] = all;
    }
    return out;
}

// The bounded method ("L-BFGS-B"): the same bridges for fun, jac and the callback, bounds
// as two float64 arrays (+-inf for none), SciPy's options.
py::dict run_lbfgsb(py::object fun, std::uintptr_t fun_address, std::uintptr_t fun_data,
                    py::array_t<double, py::array::c_style | py::array::forcecast> x0,
                    py::tuple args, const std::string& jac_mode, py::object jac,
                    std::uintptr_t jac_address, std::uintptr_t jac_data,
                    py::array_t<double, py::array::c_style | py::array::forcecast> lower,
                    py::array_t<double, py::array::c_style | py::array::forcecast> upper,
                    py::object callback, bool callback_result, py::object record,
                    std::size_t maxcor, double ftol, double gtol, double eps, std::size_t maxfun,
                    std::size_t maxiter, std::size_t maxls) {
    const std::size_t n = static_cast<std::size_t>(x0.shape(0));
    std::vector<double> x(x0.data(), x0.data() + n);
    std::vector<double> lo(lower.data(), lower.data() + lower.size());
    std::vector<double> hi(upper.data(), upper.data() + upper.size());
    opt::BoundedOptions o;
    o.memory = maxcor;
    o.ftol = ftol;
    o.pgtol = gtol;
    o.fd_step = eps;
    o.maxfun = maxfun;
    o.maxiter = maxiter;
    o.maxls = maxls;
    opt::check_lbfgsb_options(o);

    Objective objective(fun, fun_address, fun_data, args, jac_mode, jac, jac_address, jac_data, n);
    opt::Problem& p = objective.problem;
    bool all_native = objective.native;
    PyCallback py_callback{callback, record, callback_result};
    if (!callback.is_none()) {
        p.callback = py_callback;
        all_native = false;
    }
    opt::MinimizeResult r;
    try {
        std::optional<py::gil_scoped_release> release;
        if (all_native) release.emplace();
        r = opt::minimize_lbfgsb(p, std::move(x), lo, hi, o);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    py::dict out;
    out["x"] = new_float_array(r.x.data(), r.x.size());
    out["fun"] = r.fun;
    out["jac"] = new_float_array(r.jac.data(), r.jac.size());
    out["nit"] = r.nit;
    out["nfev"] = r.nfev;
    out["njev"] = r.njev;
    out["status"] = static_cast<int>(r.status);
    out["success"] = r.success;
    out["message"] = r.message;
    return out;
}

}  // namespace

void register_minimize(py::module_& m) {
    m.def("minimize_lbfgsb", &run_lbfgsb,
          "The loop behind tavilon.minimize(method='L-BFGS-B') (arguments normalised there).",
          py::arg("fun"), py::arg("fun_address"), py::arg("fun_data"), py::arg("x0"),
          py::arg("args"), py::arg("jac_mode"), py::arg("jac"), py::arg("jac_address"),
          py::arg("jac_data"), py::arg("lower"), py::arg("upper"), py::arg("callback"),
          py::arg("callback_result"), py::arg("record"), py::arg("maxcor"), py::arg("ftol"),
          py::arg("gtol"), py::arg("eps"), py::arg("maxfun"), py::arg("maxiter"),
          py::arg("maxls"));
    m.def("minimize", &run, "The loop behind tavilon.minimize (arguments normalised there).",
          py::arg("method"), py::arg("fun"), py::arg("fun_address"), py::arg("fun_data"),
          py::arg("x0"), py::arg("args"), py::arg("jac_mode"), py::arg("jac"),
          py::arg("jac_address"), py::arg("jac_data"), py::arg("hess"), py::arg("callback"),
          py::arg("callback_result"), py::arg("record"), py::arg("gtol"), py::arg("inf_norm"),
          py::arg("maxiter"), py::arg("rel_step"), py::arg("c1"), py::arg("c2"), py::arg("maxls"),
          py::arg("memory"), py::arg("initial_trust_radius"), py::arg("max_trust_radius"),
          py::arg("eta"), py::arg("extra") = py::dict());
}
