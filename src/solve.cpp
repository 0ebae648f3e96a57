#include "tavilon/solve.hpp"

#include <stdexcept>

#include "shared/kernels.hpp"
#include "tavilon/lu.hpp"

namespace Tavilon::linalg {

// The substitutions take any caller's L, U and right-hand side, so they keep the
// checked accessors: a wrongly shaped argument is an out_of_range, not a stray read.
Vector forward_substitution(const Matrix& L, const Vector& b) {
    const std::size_t n = L.rows();
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = b[i];
        for (std::size_t j = 0; j < i; ++j) s = s - L(i, j) * y[j];
        y[i] = s / L(i, i);
    }
    return y;
}

Vector back_substitution(const Matrix& U, const Vector& y) {
    const std::size_t n = U.rows();
    Vector x(n);
    for (std::size_t i = n; i-- > 0;) {
        double s = y[i];
        for (std::size_t j = i + 1; j < n; ++j) s = s - U(i, j) * x[j];
        x[i] = s / U(i, i);
    }
    return x;
}

Vector solve(const Matrix& A, const Vector& b) {
    if (A.rows() != A.cols()) throw std::invalid_argument("solving requires square matrices");
    if (A.rows() != b.size()) throw std::invalid_argument("argument size mismatch");
    const LUResult f = lu(A);
    const std::size_t n = A.rows();
    Vector pb(n);
    for (std::size_t i = 0; i < n; ++i) pb.data()[i] = b.data()[f.perm[i]];
    return back_substitution(f.U, forward_substitution(f.L, pb));
}

double det(const Matrix& A) {
    if (A.rows() != A.cols()) throw std::invalid_argument("argument requires sqaure matrix");
    const LUResult f = lu(A);
    const std::size_t n = A.rows();
    double d = static_cast<double>(f.sign);
    for (std::size_t i = 0; i < n; ++i) d = d * f.U.data()[i * n + i];
    return d;
}

Matrix inv(const Matrix& A) {
    if (A.rows() != A.cols()) throw std::invalid_argument("inverse required square matrix");
    const LUResult f = lu(A);
    const std::size_t n = A.rows();
    // Column i of R starts as the i-th unit vector permuted like the rows of A; all columns
    // are then substituted together, each with the operations of its own column.
    Matrix R(n, n);
    for (std::size_t j = 0; j < n; ++j) R.data()[j * n + f.perm[j]] = 1.0;
    kernels::forward_rows(n, n, f.L.data().data(), n, R.data().data(), n);
    kernels::backward_rows(n, n, f.U.data().data(), n, R.data().data(), n);
    return R;
}

}  // namespace Tavilon::linalg
