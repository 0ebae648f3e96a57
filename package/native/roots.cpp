// tavilon._native root finders: the bridges between the package's find_root, root_scalar and
// root and the library's loops. Python callables are called with fresh float64 arrays;
// compiled functions directly, with the GIL released when nothing in the run is Python.
#include "tavilon/optim/find_root.hpp"
#include "tavilon/optim/root.hpp"
#include "tavilon/optim/scalar_minimize.hpp"
#include "tavilon/optim/scalar_roots.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <pybind11/stl.h>
#include <string>
#include <utility>
#include <vector>

#include "callbacks.hpp"
#include "native.hpp"

namespace opt = Tavilon::optim;

namespace {

using CElementFunction = opt::ElementFunction;

// Each array has n = r.x.size() entries, one per element of the batch. ints copies nit, nfev and
// status, which must hold n entries too.
py::dict roots_dict(const opt::BracketRoots& r) {
    const std::size_t n = r.x.size();
    auto ints = [n](const std::vector<std::int32_t>& v) {
        py::array_t<std::int32_t> a(static_cast<py::ssize_t>(n));
        // The copy is skipped for an empty batch, so an empty vector's data() is never read.
        if (n > 0) std::memcpy(a.mutable_data(), v.data(), n * sizeof(std::int32_t));
        return a;
    };
    py::dict d;
    d["x"] = new_float_array(r.x.data(), n);
    d["f_x"] = new_float_array(r.f_x.data(), n);
    d["xl"] = new_float_array(r.xl.data(), n);
    d["xr"] = new_float_array(r.xr.data(), n);
    d["fl"] = new_float_array(r.fl.data(), n);
    d["fr"] = new_float_array(r.fr.data(), n);
    d["nit"] = ints(r.nit);
    d["nfev"] = ints(r.nfev);
    d["status"] = ints(r.status);
    return d;
}

// Gathers the four stopping tolerances into the library's struct, field by field.
opt::BracketTolerances tolerances(double xatol, double xrtol, double fatol, double frtol) {
    opt::BracketTolerances t;
    t.xatol = xatol;
    t.xrtol = xrtol;
    t.fatol = fatol;
    t.frtol = frtol;
    return t;
}

// f's values at the m points just passed, as floats written to out.
void read_values(PyObject* r, double* out, std::size_t m) {
    // A result that cannot be read as a float array raises TypeError naming its type.
    const auto a = as_float_array(r);
    if (!a)
        throw py::type_error("`f` must return an array of real numbers; it returned " +
                             type_name(r));
    // The element count must be m, and at most one dimension is allowed. With m = 1, a bare scalar
    // (0-d, size 1) is accepted, but an (m, 1) column is refused.
    if (static_cast<std::size_t>(a.size()) != m || a.ndim() > 1)
        throw py::value_error(
            "`f` must return an array of the shape of its argument x, (" + std::to_string(m) +
            ",); it returned one of " + std::to_string(a.size()) + " elements");
    if (m > 0) std::memcpy(out, a.data(), m * sizeof(double));
}

// report(snapshot) -> True to stop; called before the first iteration and after each.
bool ask(const py::object& report, const opt::ChandrupatlaBatch& batch) {
    // With no report the loop is never stopped by it; otherwise the snapshot is turned into the
    // same dict the final result uses.
    if (report.is_none()) return false;
    return report(roots_dict(batch.snapshot())).cast<bool>();
}

// The batch driven by a vectorised Python f: one call per iteration on the active elements,
// with args cut down to them as elements leave.
py::dict find_root_python(py::object f, py::array_t<double, py::array::c_style> a,
                          py::array_t<double, py::array::c_style> b,
                          py::array_t<double, py::array::c_style> fa,
                          py::array_t<double, py::array::c_style> fb, py::list args,
                          double xatol, double xrtol, double fatol, double frtol,
                          std::int64_t maxiter, py::object report) {
    // fa and fb are f's values at the bracket ends, computed by the caller; the batch starts from
    // them without calling f.
    const std::size_t count = static_cast<std::size_t>(a.size());
    opt::ChandrupatlaBatch batch(count, a.data(), b.data(), fa.data(), fb.data(),
                                 tolerances(xatol, xrtol, fatol, frtol), maxiter);
    // Owned copies of args, so each one can be replaced by its boolean-indexed slice as elements
    // finish.
    std::vector<py::object> held;
    for (auto arg : args) held.push_back(py::reinterpret_borrow<py::object>(arg));
    // stopped has one flag per element of the last call, and before is that call's element count.
    // For example, before = 4 and stopped = {0,1,0,0} give keep = [T,F,T,T], so each arg shrinks
    // from 4 rows to 3.
    auto cut_args = [&](const std::vector<unsigned char>& stopped, std::size_t before) {
        std::size_t gone = 0;
        for (unsigned char s : stopped) gone += s;
        // Nothing is cut when no element left, when there are no args, or when the batch is
        // finished and no further call will be made.
        if (gone == 0 || held.empty() || batch.active() == 0) return;
        py::array_t<bool> keep(static_cast<py::ssize_t>(before));
        bool* k = keep.mutable_data();
        for (std::size_t i = 0; i < before; ++i) k[i] = stopped[i] == 0;
        for (auto& arg : held) arg = arg[keep];
    };
    // The elements that stopped at the start leave args before the first call, as they do
    // after every iteration.
    if (batch.active() < count && !held.empty() && batch.active() > 0) {
        // Here the mask spans all count elements and is built from active_index, which gives the
        // original positions still running.
        py::array_t<bool> keep(static_cast<py::ssize_t>(count));
        bool* k = keep.mutable_data();
        std::memset(k, 0, count);
        for (std::size_t i : batch.active_index()) k[i] = true;
        for (auto& arg : held) arg = arg[keep];
    }
    // Called before the first iteration, so report can stop the run before f is ever called.
    bool stopped_by_callback = ask(report, batch);
    std::vector<double> x, fx;
    // Slot 0 takes this iteration's x; the rest are refilled on every pass, since held may have
    // been replaced by sliced arrays.
    std::vector<PyObject*> argv(1 + held.size());
    while (!stopped_by_callback && batch.running()) {
        const std::size_t m = batch.active();
        x.resize(m);
        fx.resize(m);
        batch.points(x.data());
        py::object xa = new_float_array(x.data(), m);
        argv[0] = xa.ptr();
        for (std::size_t i = 0; i < held.size(); ++i) argv[1 + i] = held[i].ptr();
        PyObject* r = PyObject_Vectorcall(f.ptr(), argv.data(), argv.size(), nullptr);
        // A null result means f raised; the pending Python exception is rethrown as is.
        if (r == nullptr) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(r);
        read_values(result.ptr(), fx.data(), m);
        // advance returns the per-element stopped flags for the m elements just evaluated; they
        // are used after report is asked, to shrink args.
        const auto& stopped = batch.advance(fx.data());
        stopped_by_callback = ask(report, batch);
        cut_args(stopped, m);
    }
    // finish receives callback when report stopped the loop, and max_iterations otherwise.
    return roots_dict(batch.finish(stopped_by_callback ? opt::BracketStatus::callback
                                                       : opt::BracketStatus::max_iterations));
}

// A compiled f(x, args_i, nargs, user_data), element i's parameters in row i of params.
struct NativeElement {
    // params is row-major with nargs columns: element i's row starts at params + i * nargs. With
    // nargs = 0, every element gets the same pointer.
    CElementFunction fn;
    const double* params;
    std::int64_t nargs;
    void* data;
    double operator()(double x, std::size_t i) const {
        return fn(x, params + i * static_cast<std::size_t>(nargs), nargs, data);
    }
};

py::dict find_root_native(std::uintptr_t address, std::uintptr_t user_data,
                          py::array_t<double, py::array::c_style> a,
                          py::array_t<double, py::array::c_style> b,
                          py::array_t<double, py::array::c_style> params, double xatol,
                          double xrtol, double fatol, double frtol, std::int64_t maxiter,
                          py::object report) {
    const std::size_t count = static_cast<std::size_t>(a.size());
    // Only a 2-D params supplies per-element arguments (one row each); any other shape gives nargs
    // = 0.
    const std::int64_t nargs = params.ndim() == 2 ? params.shape(1) : 0;
    NativeElement fn{reinterpret_cast<CElementFunction>(address), params.data(), nargs,
                     reinterpret_cast<void*>(user_data)};
    const auto tol = tolerances(xatol, xrtol, fatol, frtol);
    // With no callback the library runs every element itself, with the lock released for the whole
    // run.
    if (report.is_none()) {
        opt::BracketRoots r;
        {
            Unlocked release;
            r = opt::find_root_elementwise(fn.fn, fn.params, nargs, fn.data, count, a.data(),
                                           b.data(), tol, maxiter);
        }
        return roots_dict(r);
    }
    // With a callback the elements advance together, an iteration at a time.
    std::vector<double> fa(count), fb(count);
    // Unlike the Python path, the end values are computed here, with the lock held.
    for (std::size_t i = 0; i < count; ++i) fa[i] = fn(a.data()[i], i);
    for (std::size_t i = 0; i < count; ++i) fb[i] = fn(b.data()[i], i);
    opt::ChandrupatlaBatch batch(count, a.data(), b.data(), fa.data(), fb.data(), tol, maxiter);
    bool stopped_by_callback = ask(report, batch);
    std::vector<double> x, fx;
    while (!stopped_by_callback && batch.running()) {
        const std::size_t m = batch.active();
        x.resize(m);
        fx.resize(m);
        batch.points(x.data());
        const auto& index = batch.active_index();
        // index maps active slot k back to its original element, so that element's parameter row
        // is used.
        for (std::size_t k = 0; k < m; ++k) fx[k] = fn(x[k], index[k]);
        // The stopped flags are not needed here, because a compiled f has no args to cut down.
        batch.advance(fx.data());
        stopped_by_callback = ask(report, batch);
    }
    return roots_dict(batch.finish(stopped_by_callback ? opt::BracketStatus::callback
                                                       : opt::BracketStatus::max_iterations));
}

using CScalar = double (*)(double, void*);

// f(x, *args) for a Python callable taking and returning a float.
struct PyScalar {
    py::object fn;
    // argv holds args' pointers without taking references; the tuple passed in by the caller keeps
    // them alive for the run.
    std::vector<PyObject*> argv;
    const char* who;
    PyScalar(py::object f, const py::tuple& args, const char* name) : fn(std::move(f)), who(name) {
        argv.assign(1 + args.size(), nullptr);
        for (std::size_t i = 0; i < args.size(); ++i) argv[1 + i] = args[i].ptr();
    }
    double operator()(double x) {
        py::object arg = py::reinterpret_steal<py::object>(PyFloat_FromDouble(x));
        argv[0] = arg.ptr();
        PyObject* r = PyObject_Vectorcall(fn.ptr(), argv.data(), argv.size(), nullptr);
        if (r == nullptr) throw py::error_already_set();
        // result owns the returned reference, so it is released after read_single has read r,
        // including when read_single throws.
        py::object result = py::reinterpret_steal<py::object>(r);
        // who names the callable in the error; a result that is not one real number raises
        // TypeError.
        return read_single(r, who, "a real number", ShapeFault::type_error);
    }
};

struct NativeScalar {
    CScalar fn;
    void* data;
    double operator()(double x) const { return fn(x, data); }
};

// One of f, fprime, fprime2: Python when address is 0, absent when also None.
struct ScalarSlot {
    std::optional<PyScalar> py;
    // Stays null when the callable is Python or absent; ref is then set from py, or left empty.
    NativeScalar native{nullptr, nullptr};
    opt::ScalarFunction ref;
    bool python = false;
    ScalarSlot(py::object fn, std::uintptr_t address, std::uintptr_t data, const py::tuple& args,
               const char* who) {
        // A non-zero address takes precedence over fn. With address 0 and fn None, ref stays empty
        // and python stays false.
        if (address != 0) {
            native = NativeScalar{reinterpret_cast<CScalar>(address), reinterpret_cast<void*>(data)};
            ref = opt::ScalarFunction(native);
        } else if (!fn.is_none()) {
            py.emplace(std::move(fn), args, who);
            ref = opt::ScalarFunction(*py);
            python = true;
        }
    }
    // Copying is deleted because ref is set from this slot's own members, native or *py.
    ScalarSlot(const ScalarSlot&) = delete;
};

py::dict root_scalar(const std::string& method, py::object f, std::uintptr_t f_address,
                     std::uintptr_t f_data, py::object fprime, std::uintptr_t fprime_address,
                     std::uintptr_t fprime_data, py::object fprime2,
                     std::uintptr_t fprime2_address, std::uintptr_t fprime2_data,
                     py::tuple args, double a, double b, double x0, double x1, bool has_x1,
                     double xtol, double rtol, std::int64_t maxiter, int k) {
    ScalarSlot fs(f, f_address, f_data, args, "`f`");
    ScalarSlot d1(fprime, fprime_address, fprime_data, args, "`fprime`");
    ScalarSlot d2(fprime2, fprime2_address, fprime2_data, args, "`fprime2`");
    // Unlike nelder_mead, a negative maxiter is refused here rather than taken as no limit.
    if (maxiter < 0) throw py::value_error("maxiter must be a non-negative int");
    const auto iters = static_cast<std::size_t>(maxiter);
    // The lock is released only when none of the three slots is Python.
    const bool python = fs.python || d1.python || d2.python;
    opt::ScalarRootResult r;
    {
        std::optional<Unlocked> release;
        if (!python) release.emplace();
        // Both names make the same call with all three slots, so the difference between them comes
        // from which derivative slots are filled.
        if (method == "newton" || method == "halley")
            r = opt::newton_root(fs.ref, d1.ref, d2.ref, x0, xtol, rtol, iters);
        else if (method == "secant")
            r = opt::secant_root(fs.ref, x0, has_x1, x1, xtol, rtol, iters);
        else {
            // Any name not listed raises ValueError, naming the method.
            opt::BracketMethod m;
            if (method == "bisect")
                m = opt::BracketMethod::bisect;
            else if (method == "brentq")
                m = opt::BracketMethod::brentq;
            else if (method == "brenth")
                m = opt::BracketMethod::brenth;
            else if (method == "ridder")
                m = opt::BracketMethod::ridder;
            else if (method == "toms748")
                m = opt::BracketMethod::toms748;
            else
                throw py::value_error("Unknown solver " + method);
            // k is passed only to the bracketing methods; the Newton-type and secant calls ignore
            // it.
            r = opt::bracket_root(m, fs.ref, a, b, xtol, rtol, iters, k);
        }
    }
    py::dict d;
    d["root"] = r.root;
    d["iterations"] = r.iterations;
    d["function_calls"] = r.function_calls;
    d["flag"] = static_cast<int>(r.flag);
    d["gap"] = r.gap;
    return d;
}

using CVector = void (*)(const double*, double*, std::int64_t, void*);

// fun(x, *args) -> n numbers, or jac(x, *args) -> an n x n array, for a Python callable.
struct PyVector {
    PyCall call;
    // true for jac, which is read as n × n; false for fun, which is read as n values. who names
    // the callable in the error.
    bool matrix;
    const char* who;
    PyVector(py::object f, const py::tuple& args, std::size_t unknowns, bool square,
             const char* name)
        : call(std::move(f), args, unknowns), matrix(square), who(name) {}
    void operator()(const double* x, double* out) {
        const std::size_t n = call.n();
        read_array(call(x).ptr(), out, n, matrix ? n : 1, matrix, false, ShapeFault::type_error,
                   who);
    }
};

struct NativeVector {
    CVector fn;
    std::int64_t n;
    void* data;
    // The compiled function receives n and writes into out, n values for fun or n*n for jac; data
    // is handed through untouched.
    void operator()(const double* x, double* out) const { fn(x, out, n, data); }
};

py::dict root(const std::string& method, py::object fun, std::uintptr_t fun_address,
              std::uintptr_t fun_data, py::object jac, std::uintptr_t jac_address,
              std::uintptr_t jac_data, py::array_t<double, py::array::c_style> x0,
              py::tuple args, double xtol, double ftol, double gtol, std::size_t maxfev,
              double epsfcn, double factor, std::vector<double> diag) {
    const std::size_t n = static_cast<std::size_t>(x0.size());
    std::vector<double> x(x0.data(), x0.data() + n);
    std::optional<PyVector> py_fun, py_jac;
    // Both compiled wrappers are built even from an address of 0, but each is installed only when
    // its address is non-zero.
    NativeVector native_fun{reinterpret_cast<CVector>(fun_address), static_cast<std::int64_t>(n),
                            reinterpret_cast<void*>(fun_data)};
    NativeVector native_jac{reinterpret_cast<CVector>(jac_address), static_cast<std::int64_t>(n),
                            reinterpret_cast<void*>(jac_data)};
    opt::RootProblem p;
    bool python = false;
    if (fun_address != 0) {
        p.fun = native_fun;
    } else {
        py_fun.emplace(fun, args, n, false, "`fun`");
        p.fun = *py_fun;
        python = true;
    }
    // A jac that has no address and is None leaves p.jac empty.
    if (jac_address != 0) {
        p.jac = native_jac;
    } else if (!jac.is_none()) {
        py_jac.emplace(jac, args, n, true, "`jac`");
        p.jac = *py_jac;
        python = true;
    }
    opt::RootResult r;
    {
        std::optional<Unlocked> release;
        // The lock is released only when neither fun nor jac is Python.
        if (!python) release.emplace();
        // Any method other than "hybr" runs Levenberg–Marquardt; ftol and gtol are used only on
        // that path.
        if (method == "hybr") {
            opt::HybridOptions o;
            o.xtol = xtol;
            o.maxfev = maxfev;
            o.epsfcn = epsfcn;
            o.factor = factor;
            o.diag = diag;
            r = opt::root_hybrid(p, std::move(x), o);
        } else {
            opt::LevenbergMarquardtOptions o;
            o.xtol = xtol;
            o.ftol = ftol;
            o.gtol = gtol;
            o.maxfev = maxfev;
            o.epsfcn = epsfcn;
            o.factor = factor;
            o.diag = diag;
            r = opt::root_levenberg_marquardt(p, std::move(x), o);
        }
    }
    py::dict d;
    d["x"] = new_float_array(r.x.data(), n);
    d["fun"] = new_float_array(r.fun.data(), n);
    d["nfev"] = r.nfev;
    d["njev"] = r.njev;
    d["status"] = r.status;
    py::array_t<double> fjac({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    // r.fjac is copied only when it is non-empty, and it then holds n*n values.
    if (!r.fjac.empty()) std::memcpy(fjac.mutable_data(), r.fjac.data(), n * n * sizeof(double));
    d["fjac"] = fjac;
    d["r"] = new_float_array(r.r.data(), r.r.size());
    d["qtf"] = new_float_array(r.qtf.data(), r.qtf.size());
    py::array_t<std::int32_t> ipvt(static_cast<py::ssize_t>(r.ipvt.size()));
    // The pivot indices are narrowed to int32 one by one, since the library's element type is not
    // assumed to be int32.
    for (std::size_t i = 0; i < r.ipvt.size(); ++i) ipvt.mutable_data()[i] = r.ipvt[i];
    d["ipvt"] = ipvt;
    return d;
}

// minimize_scalar's loops; bracket holds 0, 2 or 3 points.
py::dict minimize_scalar(const std::string& method, py::object f, std::uintptr_t f_address,
                         std::uintptr_t f_data, py::tuple args, std::vector<double> bracket,
                         double lower, double upper, double tol, std::int64_t maxiter) {
    ScalarSlot fs(f, f_address, f_data, args, "`fun`");
    if (maxiter < 0) throw py::value_error("maxiter must be a non-negative int");
    const auto iters = static_cast<std::size_t>(maxiter);
    opt::ScalarMinimum r;
    // Stays true for "bounded", which needs no bracket.
    bool valid = true;
    opt::MinimumBracket b;
    {
        std::optional<Unlocked> release;
        if (!fs.python) release.emplace();
        if (method == "bounded") {
            r = opt::minimize_bounded(fs.ref, lower, upper, tol, iters);
        } else {
            // Three points are checked as a bracket as given, and two are the start of a bracket
            // search. With fewer than two (no bracket), the search starts from 0 and 1.
            if (bracket.size() == 3)
                b = opt::checked_bracket(fs.ref, bracket[0], bracket[1], bracket[2]);
            else if (bracket.size() == 2)
                b = opt::bracket_minimum(fs.ref, bracket[0], bracket[1]);
            else
                b = opt::bracket_minimum(fs.ref, 0.0, 1.0);
            valid = b.valid;
            if (valid)
                r = method == "brent" ? opt::minimize_brent(fs.ref, b, tol, iters)
                                      : opt::minimize_golden(fs.ref, b, tol, iters);
        }
    }
    py::dict d;
    d["valid"] = valid;
    // A failed bracket returns its three points, their values and the call count in place of a
    // minimum.
    if (!valid) {
        d["points"] = py::make_tuple(b.xa, b.xb, b.xc, b.fa, b.fb, b.fc);
        d["nfev"] = b.calls;
        return d;
    }
    d["x"] = r.x;
    d["fun"] = r.fun;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    d["status"] = r.status;
    return d;
}

}  // namespace

// Registers the five bridges; the keyword names match the ones used by the package's Python
// wrappers.
void register_roots(py::module_& m) {
    m.def("find_root_python", &find_root_python,
          "Chandrupatla's method over a batch with a vectorised Python f.", py::arg("f"),
          py::arg("a"), py::arg("b"), py::arg("fa"), py::arg("fb"), py::arg("args"),
          py::arg("xatol"), py::arg("xrtol"), py::arg("fatol"), py::arg("frtol"),
          py::arg("maxiter"), py::arg("report"));
    m.def("find_root_native", &find_root_native,
          "Chandrupatla's method with a compiled f called element by element.",
          py::arg("address"), py::arg("user_data"), py::arg("a"), py::arg("b"),
          py::arg("params"), py::arg("xatol"), py::arg("xrtol"), py::arg("fatol"),
          py::arg("frtol"), py::arg("maxiter"), py::arg("report"));
    m.def("root_scalar", &root_scalar, "The loops behind tavilon.root_scalar.", py::arg("method"),
          py::arg("f"), py::arg("f_address"), py::arg("f_data"), py::arg("fprime"),
          py::arg("fprime_address"), py::arg("fprime_data"), py::arg("fprime2"),
          py::arg("fprime2_address"), py::arg("fprime2_data"), py::arg("args"), py::arg("a"),
          py::arg("b"), py::arg("x0"), py::arg("x1"), py::arg("has_x1"), py::arg("xtol"),
          py::arg("rtol"), py::arg("maxiter"), py::arg("k"));
    m.def("root", &root, "The loops behind tavilon.root.", py::arg("method"), py::arg("fun"),
          py::arg("fun_address"), py::arg("fun_data"), py::arg("jac"), py::arg("jac_address"),
          py::arg("jac_data"), py::arg("x0"), py::arg("args"), py::arg("xtol"), py::arg("ftol"),
          py::arg("gtol"), py::arg("maxfev"), py::arg("epsfcn"), py::arg("factor"),
          py::arg("diag"));
    m.def("minimize_scalar", &minimize_scalar, "The loops behind tavilon.minimize_scalar.",
          py::arg("method"), py::arg("f"), py::arg("f_address"), py::arg("f_data"),
          py::arg("args"), py::arg("bracket"), py::arg("lower"), py::arg("upper"), py::arg("tol"),
          py::arg("maxiter"));
}
