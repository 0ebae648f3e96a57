#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon::linalg {

struct GeneralEigenvalues {
    std::vector<double> re;  // real parts, in the order the iteration deflates them
    std::vector<double> im;  // imaginary parts; a complex pair as (+, -) in consecutive places
    bool converged = true;
};

// Eigenvalues of the general n x n matrix at a (row-major, row stride n; a is overwritten).
// Three steps, each in a fixed order:
// - balancing: rows and columns scaled by powers of two (exact) until no row/column pair's
//   off-diagonal 1-norms change by more than 5% (Parlett and Reinsch), rows in ascending
//   index, each norm summed in ascending index;
// - Householder reduction to upper Hessenberg form, column k = 0 .. n-3: the reflector from
//   the entries below the subdiagonal (norm summed in ascending index after scaling by the
//   largest magnitude), applied from the left to columns k .. n-1 and from the right to every
//   row, each inner product summed in ascending index;
// - the shifted Francis double-shift QR iteration on the Hessenberg matrix, deflating at the
//   bottom when a subdiagonal entry is negligible beside its diagonal neighbours, with the
//   exceptional shifts after 10 and 20 steps without deflation.
// converged is false when one eigenvalue needed more than 30 steps. Throws what allocation
// throws.
GeneralEigenvalues general_eigenvalues(std::size_t n, double* a);

}  // namespace Tavilon::linalg
