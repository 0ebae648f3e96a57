#pragma once

// The implicit methods of solve_ivp (Radau, BDF) as the package drives them: the Jacobian
// in the form the Python layer gave it (a Python or compiled callable, a constant matrix,
// or finite differences, grouped by a sparsity pattern), the mass matrix, and the run
// itself on the recorder that RK45 uses. ode.cpp dispatches here.
#include <cstdint>
#include <string>
#include <vector>

#include "native.hpp"
#include "tavilon/ode/ivp.hpp"
#include "tavilon/ode/bdf.hpp"
#include "tavilon/ode/radau.hpp"
#include "tavilon/shared/stepper.hpp"

struct StiffInputs {
    enum class Jac { differences, python, compiled, constant };
    Jac kind = Jac::differences;
    py::object jac;  // the Python callable
    Tavilon::ode::NativeRhs jac_fn = nullptr;
    void* jac_data = nullptr;
    std::vector<double> jac_const;       // n x n row-major
    std::vector<std::uint8_t> sparsity;  // n x n, empty: dense
    std::vector<double> mass;            // n x n row-major, empty: the identity
    long lband = -1, uband = -1;         // the Jacobian's band, -1: none
    py::tuple args;
};

// The stiff options of opts ("jac_kind", "jac", "jac_native", "jac_sparsity", "mass").
StiffInputs read_stiff_inputs(const py::dict& opts, std::size_t n);

// A Python jac(t, y, *args): its result (any 2-D array-like of shape (n, n)) read row-major.
class PythonJac {
  public:
    PythonJac(py::handle jac, py::tuple args, std::size_t n);
    void operator()(double t, const double* y, const double* f0, double* J);

  private:
    PyObject* jac_;
    std::vector<PyObject*> argv_;
    std::size_t n_;
};

// A compiled jac with the right-hand side's signature, writing n x n values row-major.
struct CompiledJac {
    Tavilon::ode::NativeRhs fn;
    void* user_data;
    std::int64_t n;
    void operator()(double t, const double* y, const double*, double* J) {
        fn(t, y, J, n, user_data);
    }
};

struct ConstantJac {
    const std::vector<double>* J;
    void operator()(double, const double*, const double*, double* out) {
        std::copy(J->begin(), J->end(), out);
    }
};

// The message of a run that ended as r says.
std::string stiff_message(const Tavilon::ode::StiffResult& r, const std::string& method,
                          std::size_t max_steps, double min_step);

// Runs method ("Radau" or "BDF") from y (its final state on return) with the Jacobian of
// in; every accepted step goes to the recorder built from how (its degree set here), and
// tick(t_reached) follows it.
template <class F, class Tick>
Tavilon::ode::StiffResult run_stiff(F& f, const std::string& method, std::vector<double>& y,
                                    Tavilon::ode::StiffSettings s,
                                    Tavilon::ode::IvpRecording& how,
                                    Tavilon::ode::IvpOutput& rec, StiffInputs& in,
                                    Tavilon::ode::StiffCounts& cnt, Tick& tick) {
    namespace ode = Tavilon::ode;
    const std::size_t n = y.size();
    const bool radau = method == "Radau";
    how.degree = radau ? 3 : ode::bdf::max_order;
    ode::IvpRecorder recorder(how, rec, n, s.t0, y.data());
    auto observe = [&](double t_old, double t_new, const double* y_old, const double* y_new,
                       const double* q) {
        const bool go_on = recorder.accept(q, t_old, t_new, y_old, y_new);
        tick(recorder.t_reached());
        return go_on;
    };
    if (!in.mass.empty()) s.mass = in.mass.data();
    s.constant_jac = in.kind == StiffInputs::Jac::constant;
    s.lband = in.lband;
    s.uband = in.uband;
    auto go = [&](auto& jac) {
        ode::StiffResult r;
        if (radau)
            r = ode::drive_radau(f, jac, n, s, y.data(), observe, cnt);
        else
            r = ode::drive_bdf(f, jac, n, s, y.data(), observe, cnt);
        if (r.outcome == ode::StiffOutcome::stopped || r.outcome == ode::StiffOutcome::reached_end)
            r.t = recorder.t_reached();
        return r;
    };
    switch (in.kind) {
        case StiffInputs::Jac::python: {
            PythonJac jac(in.jac, in.args, n);
            return go(jac);
        }
        case StiffInputs::Jac::compiled: {
            CompiledJac jac{in.jac_fn, in.jac_data, static_cast<std::int64_t>(n)};
            return go(jac);
        }
        case StiffInputs::Jac::constant: {
            ConstantJac jac{&in.jac_const};
            return go(jac);
        }
        default: {
            ode::FdJacobian<F> jac(f, n);
            if (!in.sparsity.empty()) jac.set_pattern(in.sparsity.data());
            return go(jac);
        }
    }
}
