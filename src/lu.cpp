#include "tavilon/lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernels.hpp"

namespace Tavilon::linalg {

namespace {

// Panel width of the blocked factorisation; smaller matrices are factored column by column.
constexpr std::size_t kPanel = 96;
constexpr std::size_t kBlockedFrom = 192;

}  // namespace

// Right-looking and blocked by panels of columns, but every element of U receives the
// updates U(k, l) - f(k, j) * U(j, l) in ascending j, one rounded product at a time, and
// every multiplier is formed from the same values, so the bits are those of the plain
// column-by-column elimination. Rows are exchanged whole, so the deferred updates of the
// columns right of the panel travel with their rows.
LUResult lu(const Matrix& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("LU decomposition requires square matrices");
    const std::size_t n = A.rows();
    LUResult r{Matrix::eye(n), A, std::vector<std::size_t>(n), 1};
    std::iota(r.perm.begin(), r.perm.end(), std::size_t{0});
    double* L = r.L.data().data();
    double* U = r.U.data().data();
    const std::size_t nb = n >= kBlockedFrom ? kPanel : n;

    // The panel is factored in a packed copy (rows of w contiguous values), so walking down
    // its rows does not change page at every row.
    std::vector<double> panel;
    for (std::size_t j0 = 0; j0 < n; j0 += nb) {
        const std::size_t j1 = std::min(n, j0 + nb);
        const std::size_t w = j1 - j0;
        panel.resize((n - j0) * w);
        for (std::size_t k = j0; k < n; ++k)
            std::copy_n(U + k * n + j0, w, panel.data() + (k - j0) * w);
        // P(k, j) is U(k, j) for the panel's rows k >= j0 and columns j0 <= j < j1.
        auto P = [&](std::size_t k, std::size_t j) -> double& {
            return panel[(k - j0) * w + (j - j0)];
        };

        for (std::size_t j = j0; j < j1; ++j) {
            double best = std::fabs(P(j, j));
            std::size_t m = j;
            for (std::size_t k = j + 1; k < n; ++k) {
                const double a = std::fabs(P(k, j));
                // Strictly greater: the uppermost of equal rows wins and NaN never does.
                if (a > best) {
                    best = a;
                    m = k;
                }
            }
            // Absolute threshold on purpose: it does not scale with the entries of A.
            if (best < 1e-15) throw std::runtime_error("matrix is singular (pivot ~ 0)");

            if (m != j) {
                // Whole rows move. Left of the panel both rows hold exact zeros already.
                std::swap_ranges(&P(j, j0), &P(j, j0) + w, &P(m, j0));
                std::swap_ranges(U + j * n + j1, U + j * n + n, U + m * n + j1);
                // Multipliers of earlier panels move with their rows (this panel's move
                // inside the packed copy); the unit diagonal stays put.
                std::swap_ranges(L + j * n, L + j * n + j0, L + m * n);
                std::swap(r.perm[j], r.perm[m]);
                r.sign = -r.sign;
            }

            // Multipliers stay in the panel where U gets its exact zeros, until unpacked.
            kernels::eliminate_column(n - j0, w, j - j0, panel.data());
        }
        for (std::size_t k = j0; k < n; ++k) {
            const double* Pk = panel.data() + (k - j0) * w;
            const std::size_t lower = std::min(k, j1) - j0;
            std::copy_n(Pk, lower, L + k * n + j0);
            std::fill_n(U + k * n + j0, lower, 0.0);
            std::copy_n(Pk + lower, w - lower, U + k * n + j0 + lower);
        }
        if (j1 == n) break;

        // The panel's own rows right of the panel, each updated by the panel rows above it:
        // a forward substitution with the unit diagonal (dividing by 1.0 changes no bit).
        kernels::forward_rows(w, n - j1, L + j0 * n + j0, n, U + j0 * n + j1, n);
        // Everything below and right of the panel, by the panel's pivots in ascending order.
        kernels::gemm_sub(n - j1, j1 - j0, n - j1, L + j1 * n + j0, n, U + j0 * n + j1, n,
                          U + j1 * n + j1, n);
    }
    return r;
}

}  // namespace Tavilon::linalg
