#include "tavilon/lstsq.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "tavilon/solve.hpp"

namespace Tavilon::linalg {

Vector lstsq(const Matrix& A, const Vector& b) {
    const std::size_t m = A.rows();
    if (m != b.size()) throw std::invalid_argument("lstsq: A rows must match b size");
    const std::size_t n = A.cols();
    const Matrix AtA = A.transpose().matmul(A);
    // A^T b column by column, each element accumulated from 0.0 over ascending rows.
    Vector Atb(n);
    const double* a = A.data().data();
    const double* y = b.data().data();
    double* r = Atb.data().data();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) r[i] = r[i] + a[j * n + i] * y[j];
    return solve(AtA, Atb);
}

Vector gauss_jordan(Matrix A, Vector b) {
    const std::size_t n = A.rows();
    if (A.cols() != n || b.size() != n) throw std::invalid_argument("gauss_jordan: bad shape");
    if (n == 0) return Vector();

    // Augmented n x (n + 1) matrix [A | b], row-major with stride w.
    const std::size_t w = n + 1;
    Matrix Mx(n, w);
    double* M = Mx.data().data();
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n(A.data().data() + i * n, n, M + i * w);
        M[i * w + n] = b.data()[i];
    }

    for (std::size_t t = 0; t < n; ++t) {
        // Strictly larger magnitude wins: the uppermost of equal rows is kept, NaN never wins.
        std::size_t p = t;
        for (std::size_t j = t + 1; j < n; ++j)
            if (std::fabs(M[j * w + t]) > std::fabs(M[p * w + t])) p = j;
        // Absolute threshold on purpose, as in lu: it does not scale with the entries.
        if (std::fabs(M[p * w + t]) < 1e-15)
            throw std::runtime_error("Singular matrix in Gauss-Jordan");
        if (p != t) std::swap_ranges(M + t * w, M + t * w + w, M + p * w);

        double* Mt = M + t * w;
        // Divide (not multiply by a reciprocal) by the pivot read once, so M(t, t) becomes 1.
        const double D = Mt[t];
        for (std::size_t k = t; k < w; ++k) Mt[k] = Mt[k] / D;

        for (std::size_t l = 0; l < n; ++l) {
            if (l == t) continue;
            double* Ml = M + l * w;
            const double E = Ml[t];
            for (std::size_t c = t; c < w; ++c) Ml[c] = Ml[c] - E * Mt[c];
        }
    }

    Vector x(n);
    for (std::size_t j = 0; j < n; ++j) x.data()[j] = M[j * w + n];
    return x;
}

double norm(const Vector& v) { return v.norm(); }

double norm_frobenius(const Matrix& A) { return A.norm_frobenius(); }

}  // namespace Tavilon::linalg
