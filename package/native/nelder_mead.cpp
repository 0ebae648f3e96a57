// tavilon._native.nelder_mead: the bridge between minimize(method="Nelder-Mead") and the
// library's simplex loop. fun is a Python callable (a fresh float64 array per call) or a
// compiled objective called directly, with the GIL released when nothing else is Python.
#include "tavilon/optim/nelder_mead.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "callbacks.hpp"
#include "native.hpp"

namespace opt = Tavilon::optim;

namespace {

using CObjective = double (*)(const double*, std::int64_t, void*);

// SciPy's simplex takes any result of one element; a wrong one is its ValueError.
struct PyObjective {
    PyCall call;
    double operator()(const double* x) {
        return read_single(call(x).ptr(), "`fun`", "a scalar", ShapeFault::value_error);
    }
};

struct NativeObjective {
    CObjective fn;
    std::int64_t n;
    void* data;
    double operator()(const double* x) const { return fn(x, n, data); }
};

// report(x, f) -> True to stop, after every iteration.
struct Report {
    py::object fn;
    bool operator()(const opt::SimplexIterate& it) {
        return fn(new_float_array(it.x, it.n), it.fun).cast<bool>();
    }
};

py::dict nelder_mead(py::object fun, std::uintptr_t fun_address, std::uintptr_t fun_data,
                     py::array_t<double, py::array::c_style | py::array::forcecast> x0,
                     py::tuple args, double xatol, double fatol, bool adaptive,
                     std::int64_t maxiter, std::int64_t maxfev,
                     std::vector<double> initial_simplex, std::vector<double> lower,
                     std::vector<double> upper, py::object report) {
    // n is x0's element count; x0 was already made C-contiguous float64 by the forcecast array
    // type, so x0.data() can be read as n doubles.
    const std::size_t n = static_cast<std::size_t>(x0.size());
    opt::NelderMeadOptions o;
    o.xatol = xatol;
    o.fatol = fatol;
    o.adaptive = adaptive;
    const auto unlimited = std::numeric_limits<std::size_t>::max();
    // A negative maxiter or maxfev means no limit and becomes the largest size_t: maxiter = -1
    // gives no limit, while maxiter = 200 stays 200.
    o.maxiter = maxiter < 0 ? unlimited : static_cast<std::size_t>(maxiter);
    o.maxfev = maxfev < 0 ? unlimited : static_cast<std::size_t>(maxfev);
    o.initial_simplex = std::move(initial_simplex);
    o.lower = std::move(lower);
    o.upper = std::move(upper);
    // py_fun is declared here, outside the if, so the object f is set from outlives the
    // minimisation call below.
    std::optional<PyObjective> py_fun;
    NativeObjective native{reinterpret_cast<CObjective>(fun_address), static_cast<std::int64_t>(n),
                           reinterpret_cast<void*>(fun_data)};
    Tavilon::FunctionRef<double(const double*)> f;
    // A non-zero fun_address selects the compiled objective, and fun is then never called;
    // fun_data is handed to it untouched as its last argument.
    if (fun_address != 0) {
        f = native;
    } else {
        py_fun.emplace(PyObjective{PyCall(fun, args, n)});
        f = *py_fun;
    }
    // rep is built even when report is None, but cb is set from it only for a real callable;
    // otherwise cb stays empty.
    Report rep{report};
    Tavilon::FunctionRef<bool(const opt::SimplexIterate&)> cb;
    if (!report.is_none()) cb = rep;
    opt::NelderMeadResult r;
    {
        std::optional<Unlocked> release;
        // The lock is released only when neither the objective nor a report callback is Python;
        // the scope's closing brace takes it back before any dict is built.
        if (fun_address != 0 && report.is_none()) release.emplace();
        r = opt::minimize_nelder_mead(f, cb, std::vector<double>(x0.data(), x0.data() + n), o);
    }
    py::dict d;
    d["x"] = new_float_array(r.x.data(), n);
    d["fun"] = r.fun;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    d["status"] = r.status;
    // r.simplex is flat, vertex after vertex, so it fills n + 1 rows of n: for n = 2, that is 3
    // vertices and 6 values.
    py::array_t<double> sim({static_cast<py::ssize_t>(n + 1), static_cast<py::ssize_t>(n)});
    std::copy(r.simplex.begin(), r.simplex.end(), sim.mutable_data());
    d["simplex"] = sim;
    d["fsim"] = new_float_array(r.fsim.data(), r.fsim.size());
    return d;
}

}  // namespace

void register_nelder_mead(py::module_& m) {
    m.def("nelder_mead", &nelder_mead, "The loop behind minimize(method='Nelder-Mead').",
          py::arg("fun"), py::arg("fun_address"), py::arg("fun_data"), py::arg("x0"),
          py::arg("args"), py::arg("xatol"), py::arg("fatol"), py::arg("adaptive"),
          py::arg("maxiter"), py::arg("maxfev"), py::arg("initial_simplex"), py::arg("lower"),
          py::arg("upper"), py::arg("report"));
}
