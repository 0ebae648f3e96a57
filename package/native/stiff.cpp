// A Python Jacobian's result, read row-major through the shared readers.
#include "stiff.hpp"

#include "callbacks.hpp"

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
    read_array(r.ptr(), J, n_, n_, true, false, ShapeFault::value_error, "`jac`");
}
