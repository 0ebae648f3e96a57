#pragma once

#include <cstddef>
#include <vector>

#include "tavilon/matrix.hpp"

namespace Tavilon::linalg {

// PA = LU: row i of L x U equals row perm[i] of A.
struct LUResult {
    Matrix L;                       // unit lower-triangular, multipliers below the diagonal
    Matrix U;                       // upper-triangular, exactly 0.0 below the diagonal
    std::vector<std::size_t> perm;  // row permutation
    int sign;                       // determinant of the permutation, +1 or -1
};

// Gaussian elimination with partial pivoting (strictly larger magnitude wins, so the
// uppermost of equal rows is kept and NaN never wins).
// Throws std::invalid_argument "LU decomposition requires square matrices";
// std::runtime_error "matrix is singular (pivot ~ 0)" when the best pivot is below 1e-15.
LUResult lu(const Matrix& A);

}  // namespace Tavilon::linalg
