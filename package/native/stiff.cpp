// The Python side of the implicit methods: the Jacobian and mass matrix as the Python layer
// normalised them, a Python Jacobian's result read row-major, and the messages of failed runs.
#include "stiff.hpp"

#include <cstring>

#include "tavilon/shared/format.hpp"

namespace {

std::vector<double> matrix_of(const py::handle& a, std::size_t n) {
    auto arr = a.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    if (static_cast<std::size_t>(arr.size()) != n * n)
        throw py::value_error("a matrix of shape (n, n) was expected");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

}  // namespace

StiffInputs read_stiff_inputs(const py::dict& opts, std::size_t n) {
    StiffInputs in;
    const auto kind = opts["jac_kind"].cast<std::string>();
    in.args = opts["args"].cast<py::tuple>();
    if (kind == "python") {
        in.kind = StiffInputs::Jac::python;
        in.jac = opts["jac"];
    } else if (kind == "compiled") {
        in.kind = StiffInputs::Jac::compiled;
        auto pair = opts["jac_native"].cast<std::pair<std::uintptr_t, std::uintptr_t>>();
        in.jac_fn = reinterpret_cast<Tavilon::ode::NativeRhs>(pair.first);
        in.jac_data = reinterpret_cast<void*>(pair.second);
    } else if (kind == "constant") {
        in.kind = StiffInputs::Jac::constant;
        in.jac_const = matrix_of(opts["jac"], n);
    }
    if (!opts["jac_sparsity"].is_none()) {
        auto a = opts["jac_sparsity"]
                     .cast<py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>>();
        in.sparsity.assign(a.data(), a.data() + a.size());
    }
    if (!opts["mass"].is_none()) in.mass = matrix_of(opts["mass"], n);
    if (!opts["band"].is_none()) {
        auto band = opts["band"].cast<std::pair<long, long>>();
        in.lband = band.first;
        in.uband = band.second;
    }
    return in;
}

PythonJac::PythonJac(py::handle jac, py::tuple args, std::size_t n) : jac_(jac.ptr()), n_(n) {
    argv_.resize(2 + args.size());
    for (std::size_t i = 0; i < args.size(); ++i) argv_[2 + i] = args[i].ptr();
}

void PythonJac::operator()(double t, const double* y, const double*, double* J) {
    py::object tt = py::reinterpret_steal<py::object>(PyFloat_FromDouble(t));
    if (!tt) throw py::error_already_set();
    py::object yy = new_float_array(y, n_);
    argv_[0] = tt.ptr();
    argv_[1] = yy.ptr();
    PyObject* raw = PyObject_Vectorcall(jac_, argv_.data(), argv_.size(), nullptr);
    if (raw == nullptr) throw py::error_already_set();
    py::object r = py::reinterpret_steal<py::object>(raw);
    // A SciPy sparse matrix is read through its dense form.
    if (!PyList_Check(raw) && !PyTuple_Check(raw) && py::hasattr(r, "toarray") &&
        !py::isinstance<py::array>(r))
        r = r.attr("toarray")();
    const auto a = as_float_array(r.ptr());
    const auto want = static_cast<py::ssize_t>(n_);
    if (!a || a.ndim() != 2 || a.shape(0) != want || a.shape(1) != want) {
        std::string got = type_name(r.ptr());
        if (a) {
            got = "an array of shape (";
            for (py::ssize_t d = 0; d < a.ndim(); ++d)
                got += (d ? ", " : "") + std::to_string(a.shape(d));
            got += a.ndim() == 1 ? ",)" : ")";
        }
        throw py::value_error("`jac` must return an array of shape (" + std::to_string(n_) + ", " +
                              std::to_string(n_) + "); it returned " + got);
    }
    if (n_ > 0) std::memcpy(J, a.data(), n_ * n_ * sizeof(double));
}

std::string stiff_message(const Tavilon::ode::StiffResult& r, const std::string& method,
                          std::size_t max_steps, double min_step) {
    using Tavilon::number;
    using Tavilon::ode::StiffOutcome;
    using Tavilon::ode::StiffTrouble;
    switch (r.outcome) {
        case StiffOutcome::reached_end:
            return "The solver successfully reached the end of the integration interval.";
        case StiffOutcome::stopped:
            return "A termination event occurred.";
        case StiffOutcome::max_steps:
            return "max_steps (" + std::to_string(max_steps) +
                   " attempted steps) reached before the end of the interval; stopped at t=" +
                   number(r.t);
        case StiffOutcome::f_not_finite:
            return method + ": `fun` returned values that are not finite at t=" + number(r.t);
        case StiffOutcome::jac_not_finite:
            return method + ": the Jacobian at t=" + number(r.t) + " has values that are not finite";
        case StiffOutcome::singular:
            return method + ": the iteration matrix is singular at t=" + number(r.t) +
                   " however the step is cut (last step tried " + number(r.h) + ")";
        default:
            break;
    }
    std::string m = method + ": the step size became too small to advance t at t=" + number(r.t) +
                    " (last step tried " + number(r.h);
    if (min_step > 0.0 && r.h < min_step) m += ", below min_step";
    m += ")";
    switch (r.trouble) {
        case StiffTrouble::newton:
            m += "; the Newton iterations do not converge";
            break;
        case StiffTrouble::not_finite:
            m += "; `fun` returns values that are not finite";
            break;
        case StiffTrouble::error_test:
            m += "; the error test keeps failing";
            break;
        case StiffTrouble::singular:
            m += "; the iteration matrix is singular";
            break;
        default:
            break;
    }
    return m;
}
