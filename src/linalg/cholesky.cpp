#include "tavilon/linalg/cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../shared/kernels.hpp"

namespace Tavilon::linalg {

namespace {

// Columns per panel and rows per trailing product. Constants: they fix the operation order.
constexpr std::size_t kPanel = 128;
constexpr std::size_t kRows = 128;

// Unblocked factorisation of the kb x kb diagonal block at a; returns kb or the failing
// column.
std::size_t factor_block(std::size_t kb, double* a, std::size_t lda) {
    for (std::size_t j = 0; j < kb; ++j) {
        double* Aj = a + j * lda;
        double d = Aj[j];
        for (std::size_t l = 0; l < j; ++l) d = d - Aj[l] * Aj[l];
        if (!(d > 0.0)) return j;
        const double ljj = std::sqrt(d);
        Aj[j] = ljj;
        for (std::size_t i = j + 1; i < kb; ++i) {
            double* Ai = a + i * lda;
            double s = Ai[j];
            for (std::size_t l = 0; l < j; ++l) s = s - Ai[l] * Aj[l];
            Ai[j] = s / ljj;
        }
    }
    return kb;
}

// Forward substitution T X = B by halves: the top rows, then the product of the kernels
// subtracting their terms from the rows below, then the bottom rows. Each element still has
// its products subtracted one at a time in ascending index before the division, so the bits
// are those of the kernels' forward_rows, with most of the work in the product.
void forward_blocked(std::size_t n, std::size_t m, const double* t, std::size_t ldt, double* x,
                     std::size_t ldx) {
    if (n <= 32) {
        kernels::forward_rows(n, m, t, ldt, x, ldx);
        return;
    }
    const std::size_t h = n / 2;
    forward_blocked(h, m, t, ldt, x, ldx);
    kernels::gemm_sub(n - h, h, m, t + h * ldt, ldt, x, ldx, x + h * ldx, ldx);
    forward_blocked(n - h, m, t + h * ldt + h, ldt, x + h * ldx, ldx);
}

}  // namespace

std::size_t cholesky_in_place(std::size_t n, double* a, std::size_t lda) {
    std::vector<double> panel;  // L21^T, kb x rest
    for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
        const std::size_t kb = std::min(kPanel, n - k0);
        double* a11 = a + k0 * lda + k0;
        const std::size_t bad = factor_block(kb, a11, lda);
        if (bad < kb) return k0 + bad;
        const std::size_t r0 = k0 + kb, rest = n - r0;
        if (rest == 0) break;
        // L21 = A21 L11^-T: solve L11 X = A21^T, X = L21^T.
        panel.resize(kb * rest);
        for (std::size_t i = 0; i < rest; ++i)
            for (std::size_t j = 0; j < kb; ++j) panel[j * rest + i] = a[(r0 + i) * lda + k0 + j];
        forward_blocked(kb, rest, a11, lda, panel.data(), rest);
        for (std::size_t i = 0; i < rest; ++i)
            for (std::size_t j = 0; j < kb; ++j) a[(r0 + i) * lda + k0 + j] = panel[j * rest + i];
        // A22 - L21 L21^T on and below the diagonal, a block row at a time (the few values
        // right of the diagonal inside a block row are computed too, and never read).
        for (std::size_t i0 = 0; i0 < rest; i0 += kRows) {
            const std::size_t rb = std::min(kRows, rest - i0);
            kernels::gemm_sub(rb, kb, i0 + rb, a + (r0 + i0) * lda + k0, lda, panel.data(), rest,
                              a + (r0 + i0) * lda + r0, lda);
        }
    }
    return n;
}

void triangular_solve(std::size_t n, const double* t, std::size_t ldt, bool lower, std::size_t m,
                      double* x, std::size_t ldx) {
    if (n == 0 || m == 0) return;
    if (lower)
        forward_blocked(n, m, t, ldt, x, ldx);
    else
        kernels::backward_rows(n, m, t, ldt, x, ldx);
}

}  // namespace Tavilon::linalg
