#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon::linalg {

// Householder QR of row-major storage. A reflector H = I - tau v v^T has v(0) = 1 implied
// and v(1..) stored below the diagonal of its column; tau = 0 means H = I. Reflectors are
// formed as beta = -sign(alpha) ||x||, tau = (beta - alpha) / beta, v = x * (1 / (alpha -
// beta)), with ||x|| summed left to right from alpha's square in ascending row; where that
// plain sum could have overflowed or underflowed it is taken again after an exact
// power-of-two scaling.

// A = Q R in place for the m x n matrix at a (row stride n): R on and above the diagonal,
// the k = min(m, n) reflectors below it, their scalars in tau (k entries). Blocked by
// panels of 32 columns, each factored by halves down to 8 columns (the left half, then its
// reflectors applied to the right half as one block, then the right half); 8 columns are
// factored one at a time (w = v^T C summed in ascending row from 0.0, then C - v (tau w)).
// A block of reflectors is applied as I - V T^T V^T through the product kernels (W = V^T C,
// T^T W, C - V (T^T W)). The widths are constants, so each element's order is fixed by
// the shape alone. Throws what allocation throws.
void householder_qr(std::size_t m, std::size_t n, double* a, double* tau);

// C (m x nc, row stride ldc) overwritten by Q^T C (transpose) or Q C, where Q = H(0) H(1)
// ... H(k - 1) holds the k reflectors at a (row stride lda, as householder_qr leaves them).
// Applied by panels of 32 reflectors as I - V T V^T (in ascending panel order for Q^T,
// descending for Q). Throws what allocation throws.
void apply_householder(std::size_t m, std::size_t k, const double* a, std::size_t lda,
                       const double* tau, bool transpose, std::size_t nc, double* C,
                       std::size_t ldc);

// A P = Q R with column pivoting, rank revealing: at each step the remaining column of
// largest norm (the first of equal ones) leads, so |R(0, 0)| >= |R(1, 1)| >= ... .
// A taller than wide is first reduced by householder_qr (outer); the pivoted factorisation
// then runs on its n x n triangle, which has the same column norms and the same pivots in
// exact arithmetic, so the bulk of the work is blocked. Otherwise outer is empty and A
// itself is pivoted. The pivoted steps are blocked too, by 32: inside a block only the
// pivot column and the pivot row are brought up to date (the rest at the block's end, one
// product of the kernels). Column norms are downdated after each step; a downdate that has
// lost more than half the digits ends the block, and that norm is recomputed.
struct PivotedQR {
    std::size_t m = 0, n = 0;
    std::vector<double> outer, outer_tau;  // m x n reflectors of the first pass, or empty
    std::vector<double> r, tau;            // k x n: R on and above the diagonal, reflectors below
    std::vector<std::size_t> perm;         // column j of A P is column perm[j] of A
};

// Factors the row-major m x n matrix a. Throws what allocation throws.
PivotedQR pivoted_qr(std::size_t m, std::size_t n, std::vector<double> a);

// The first cols columns of Q (cols = min(m, n) or m), row-major m x cols.
std::vector<double> form_q(const PivotedQR& f, std::size_t cols);

// The first cols columns of Q from householder_qr's reflectors (k of them at a, row stride
// n), row-major m x cols.
std::vector<double> form_q(std::size_t m, std::size_t n, const double* a, const double* tau,
                           std::size_t cols);

struct LstsqQR {
    std::vector<double> x;  // n x nrhs, row-major
    std::vector<double>
        residues;  // nrhs squared residual norms when m > n and rank == n, else empty
    std::size_t rank = 0;
};

// Least squares min ||A X - B|| for A (m x n) and B (m x nrhs) given side by side as the
// row-major m x (n + nrhs) matrix aug = [A | B], by pivoted_qr's factorisation, which
// works in aug (its contents are overwritten; no copy is taken).
// The rank is the number of leading |R(i, i)| above cutoff * |R(0, 0)|; columns beyond it
// are eliminated by orthogonal transformations from the right (a complete orthogonal
// decomposition), so X is the minimum-norm solution for that rank. B is factored along
// with A as extra columns (never pivoted), so each column of Q^T B, and X, has the same
// bits whatever other columns come with it. Residues are summed in ascending row from
// Q^T B. Throws what allocation throws.
LstsqQR lstsq_qr(std::size_t m, std::size_t n, std::size_t nrhs, double* aug, double cutoff);

}  // namespace Tavilon::linalg
