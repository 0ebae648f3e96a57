#include "bindings.hpp"
#include "tavilon/bfgs.hpp"
#include "tavilon/first_order.hpp"
#include "tavilon/newton.hpp"

namespace opt = Tavilon::optim;

// Classes first: the functions' default options are instances of them. Nothing in this
// submodule has a docstring; the default option objects are converted once, here.
void register_optim(py::module_& optim) {
    py::class_<opt::OptimResult>(optim, "OptimResult")
        .def_readonly("x", &opt::OptimResult::x)
        .def_readonly("f_val", &opt::OptimResult::f_val)
        .def_readonly("iterations", &opt::OptimResult::iterations)
        .def_readonly("converged", &opt::OptimResult::converged)
        .def_readonly("message", &opt::OptimResult::message);

    py::class_<opt::GDOption>(optim, "GDOptions")
        .def(py::init<>())
        .def_readwrite("lr", &opt::GDOption::lr)
        .def_readwrite("tol", &opt::GDOption::tol)
        .def_readwrite("max_iter", &opt::GDOption::max_iter);

    py::class_<opt::AdamOptim>(optim, "AdamOptions")
        .def(py::init<>())
        .def_readwrite("lr", &opt::AdamOptim::lr)
        .def_readwrite("beta1", &opt::AdamOptim::beta1)
        .def_readwrite("beta2", &opt::AdamOptim::beta2)
        .def_readwrite("eps", &opt::AdamOptim::eps)
        .def_readwrite("tol", &opt::AdamOptim::tol)
        .def_readwrite("max_iter", &opt::AdamOptim::max_iter);

    py::class_<opt::NewtonOptim>(optim, "NewtonOptions")
        .def(py::init<>())
        .def_readwrite("tol", &opt::NewtonOptim::tol)
        .def_readwrite("max_iter", &opt::NewtonOptim::max_iter)
        .def_readwrite("h", &opt::NewtonOptim::h)
        .def_readwrite("lambda_", &opt::NewtonOptim::lambda_);

    py::class_<opt::BFGSOptions>(optim, "BFGSOptions")
        .def(py::init<>())
        .def_readwrite("tol", &opt::BFGSOptions::tol)
        .def_readwrite("max_iter", &opt::BFGSOptions::max_iter);

    optim.def("numerical_grad", &opt::numerical_grad, py::arg("f"), py::arg("x"),
              py::arg("eps") = 1e-7);
    optim.def("gradient_descent", &opt::gradient_descent, py::arg("f"), py::arg("grad"),
              py::arg("x0"), py::arg("opts") = opt::GDOption());
    optim.def("adam", &opt::adam, py::arg("f"), py::arg("grad"), py::arg("x0"),
              py::arg("opts") = opt::AdamOptim());
    optim.def("newton", &opt::newton, py::arg("f"), py::arg("x0"),
              py::arg("opts") = opt::NewtonOptim());
    optim.def("bfgs", &opt::bfgs, py::arg("f"), py::arg("grad"), py::arg("x0"),
              py::arg("opts") = opt::BFGSOptions());
}
