#pragma once

#include <cstddef>
#include <functional>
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

// The same factorisation in place on the row-major n x n matrix at a (row stride n), with
// the same operations, so the bits equal lu's L (strictly below the diagonal) and U (on and
// above it). piv[j] receives the row exchanged with row j at step j (j itself when none).
// No threshold: a column whose best pivot is exactly zero is left as it is (multipliers
// 0.0) and factoring goes on. Returns the first such column, or n when U has no zero on
// its diagonal. Throws only what allocation throws.
std::size_t lu_in_place(std::size_t n, double* a, std::size_t* piv);

// The same on a matrix that fill(c0, c1) writes, columns c0 .. c1 - 1, before they are first
// read; every column is filled once, by calls on any of linalg::Workers' threads (with more
// than one, the first panel is factored while other threads fill the rest). Throws what fill
// throws, or allocation.
std::size_t lu_in_place(std::size_t n, double* a, std::size_t* piv,
                        const std::function<void(std::size_t, std::size_t)>& fill);

// X (n x m, row stride ldx) overwritten by A^-1 X from lu_in_place's factors: the row
// exchanges of piv in order, then unit-lower and upper substitution. Each column gets the
// operations solve gives a single right-hand side (subtractions in ascending index, then
// the division by the diagonal), so the bits equal solve's. Throws what allocation throws.
void lu_solve_in_place(std::size_t n, const double* lu, const std::size_t* piv, std::size_t m,
                       double* X, std::size_t ldx);

// 1-norm of the row-major m x n matrix at a: the largest column sum of magnitudes, each
// column summed in ascending row. NaN when a column sums to NaN. Throws nothing else.
double norm1(std::size_t m, std::size_t n, const double* a);

// Estimate of 1 / (||A||_1 ||A^-1||_1) from lu_in_place's factors (which must have no zero
// pivot) and anorm = norm1(A): Hager's method with Higham's refinements, a few solves with
// A and A^T in a fixed order. 0.0 when A^-1 overflows; NaN when the factors hold NaN.
// beside, when given, is called once, on another of linalg::Workers' threads while the
// estimate runs when there are more than one (it must not write the factors).
double lu_rcond(std::size_t n, const double* lu, const std::size_t* piv, double anorm,
                const std::function<void()>& beside = {});

}  // namespace Tavilon::linalg
