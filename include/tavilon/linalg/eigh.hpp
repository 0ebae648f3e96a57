#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon::linalg {

struct SymmetricEigen {
    std::vector<double> w;  // eigenvalues, ascending
    std::vector<double> z;  // n x k row-major, column j the eigenvector of w[lo + j]; or empty
    bool converged = true;
};

// Eigenvalues of the symmetric n x n matrix whose lower triangle is at a (row stride n; a is
// overwritten), and with vectors the eigenvectors of w[lo .. hi) (orthonormal columns, signs
// as the iteration leaves them). Householder reduction to tridiagonal form, blocked by 32
// reflectors: inside a panel each reflector's product A v runs over the matrix as it was at
// the panel's start, corrected by the panel's earlier vectors (every sum in ascending
// index), and the rank-2k update of the rest is one pair of products of the kernels per
// block of rows (the order is in eigh.cpp). Then the implicit QL iteration with
// Wilkinson's shift, its rotations gathered over many sweeps and applied to the rows of
// Z^T by blocks of columns; the reflectors are applied to the chosen vectors at the end by
// the QR's blocked kernels (32 at a time as I - V T V^T). A matrix whose largest magnitude lies
// outside [2^-500, 2^500] is first scaled by an exact power of two. The eigenvalues have the
// same bits with and without vectors. converged is false if the eigenvalues needed more
// than 30 n QL steps in all. Throws what allocation throws.
SymmetricEigen symmetric_eigen(std::size_t n, double* a, bool vectors, std::size_t lo,
                               std::size_t hi);

}  // namespace Tavilon::linalg
