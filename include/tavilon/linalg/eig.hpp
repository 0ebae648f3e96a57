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
// - balancing: first a symmetric permutation that moves rows, then columns, whose
//   off-diagonal entries in the active block are all exactly zero to the bottom, then the
//   top, isolating their diagonal entries as eigenvalues (each search from the last row
//   down, then the first column up, restarting after every exchange); then rows and columns
//   of the remaining block lo..hi scaled by powers of two (exact) that bring the 2-norms of
//   row i and column i within the block together, until no such scaling shrinks their sum
//   by more than 5% (Parlett and Reinsch's rule on 2-norms, the factors kept between
//   2^-970 and 2^970), rows in ascending index, each norm the largest magnitude times the
//   root of the scaled squares summed in ascending index;
// - Householder reduction of the block to upper Hessenberg form, column k = lo .. hi-2: the
//   reflector from the entries below the subdiagonal (norm summed in ascending index after
//   scaling by the largest magnitude), applied from the left to columns k .. n-1 and from
//   the right to rows 0 .. hi, each inner product summed in ascending index;
// - the shifted Francis double-shift QR iteration on the block, deflating at the bottom
//   when a subdiagonal entry is negligible beside its diagonal neighbours, with the
//   exceptional shifts after 10 and 20 steps without deflation.
// converged is false when one eigenvalue needed more than 30 steps. Throws what allocation
// throws.
GeneralEigenvalues general_eigenvalues(std::size_t n, double* a);

struct GeneralEigen {
    std::vector<double> re, im;  // the eigenvalues, the very bits of general_eigenvalues
    // n x n row-major, column k the eigenvector of eigenvalue k (empty when not asked for):
    // right ones a v = w v, left ones u^H a = w u^H, as real and imaginary parts.
    std::vector<double> right_re, right_im, left_re, left_im;
    bool converged = true;
};

// Eigenvalues and eigenvectors of the general n x n matrix at a (row-major, overwritten).
// The eigenvalues come from the very operations of general_eigenvalues (the iteration
// applies each transform to the whole matrix and to the accumulated Schur vectors Z as
// well, and those extra entries never feed back into the active block). Then:
// - a real pair deflated as a 2 x 2 block is split by a plane rotation, so the real Schur
//   form T holds 2 x 2 blocks for complex pairs only;
// - the eigenvectors of T by substitution, in complex arithmetic: right ones from the
//   eigenvalue's own row upwards (each sum over columns in ascending index), left ones
//   (of T^T) from its row downwards (each sum over rows in ascending index); a 2 x 2 block
//   solved by Gaussian elimination with complete pivoting, a zero pivot replaced by eps
//   times the sum of |h_ij| over the Hessenberg matrix (the smallest normal double if that
//   is zero); once a component exceeds 1/sqrt(eps) in modulus (max of |re|, |im|) the
//   vector so far is divided by it against overflow;
// - back to a: multiplied by Z (sums in ascending index), scaled by the balancing factors
//   (exact), the permutation undone;
// - normalised: divided by the power of two nearest below its largest component (exact),
//   then by its 2-norm (squares summed in ascending index); then turned so that its
//   component of largest modulus (the first of equal ones) is real and positive. The
//   vector of x - iy is the conjugate of that of x + iy.
// Throws what allocation throws.
GeneralEigen general_eigen(std::size_t n, double* a, bool right, bool left);

}  // namespace Tavilon::linalg
