#include <algorithm>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "native.hpp"
#include "tavilon/linalg/cholesky.hpp"
#include "tavilon/linalg/eig.hpp"
#include "tavilon/linalg/eigh.hpp"
#include "tavilon/linalg/rectangular_lu.hpp"
#include "tavilon/linalg/svd.hpp"
#include "tavilon/linalg/workers.hpp"

namespace la = Tavilon::linalg;

namespace {

// As in linalg.cpp: arrays factored in place arrive from tavilon/linalg.py as fresh
// C-ordered float64 copies that no other Python code holds; the C++ work runs with the
// interpreter lock released and touches no Python object.
using Array = py::array_t<double, py::array::c_style>;

double* owned(Array& a) {
    if (a.ndim() != 2 || !a.writeable()) throw std::invalid_argument("internal: bad buffer");
    return a.mutable_data();
}

std::size_t dim(const py::array& a, py::ssize_t i) { return static_cast<std::size_t>(a.shape(i)); }

Array matrix(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
    Array out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

Array vector(const std::vector<double>& values) {
    Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// L L^T of the square a in place (lower triangle read); returns n, or the failing column.
// workers: the threads the products may share (the bits do not depend on it).
std::size_t cholesky(Array a, std::size_t workers) {
    const std::size_t n = dim(a, 0);
    double* p = owned(a);
    Unlocked unlocked;
    la::Workers shared(workers);
    return la::cholesky_in_place(n, p, n);
}

// T X = B in place on b (n x m), T the lower or upper triangle of t.
void triangular_solve(const Array& t, bool lower, Array b, std::size_t workers) {
    if (t.ndim() != 2 || t.shape(0) != t.shape(1) || b.ndim() != 2 || b.shape(0) != t.shape(0))
        throw std::invalid_argument("internal: bad shapes");
    const std::size_t n = dim(t, 0), m = dim(b, 1);
    const double* pt = t.data();
    double* x = owned(b);
    Unlocked unlocked;
    la::Workers shared(workers);
    la::triangular_solve(n, pt, n, lower, m, x, m);
}

// (w, z or None, converged) for the symmetric a (lower triangle read, overwritten).
py::tuple eigh(Array a, bool vectors, std::size_t lo, std::size_t hi, std::size_t workers) {
    const std::size_t n = dim(a, 0);
    double* p = owned(a);
    if (lo > hi || hi > n) throw std::invalid_argument("internal: bad subset");
    la::SymmetricEigen r;
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        r = la::symmetric_eigen(n, p, vectors, lo, hi);
    }
    py::object z = py::none();
    if (vectors) z = matrix(n, hi - lo, r.z);
    return py::make_tuple(vector(r.w), z, r.converged);
}

// (s, u or None, vt or None, converged) for the m x n a (overwritten).
py::tuple svd(Array a, bool vectors, bool full, std::size_t workers) {
    const std::size_t m = dim(a, 0), n = dim(a, 1);
    double* p = owned(a);
    la::SingularValues r;
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        r = la::singular_values(m, n, p, vectors, full);
    }
    py::object u = py::none(), vt = py::none();
    if (vectors) {
        u = matrix(m, r.ucols, r.u);
        vt = matrix(r.vrows, n, r.vt);
    }
    return py::make_tuple(vector(r.s), u, vt, r.converged);
}

// P A = L U in place for the m x n a; returns the row exchanged with each of the k rows.
py::array_t<std::ptrdiff_t> rectangular_lu(Array a) {
    const std::size_t m = dim(a, 0), n = dim(a, 1), k = std::min(m, n);
    double* p = owned(a);
    std::vector<std::size_t> piv(k);
    {
        Unlocked unlocked;
        la::rectangular_lu(m, n, p, piv.data());
    }
    py::array_t<std::ptrdiff_t> out(static_cast<py::ssize_t>(k));
    for (std::size_t i = 0; i < k; ++i) out.mutable_at(i) = static_cast<std::ptrdiff_t>(piv[i]);
    return out;
}

// (real parts, imaginary parts, converged) of the eigenvalues of the square a (overwritten).
py::tuple eigvals(Array a) {
    const std::size_t n = dim(a, 0);
    double* p = owned(a);
    la::GeneralEigenvalues e;
    {
        py::gil_scoped_release unlocked;
        e = la::general_eigenvalues(n, p);
    }
    return py::make_tuple(vector(e.re), vector(e.im), e.converged);
}

using Complex = py::array_t<std::complex<double>, py::array::c_style>;

Complex complex_matrix(std::size_t n, const std::vector<double>& re, const std::vector<double>& im) {
    Complex out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    std::complex<double>* p = out.mutable_data();
    for (std::size_t i = 0; i < n * n; ++i) p[i] = {re[i], im[i]};
    return out;
}

// (real parts, imaginary parts, left vectors or None, right vectors or None, converged) of
// the square a (overwritten); the vectors as complex n x n arrays, one per column.
py::tuple eig(Array a, bool left, bool right) {
    const std::size_t n = dim(a, 0);
    double* p = owned(a);
    la::GeneralEigen e;
    {
        Unlocked unlocked;
        e = la::general_eigen(n, p, right, left);
    }
    py::object vl = py::none(), vr = py::none();
    if (e.converged && left) vl = complex_matrix(n, e.left_re, e.left_im);
    if (e.converged && right) vr = complex_matrix(n, e.right_re, e.right_im);
    return py::make_tuple(vector(e.re), vector(e.im), vl, vr, e.converged);
}

}  // namespace

void register_decompositions(py::module_& m) {
    m.def("cholesky", &cholesky, py::arg("a"), py::arg("workers") = 1);
    m.def("triangular_solve", &triangular_solve, py::arg("t"), py::arg("lower"), py::arg("b"),
          py::arg("workers") = 1);
    m.def("eigh", &eigh, py::arg("a"), py::arg("vectors"), py::arg("lo"), py::arg("hi"),
          py::arg("workers") = 1);
    m.def("rectangular_lu", &rectangular_lu, py::arg("a"));
    m.def("svd", &svd, py::arg("a"), py::arg("vectors"), py::arg("full"),
          py::arg("workers") = 1);
    m.def("eigvals", &eigvals, py::arg("a"));
    m.def("eig", &eig, py::arg("a"), py::arg("left"), py::arg("right"));
}
