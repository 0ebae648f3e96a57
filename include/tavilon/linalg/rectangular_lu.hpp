#pragma once

#include <cstddef>

namespace Tavilon::linalg {

// P A = L U in place for the row-major m x n matrix at a (row stride n), any shape: for each
// of the k = min(m, n) columns in turn, the row with the largest magnitude on or below the
// diagonal (the first of equal ones) is exchanged with the diagonal row (piv[j] receives
// its index), then every row below has f = a(i, j) / a(j, j) stored in place of a(i, j)
// and f times the pivot row subtracted from it (the kernels' eliminate_column). A column
// whose pivot is exactly zero is left as it is (zero multipliers). Unit-lower multipliers
// end below the diagonal, U on and above it. Throws nothing.
void rectangular_lu(std::size_t m, std::size_t n, double* a, std::size_t* piv);

}  // namespace Tavilon::linalg
