#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "native.hpp"
#include "tavilon/linalg/copy.hpp"
#include "tavilon/linalg/workers.hpp"
#include "tavilon/lu.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/linalg/qr.hpp"

namespace la = Tavilon::linalg;

namespace {

// Right-hand sides overwritten in place reach these helpers from tavilon/linalg.py as fresh
// C-ordered float64 copies that no other Python code holds; lu_factor copies its input here,
// with the lock released, and qr and lstsq theirs with it held, into the layout the library
// wants; lu_solve's factors and matmul's operands are only read and may be the caller's. The
// C++ work runs with the interpreter lock released and touches no Python object, its
// products and substitutions shared over `workers` threads (the bits are the same for any
// count).
using Array = py::array_t<double, py::array::c_style>;
using Index = py::array_t<std::ptrdiff_t>;

double* owned(Array& a, py::ssize_t ndim) {
    if (a.ndim() != ndim || !a.writeable()) throw std::invalid_argument("internal: bad buffer");
    return a.mutable_data();
}

std::size_t dim(const py::array& a, py::ssize_t i) { return static_cast<std::size_t>(a.shape(i)); }

// The 2-D float64 array a, whatever its strides (F order, views), copied into dst at column
// col0 of rows with stride ld: the one copy an input needs, taken with the lock held. With
// check_finite, an inf or NaN is refused here, on the way, instead of in a pass of its own.
using AnyArray = py::array_t<double>;

constexpr const char* kNotFinite = "array must not contain infs or NaNs";

void gather(const AnyArray& a, double* dst, std::size_t ld, std::size_t col0, bool check_finite) {
    if (a.ndim() != 2) throw std::invalid_argument("internal: bad array");
    const la::Scan scan = la::copy_matrix(dim(a, 0), dim(a, 1),
                                          reinterpret_cast<const char*>(a.data()), a.strides(0),
                                          a.strides(1), dst + col0, ld, check_finite, false);
    if (!scan.finite) throw std::invalid_argument(kNotFinite);
}

Index to_index(const std::vector<std::size_t>& v) {
    Index out(static_cast<py::ssize_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
        out.mutable_at(i) = static_cast<std::ptrdiff_t>(v[i]);
    return out;
}

std::vector<std::size_t> from_index(const Index& piv, std::size_t n) {
    if (piv.ndim() != 1 || static_cast<std::size_t>(piv.shape(0)) != n)
        throw std::invalid_argument("piv must be a 1-D array of length " + std::to_string(n));
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t p = piv.at(i);
        if (p < static_cast<std::ptrdiff_t>(i) || p >= static_cast<std::ptrdiff_t>(n))
            throw std::invalid_argument("piv[i] must lie in [i, n), as lu_factor returns it");
        out[i] = static_cast<std::size_t>(p);
    }
    return out;
}

// The exponent e of the power of two 2^e just above the largest |a_ij| when that lies outside
// [2^-400, 2^400], else 0: there ||A||_1, ||A^-1||_1 of a matrix fit to solve, or U itself
// could overflow. 0 too when a holds an inf or a NaN.
int far_scale(const la::Scan& scan) {
    const double big = scan.largest;
    if (!scan.finite || big == 0.0 || (big >= 0x1p-400 && big <= 0x1p400)) return 0;
    int e;
    std::frexp(big, &e);
    return e;
}

// A right-hand side solved this cheaply goes beside the condition estimate, on one thread;
// a wider one after it, its columns shared over the workers.
constexpr std::size_t kBesideColumns = 8;

// The LU of the square float64 a (any strides) in a new C-ordered array, the copy taken with
// the lock released, shared over the workers and overlapped with the first panel. With
// check_finite an inf or NaN is refused on the way. Returns (lu, piv, first zero pivot or n,
// rcond estimate or nan, shift). shift is 0, or e when the elimination of the finite a
// overflowed: lu then holds the factors of 2^-e a instead (solutions of a are 2^-e times
// those). b, a fresh n x m array or None, is overwritten by lu_solve's solution from those
// factors.
py::tuple lu_factor(const AnyArray& a, bool check_finite, bool estimate, py::object b,
                    std::size_t workers) {
    if (a.ndim() != 2 || a.shape(0) != a.shape(1)) throw std::invalid_argument("internal: bad a");
    const std::size_t n = dim(a, 0);
    Array out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    double* p = out.mutable_data();
    double* x = nullptr;
    std::size_t m = 0;
    if (!b.is_none()) {
        Array rhs = b.cast<Array>();
        if (rhs.ptr() != b.ptr()) throw std::invalid_argument("internal: bad buffer");
        x = owned(rhs, 2);
        if (dim(rhs, 0) != n) throw std::invalid_argument("internal: bad right-hand side");
        m = dim(rhs, 1);
    }
    const char* src = reinterpret_cast<const char*>(a.data());
    const py::ssize_t s0 = a.strides(0), s1 = a.strides(1);
    std::vector<std::size_t> piv(n);
    std::size_t zero;
    int shift = 0;
    double rcond = std::numeric_limits<double>::quiet_NaN();
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        // The copy is taken as the factorisation first reads each column, and an inf or NaN
        // refused as soon as its columns are copied, whichever thread copies them.
        la::MatrixCopy copy(n, n, src, s0, s1, p, n, check_finite, estimate);
        zero = la::lu_in_place(n, p, piv.data(), [&](std::size_t c0, std::size_t c1) {
            if (!copy.columns(c0, c1) && check_finite) throw std::invalid_argument(kNotFinite);
        });
        const la::Scan scan = copy.scan();
        // rcond is the same for A and 2^-e A, whose entries are below 1 in magnitude: at the
        // ends of the range it is estimated for that matrix (its factors are L and 2^-e U),
        // every scaling exact but where the scaled value is subnormal.
        const int e = estimate ? far_scale(scan) : 0;
        std::vector<double> scaled;
        if (e != 0) {
            scaled.resize(n * n);
            la::copy_matrix(n, n, src, s0, s1, scaled.data(), n, false, false);
            for (std::size_t i = 0; i < n * n; ++i) scaled[i] = std::ldexp(scaled[i], -e);
        }
        const double anorm = !estimate ? 0.0 : e != 0 ? la::norm1(n, n, scaled.data()) : scan.norm1;
        if (e > 0) {
            bool finite = true;
            for (std::size_t i = 0; i < n * n; ++i) finite = finite && p[i] - p[i] == 0.0;
            if (!finite) {
                std::copy(scaled.begin(), scaled.end(), p);
                zero = la::lu_in_place(n, p, piv.data());
                shift = e;
            }
        }
        bool solved = x == nullptr;
        auto solve = [&] {
            la::lu_solve_in_place(n, p, piv.data(), m, x, m);
            solved = true;
        };
        if (estimate && zero == n) {
            bool lost = false;  // a pivot below the scaled range: singular to working precision
            if (e != 0 && shift == 0) {
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < n; ++j)
                        scaled[i * n + j] = j < i ? p[i * n + j] : std::ldexp(p[i * n + j], -e);
                for (std::size_t i = 0; i < n; ++i) lost = lost || scaled[i * n + i] == 0.0;
            }
            const double* f = e != 0 && shift == 0 ? scaled.data() : p;
            if (!lost)
                rcond = la::lu_rcond(n, f, piv.data(), anorm,
                                     !solved && m <= kBesideColumns ? solve
                                                                    : std::function<void()>());
            else
                rcond = 0.0;
        }
        if (!solved) solve();
    }
    return py::make_tuple(out, to_index(piv), zero, rcond, shift);
}

void lu_solve(const Array& lu, const Index& piv, Array b, std::size_t workers) {
    if (lu.ndim() != 2 || lu.shape(0) != lu.shape(1))
        throw std::invalid_argument("internal: bad lu");
    const std::size_t n = dim(lu, 0);
    const std::vector<std::size_t> pv = from_index(piv, n);
    double* x = owned(b, 2);
    if (dim(b, 0) != n) throw std::invalid_argument("internal: bad right-hand side");
    const std::size_t m = dim(b, 1);
    const double* f = lu.data();
    Unlocked unlocked;
    la::Workers shared(workers);
    la::lu_solve_in_place(n, f, pv.data(), m, x, m);
}

// Returns (R, Q or None, perm or None); q_cols = 0 asks for no Q.
py::tuple qr(const AnyArray& a, bool pivoting, std::size_t q_cols, bool check_finite,
             std::size_t workers) {
    const std::size_t m = dim(a, 0), n = dim(a, 1), k = std::min(m, n);
    std::vector<double> r(m * n), q;
    gather(a, r.data(), n, 0, check_finite);
    std::vector<std::size_t> perm;
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        if (pivoting) {
            la::PivotedQR f = la::pivoted_qr(m, n, std::move(r));
            if (q_cols != 0) q = la::form_q(f, q_cols);
            r = std::move(f.r);
            perm = std::move(f.perm);
        } else {
            std::vector<double> tau(k);
            la::householder_qr(m, n, r.data(), tau.data());
            if (q_cols != 0) q = la::form_q(m, n, r.data(), tau.data(), q_cols);
        }
    }
    // R: the upper triangle of the factored rows; the Python side pads rows for mode="full".
    Array R({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
    double* out = R.mutable_data();
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = j < i ? 0.0 : r[i * n + j];
    py::object Q = py::none(), P = py::none();
    if (q_cols != 0) {
        Array qa({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(q_cols)});
        std::copy(q.begin(), q.end(), qa.mutable_data());
        Q = qa;
    }
    if (pivoting) P = to_index(perm);
    return py::make_tuple(R, Q, P);
}

// Returns (x, residues, rank) for the m x n a and m x nrhs b.
py::tuple lstsq(const AnyArray& a, const AnyArray& b, double cutoff, bool check_finite,
                std::size_t workers) {
    if (a.ndim() != 2 || b.ndim() != 2 || b.shape(0) != a.shape(0))
        throw std::invalid_argument("internal: bad shapes");
    const std::size_t m = dim(a, 0), n = dim(a, 1), nrhs = dim(b, 1);
    // Every element is written by the gathers, so the buffer is not zero-filled first.
    std::unique_ptr<double[]> aug(new double[m * (n + nrhs)]);
    gather(a, aug.get(), n + nrhs, 0, check_finite);
    gather(b, aug.get(), n + nrhs, n, check_finite);
    la::LstsqQR r;
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        r = la::lstsq_qr(m, n, nrhs, aug.get(), cutoff);
    }
    Array x({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(nrhs)});
    std::copy(r.x.begin(), r.x.end(), x.mutable_data());
    Array res(static_cast<py::ssize_t>(r.residues.size()));
    std::copy(r.residues.begin(), r.residues.end(), res.mutable_data());
    return py::make_tuple(x, res, r.rank);
}

// The exact product of the m x k a and the k x p b, into a new array. The operands are
// only read; like lu_solve's factors, they may be the caller's own arrays.
Array matmul(const Array& a, const Array& b, std::size_t workers) {
    if (a.ndim() != 2 || b.ndim() != 2 || b.shape(0) != a.shape(1))
        throw std::invalid_argument("internal: bad shapes");
    const std::size_t m = dim(a, 0), k = dim(a, 1), p = dim(b, 1);
    const double* pa = a.data();
    const double* pb = b.data();
    Array c({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(p)});
    double* pc = c.mutable_data();
    {
        Unlocked unlocked;
        la::Workers shared(workers);
        Tavilon::matmul_into(m, k, p, pa, pb, pc);
    }
    return c;
}

}  // namespace

void register_linalg(py::module_& m) {
    m.def("lu_factor", &lu_factor, py::arg("a"), py::arg("check_finite"), py::arg("estimate"),
          py::arg("b"), py::arg("workers"));
    m.def("lu_solve", &lu_solve, py::arg("lu"), py::arg("piv"), py::arg("b"), py::arg("workers"));
    m.def("qr", &qr, py::arg("a"), py::arg("pivoting"), py::arg("q_cols"), py::arg("check_finite"),
          py::arg("workers"));
    m.def("lstsq", &lstsq, py::arg("a"), py::arg("b"), py::arg("cutoff"), py::arg("check_finite"),
          py::arg("workers"));
    m.def("matmul", &matmul, py::arg("a"), py::arg("b"), py::arg("workers"));
    // The code path the dense kernels run on, for the benches' tables.
    m.def("kernel_path", [] { return std::string(la::kernel_path()); });
}
