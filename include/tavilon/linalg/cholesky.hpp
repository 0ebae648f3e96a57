#pragma once

#include <cstddef>

namespace Tavilon::linalg {

// A = L L^T in place for the symmetric n x n matrix at a (row stride lda), reading only its
// lower triangle; L overwrites that triangle and the strict upper triangle is left holding
// intermediate values (callers clear or ignore it). Returns n on success, or the index j
// (from 0) of the first pivot that is not positive (or NaN): the leading minor of order
// j + 1 is not positive definite, and the matrix is left part-way. Right-looking, blocked
// by 128 columns: the diagonal block is factored column by column (each entry is A(i, j)
// minus L(i, l) L(j, l) for l in ascending order, then divided by L(j, j) = sqrt(pivot)),
// the panel below it is solved by forward substitution (by halves, the lower half's terms
// from the upper one subtracted by a product of the kernels: the same order), and the trailing
// lower triangle is updated by one product of the kernels per block row. The block widths
// are constants, so each element's order is fixed by n alone. Throws what allocation throws.
std::size_t cholesky_in_place(std::size_t n, double* a, std::size_t lda);

// Solves T X = B in place for X (n x m, row stride ldx), T triangular at t (row stride ldt):
// the lower triangle when lower, else the upper one; the other triangle is not read. The
// bits of the kernels' forward_rows or backward_rows (each unknown its right-hand side
// minus the known terms in ascending index, then divided by the diagonal); the forward one
// runs by halves, the terms of the upper half subtracted from the lower by one product of
// the kernels. Throws what allocation throws.
void triangular_solve(std::size_t n, const double* t, std::size_t ldt, bool lower, std::size_t m,
                      double* x, std::size_t ldx);

}  // namespace Tavilon::linalg
