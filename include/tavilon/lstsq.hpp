#pragma once

#include "tavilon/matrix.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::linalg {

// Least squares through the normal equations: solve(A^T A, A^T b). No rank detection,
// so dependent columns (and every A wider than tall) make A^T A singular.
// Throws std::invalid_argument "lstsq: A rows must match b size", then the errors of solve.
Vector lstsq(const Matrix& A, const Vector& b);

// x with A x = b by reduction of [A | b] to reduced row-echelon form, with partial pivoting.
// Throws std::invalid_argument "gauss_jordan: bad shape" unless A is square with b's size;
// std::runtime_error "Singular matrix in Gauss-Jordan" when a pivot is below 1e-15.
Vector gauss_jordan(Matrix A, Vector b);

// Euclidean norm of v (v.norm()).
double norm(const Vector& v);
// Square root of the sum of squares of all elements (A.norm_frobenius()).
double norm_frobenius(const Matrix& A);

}  // namespace Tavilon::linalg
