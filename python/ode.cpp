#include "tavilon/ode.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "numpy.hpp"
#include "tavilon/rk45.hpp"
#include "tavilon/vector.hpp"

using Tavilon::Vector;
using Tavilon::ode::Odesoln;
using Tavilon::ode::RK45Option;

namespace {

// Views into the stored states: each keeps the solution alive and writes through to it.
// A self that is not a solution is refused as a wrong argument (TypeError), like the self of
// every other member.
py::list state_views(py::object self) {
    py::detail::make_caster<Odesoln> caster;
    if (!caster.load(self, false)) throw py::reference_cast_error();
    auto& sol = py::detail::cast_op<Odesoln&>(caster);
    py::list out;
    for (Vector& s : sol.y)
        out.append(py::cast(&s, py::return_value_policy::reference_internal, self));
    return out;
}

// A new (len(y), n) C-contiguous array, n the size of the first state, copied row by row
// through a row-major buffer.
DoubleArray states_to_numpy(const Odesoln& sol) {
    const std::size_t rows = sol.y.size();
    const std::size_t n = rows == 0 ? 0 : sol.y[0].size();
    std::vector<double> buf;
    buf.reserve(rows * n);
    for (const Vector& s : sol.y) buf.insert(buf.end(), s.data().begin(), s.data().end());
    // Built from a pointer with no base object, pybind11 hands back an owned copy.
    return DoubleArray({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)}, buf.data());
}

}  // namespace

// Classes first, so the function signatures show ODESolution and RK45Options.
void register_ode(py::module_& ode) {
    py::class_<Odesoln>(ode, "ODESolution")
        .def_property_readonly("t", [](const Odesoln& s) { return s.t; })
        .def_property_readonly("y", &state_views)
        .def("t_array", [](const Odesoln& s) { return copy_to_numpy(s.t.data(), s.t.size()); })
        .def("y_array", &states_to_numpy);

    py::class_<RK45Option>(ode, "RK45Options")
        .def(py::init<>())
        .def_readwrite("rtol", &RK45Option::rtol)
        .def_readwrite("atol", &RK45Option::atol)
        .def_readwrite("dt_init", &RK45Option::dt_init)
        .def_readwrite("dt_min", &RK45Option::dt_min)
        .def_readwrite("dt_max", &RK45Option::dt_max)
        .def_readwrite("max_steps", &RK45Option::max_steps);

    ode.def("euler", &Tavilon::ode::euler, "Euler method", py::arg("f"), py::arg("t0"),
            py::arg("t_end"), py::arg("y0"), py::arg("dt"));
    ode.def("rk4", &Tavilon::ode::rk4, "Classic 4th-order Runge-Kutta", py::arg("f"), py::arg("t0"),
            py::arg("t_end"), py::arg("y0"), py::arg("dt"));
    // The default options object is converted once, at import; rk45 copies it per call.
    // A Python f is called through an array right-hand side, which saves the std::function
    // wrapper's copies; the signature is rk45's own.
    ode.def(
        "rk45",
        [](Tavilon::ode::Rhs f, double t0, double t_end, Vector y0, RK45Option opts) {
            if (const py::function* pf = tavilon_python::python_function(f)) {
                tavilon_python::PythonArrayRhs rhs(*pf, y0.size());
                return Tavilon::ode::rk45_arrays(rhs, t0, t_end, std::move(y0), opts);
            }
            return Tavilon::ode::rk45(std::move(f), t0, t_end, std::move(y0), opts);
        },
        "Dormand-Prince RK45 (adaptive step)", py::arg("f"), py::arg("t0"), py::arg("t_end"),
        py::arg("y0"), py::arg("opts") = RK45Option());
    ode.def("extract_component", &Tavilon::ode::extract_component);
}
