#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon::linalg {

struct SingularValues {
    std::vector<double> s;   // min(m, n) singular values, descending
    std::vector<double> u;   // m x ucols row-major, or empty
    std::vector<double> vt;  // vrows x n row-major, or empty
    std::size_t ucols = 0, vrows = 0;
    bool converged = true;
};

// The SVD A = U diag(s) V^T of the row-major m x n matrix a (overwritten). With vectors,
// full gives U m x m and V^T n x n, else m x k and k x n (k = min(m, n)); signs as the
// iteration leaves them. A wider than tall is handled through its transpose. Householder
// bidiagonalisation (left reflectors applied as w = v^T C summed in ascending row, right
// ones as y = C u summed in ascending column; each row below gets the left update and then
// the right one in the same pass), then the implicit-shift QR iteration of
// Golub and Kahan on the bidiagonal (shift from its trailing 2 x 2 block of B^T B, an entry
// dropped when below eps times its neighbours' sum or eps/4 times the largest entry, zero
// diagonals chased out by rotations), its rotations gathered over many sweeps and applied
// to the rows of U^T and V^T by blocks of columns; the reflectors are applied to the vectors at the end by the QR's
// blocked kernels. A matrix whose largest magnitude lies outside [2^-500, 2^500] is first
// scaled by an exact power of two. The singular values have the same bits with and without
// vectors. converged is false after 30 k QR sweeps. Throws what allocation throws.
SingularValues singular_values(std::size_t m, std::size_t n, double* a, bool vectors, bool full);

}  // namespace Tavilon::linalg
