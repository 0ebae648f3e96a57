// tavilon._native.least_squares: the bridge between the package's least_squares() and the
// library's solver. Residuals, Jacobian and loss arrive as Python callables or as checked
// addresses of compiled functions (void f(const double* x, double* out, int64 m, int64 n,
// void* user_data) for both residuals and Jacobian); the library sees FunctionRefs either way,
// and the GIL is released when nothing in the run is Python.
#include "tavilon/optim/least_squares.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "callbacks.hpp"
#include "native.hpp"

namespace opt = Tavilon::optim;

namespace {

using CVectorFn = void (*)(const double*, double*, std::int64_t, std::int64_t, void*);
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::size_t, py::array::c_style | py::array::forcecast>;

// The residuals at x0, computed by the Python layer to learn m: the first call at exactly
// that point takes them instead of calling again.
struct FirstPoint {
    std::vector<double> x0, f0;
    bool first = true;
    // True (f filled) when this is the first call and x is x0.
    bool take(const double* x, double* f) {
        if (!first) return false;
        first = false;
        if (f0.empty() || std::memcmp(x, x0.data(), x0.size() * sizeof(double)) != 0) return false;
        std::memcpy(f, f0.data(), f0.size() * sizeof(double));
        return true;
    }
};

struct PyResidual {
    PyCall call;
    std::size_t m;
    FirstPoint start;
    void operator()(const double* x, double* f) {
        if (start.take(x, f)) return;
        read_array(call(x).ptr(), f, m, 1, false, true, ShapeFault::value_error, "`fun`");
    }
};

// curve_fit's residuals with no Python wrapper between: (f(xdata, p_0, ..., p_{n-1}) - y_i)
// times w_i when weights are given, the parameters passed as Python floats. The model's
// values are read as NumPy reads them (C order, so ravel's order); one value stands for all.
struct PyModel {
    py::object fn, xdata;
    const double* y = nullptr;
    const double* w = nullptr;
    std::size_t m = 0, n = 0;
    FirstPoint start;
    std::vector<py::object> held;  // the parameters of the call under way
    std::vector<PyObject*> argv;   // xdata, then the parameters
    void operator()(const double* p, double* f) {
        if (start.take(p, f)) return;
        held.resize(n);
        argv.resize(n + 1);
        argv[0] = xdata.ptr();
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* v = PyFloat_FromDouble(p[j]);
            if (v == nullptr) throw py::error_already_set();
            held[j] = py::reinterpret_steal<py::object>(v);
            argv[1 + j] = v;
        }
        PyObject* r = PyObject_Vectorcall(fn.ptr(), argv.data(), n + 1, nullptr);
        if (r == nullptr) throw py::error_already_set();
        py::object res = py::reinterpret_steal<py::object>(r);
        if (is_complex(res.ptr())) throw py::type_error(complex_result("`f`", res.ptr()));
        const auto a = as_float_array(res.ptr());
        if (!a) throw py::type_error("`f` must return numbers; it returned " + type_name(res.ptr()));
        const std::size_t size = static_cast<std::size_t>(a.size());
        if (size != m && size != 1)
            throw py::value_error("`f` returned " + std::to_string(size) + " values for " +
                                  std::to_string(m) + " data points");
        const double* v = a.data();
        for (std::size_t i = 0; i < m; ++i) {
            const double d = v[size == 1 ? 0 : i] - y[i];
            f[i] = w != nullptr ? w[i] * d : d;
        }
    }
};

struct PyJacobian {
    PyCall call;
    std::size_t m, n;
    void operator()(const double* x, double* J) {
        read_array(call(x).ptr(), J, m, n, true, true, ShapeFault::value_error, "`jac`");
    }
};

struct PyLoss {
    py::object fn;
    std::size_t m;
    void operator()(const double* z, double* rho) {
        py::object r = fn(new_float_array(z, m));
        const auto a = as_float_array(r.ptr());
        if (!a || a.ndim() != 2 || a.shape(0) != 3 || static_cast<std::size_t>(a.shape(1)) != m)
            throw py::value_error("`loss` must return an array of shape (3, " + std::to_string(m) +
                                  ")");
        std::memcpy(rho, a.data(), 3 * m * sizeof(double));
    }
};

struct NativeVector {
    CVectorFn fn;
    std::int64_t m, n;
    void* data;
    void operator()(const double* x, double* out) const { fn(x, out, m, n, data); }
};

opt::Loss loss_of(const std::string& name) {
    if (name == "linear") return opt::Loss::linear;
    if (name == "soft_l1") return opt::Loss::soft_l1;
    if (name == "huber") return opt::Loss::huber;
    if (name == "cauchy") return opt::Loss::cauchy;
    if (name == "arctan") return opt::Loss::arctan;
    if (name == "callable") return opt::Loss::callable;
    throw py::value_error("unknown loss " + name);
}

std::vector<double> to_vector(const Array& a) { return {a.data(), a.data() + a.size()}; }

// A compiled function's user_data: an address, or a C-contiguous array (checked by the caller)
// whose data it points at, taken here so that a loop of small fits need not ask NumPy for it.
std::uintptr_t user_data_address(const py::object& data) {
    if (py::isinstance<py::array>(data))
        return reinterpret_cast<std::uintptr_t>(py::reinterpret_borrow<py::array>(data).data());
    return data.cast<std::uintptr_t>();
}

py::dict run(py::object fun, std::uintptr_t fun_address, py::object fun_user_data, Array x0,
             std::optional<Array> f0, std::size_t m, py::tuple args, py::object jac,
             std::uintptr_t jac_address, py::object jac_user_data, py::object loss_fn,
             const std::string& method, const std::string& loss, double ftol, double xtol,
             double gtol, std::optional<Array> x_scale, bool jac_scale, double f_scale,
             std::size_t max_nfev, bool central, double rel_step, std::optional<Array> lb,
             std::optional<Array> ub, py::object model, py::object xdata,
             std::optional<Array> ydata, std::optional<Array> weights,
             std::optional<Indices> sparsity_start, std::optional<Indices> sparsity_rows) {
    const std::size_t n = static_cast<std::size_t>(x0.size());
    const std::uintptr_t fun_data = user_data_address(fun_user_data);
    const std::uintptr_t jac_data = user_data_address(jac_user_data);
    opt::LeastSquaresOptions o;
    o.method = method == "lm" ? opt::LsqMethod::lm : opt::LsqMethod::trf;
    o.ftol = ftol;
    o.xtol = xtol;
    o.gtol = gtol;
    if (x_scale) o.x_scale = to_vector(*x_scale);
    o.jac_scale = jac_scale;
    o.loss = loss_of(loss);
    o.f_scale = f_scale;
    o.max_nfev = max_nfev;
    o.central = central;
    o.rel_step = rel_step;
    if (lb) o.lb = to_vector(*lb);
    if (ub) o.ub = to_vector(*ub);
    if (sparsity_start && sparsity_rows) {
        o.sparsity_start.assign(sparsity_start->data(), sparsity_start->data() + sparsity_start->size());
        o.sparsity_rows.assign(sparsity_rows->data(), sparsity_rows->data() + sparsity_rows->size());
    }

    PyResidual py_fun{PyCall(fun, args, n), m, {}};
    if (f0) {
        py_fun.start.x0 = to_vector(x0);
        py_fun.start.f0 = to_vector(*f0);
    }
    PyJacobian py_jac{PyCall(jac, args, n), m, n};
    PyLoss py_loss{loss_fn, m};
    NativeVector native_fun{reinterpret_cast<CVectorFn>(fun_address), static_cast<std::int64_t>(m),
                            static_cast<std::int64_t>(n), reinterpret_cast<void*>(fun_data)};
    NativeVector native_jac{reinterpret_cast<CVectorFn>(jac_address), static_cast<std::int64_t>(m),
                            static_cast<std::int64_t>(n), reinterpret_cast<void*>(jac_data)};

    opt::LeastSquaresProblem p;
    p.m = m;
    p.n = n;
    bool all_native = true;
    PyModel py_model;
    if (!model.is_none()) {
        if (!ydata || static_cast<std::size_t>(ydata->size()) != m ||
            (weights && static_cast<std::size_t>(weights->size()) != m))
            throw py::value_error("ydata and weights must have m values");
        py_model.fn = model;
        py_model.xdata = xdata;
        py_model.y = ydata->data();
        py_model.w = weights ? weights->data() : nullptr;
        py_model.m = m;
        py_model.n = n;
        py_model.start = py_fun.start;
    }
    if (fun_address != 0) {
        p.fun = native_fun;
    } else if (!model.is_none()) {
        p.fun = py_model;
        all_native = false;
    } else {
        p.fun = py_fun;
        all_native = false;
    }
    if (jac_address != 0) {
        p.jac = native_jac;
    } else if (!jac.is_none()) {
        p.jac = py_jac;
        all_native = false;
    }
    if (!loss_fn.is_none()) {
        p.loss = py_loss;
        all_native = false;
    }

    opt::LeastSquaresResult r;
    {
        std::optional<Unlocked> release;
        if (all_native) release.emplace();
        r = opt::least_squares(p, to_vector(x0), o);
    }
    py::dict out;
    out["x"] = new_float_array(r.x.data(), r.x.size());
    out["cost"] = r.cost;
    out["fun"] = new_float_array(r.fun.data(), r.fun.size());
    py::array_t<double> J({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
    std::memcpy(J.mutable_data(), r.jac.data(), std::min(r.jac.size(), m * n) * sizeof(double));
    out["jac"] = J;
    out["grad"] = new_float_array(r.grad.data(), r.grad.size());
    out["optimality"] = r.optimality;
    py::array_t<int> active(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) active.mutable_data()[i] = r.active_mask[i];
    out["active_mask"] = active;
    out["nfev"] = r.nfev;
    out["njev"] = r.njev;
    out["status"] = r.status;
    out["message"] = r.message;
    out["success"] = r.success;
    return out;
}

// inv(J^T J) for J (m x n) from its SVD: sum over k of V(i, k) V(j, k) / s_k^2 in ascending k,
// or None when a singular value is at most eps * max(m, n) * s_0 (the rank is below n).
py::object covariance(Array a) {
    if (a.ndim() != 2) throw py::value_error("expected a 2-D array");
    const std::size_t m = static_cast<std::size_t>(a.shape(0)), n = static_cast<std::size_t>(a.shape(1));
    std::vector<double> s(n), v(n * n), c(n * n, 0.0);
    opt::jacobian_svd(m, n, a.data(), s.data(), v.data());
    const double threshold = std::numeric_limits<double>::epsilon() *
                             static_cast<double>(std::max(m, n)) * (n > 0 ? s[0] : 0.0);
    for (std::size_t k = 0; k < n; ++k)
        if (!(s[k] > threshold)) return py::none();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double t = 0.0;
            for (std::size_t k = 0; k < n; ++k) t += (v[i * n + k] / s[k]) * (v[j * n + k] / s[k]);
            c[i * n + j] = t;
        }
    py::object out = new_float_array(c.data(), c.size());
    return out.attr("reshape")(n, n);
}

}  // namespace

void register_least_squares(py::module_& m) {
    m.def("least_squares", &run, "The loop behind tavilon.least_squares (arguments normalised there).",
          py::arg("fun"), py::arg("fun_address"), py::arg("fun_data"), py::arg("x0"),
          py::arg("f0"), py::arg("m"), py::arg("args"), py::arg("jac"), py::arg("jac_address"),
          py::arg("jac_data"), py::arg("loss_fn"), py::arg("method"), py::arg("loss"),
          py::arg("ftol"), py::arg("xtol"), py::arg("gtol"), py::arg("x_scale"),
          py::arg("jac_scale"), py::arg("f_scale"), py::arg("max_nfev"), py::arg("central"),
          py::arg("rel_step"), py::arg("lb"), py::arg("ub"), py::arg("model") = py::none(),
          py::arg("xdata") = py::none(), py::arg("ydata") = std::nullopt,
          py::arg("weights") = std::nullopt, py::arg("sparsity_start") = std::nullopt,
          py::arg("sparsity_rows") = std::nullopt);
    m.def("fit_covariance", &covariance, "inv(J^T J) from the SVD of J, or None below full rank.",
          py::arg("a"));
}
