// A Python Jacobian's result, read row-major through the shared readers.
#include "stiff.hpp"

#include <algorithm>
#include <cstring>

#include "callbacks.hpp"

PythonJac::PythonJac(py::handle jac, py::tuple args, std::size_t n,
                     const Tavilon::ode::PackedBand* band)
    : jac_(jac.ptr()), n_(n), packed_(band != nullptr) {
    if (band != nullptr) band_ = *band;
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
    if (packed_)
        read_band(r.ptr(), J);
    else
        read_array(r.ptr(), J, n_, n_, true, false, ShapeFault::value_error, "`jac`");
}

void PythonJac::read_band(PyObject* r, double* J) const {
    const char* who = "`jac`";
    const std::size_t n = n_, kl = band_.kl, ku = band_.ku, rows = kl + ku + 1;
    const std::string expected = "(" + std::to_string(n) + ", " + std::to_string(n) +
                                 ") or, its band packed, (" + std::to_string(rows) + ", " +
                                 std::to_string(n) + ")";
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (!a)
        throw py::type_error(
            result_message(who, "an array of real numbers of shape " + expected, type_name(r)));
    const bool two_d = a.ndim() == 2;
    const auto rows_of = two_d ? static_cast<std::size_t>(a.shape(0)) : 0;
    const auto cols_of = two_d ? static_cast<std::size_t>(a.shape(1)) : 0;
    const double* in = a.data();
    if (two_d && rows_of == n && cols_of == n) {
        // The full matrix (also when the packed form would be square too): its band only.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = i > kl ? i - kl : 0;
            const std::size_t hi = std::min(n - 1, i + ku);
            for (std::size_t j = lo; j <= hi; ++j) J[band_.index(i, j)] = in[i * n + j];
        }
    } else if (two_d && rows_of == rows && cols_of == n) {
        if (rows * n > 0) std::memcpy(J, in, rows * n * sizeof(double));
    } else {
        throw py::value_error(
            result_message(who, "an array of shape " + expected, "one of shape " + shape_text(a)));
    }
}
