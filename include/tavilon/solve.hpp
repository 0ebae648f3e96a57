#pragma once

#include "tavilon/matrix.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::linalg {

// x with A x = b, through lu(A).
// Throws std::invalid_argument "solving requires square matrices", then
// "argument size mismatch", then the errors of lu.
Vector solve(const Matrix& A, const Vector& b);

// Determinant: sign times the diagonal of U, multiplied in ascending order.
// Throws std::invalid_argument "argument requires sqaure matrix", then the errors of lu.
double det(const Matrix& A);

// Inverse, one permuted unit column at a time.
// Throws std::invalid_argument "inverse required square matrix", then the errors of lu.
Matrix inv(const Matrix& A);

// y with L y = b for lower-triangular L (divides by the diagonal), n = L's row count.
// Throws std::out_of_range only when L or b is too small for n.
Vector forward_substitution(const Matrix& L, const Vector& b);
// x with U x = y for upper-triangular U, n = U's row count.
// Throws std::out_of_range only when U or y is too small for n.
Vector back_substitution(const Matrix& U, const Vector& y);

}  // namespace Tavilon::linalg
