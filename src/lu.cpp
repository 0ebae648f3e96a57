#include "tavilon/lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "tavilon/kernels.hpp"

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

    for (std::size_t j0 = 0; j0 < n; j0 += nb) {
        const std::size_t j1 = std::min(n, j0 + nb);
        for (std::size_t j = j0; j < j1; ++j) {
            double best = std::fabs(U[j * n + j]);
            std::size_t m = j;
            for (std::size_t k = j + 1; k < n; ++k) {
                const double a = std::fabs(U[k * n + j]);
                // Strictly greater: the uppermost of equal rows wins and NaN never does.
                if (a > best) {
                    best = a;
                    m = k;
                }
            }
            // Absolute threshold on purpose: it does not scale with the entries of A.
            if (best < 1e-15) throw std::runtime_error("matrix is singular (pivot ~ 0)");

            if (m != j) {
                std::swap_ranges(U + j * n, U + j * n + n, U + m * n);
                // Only the multipliers already stored move; the unit diagonal stays put.
                std::swap_ranges(L + j * n, L + j * n + j, L + m * n);
                std::swap(r.perm[j], r.perm[m]);
                r.sign = -r.sign;
            }

            const double* Uj = U + j * n;
            for (std::size_t k = j + 1; k < n; ++k) {
                double* Uk = U + k * n;
                const double f = Uk[j] / Uj[j];
                L[k * n + j] = f;
                Uk[j] = 0.0;
                for (std::size_t l = j + 1; l < j1; ++l) Uk[l] = Uk[l] - f * Uj[l];
            }
        }
        if (j1 == n) break;

        // The panel's own rows right of the panel, each updated by the panel rows above it.
        for (std::size_t j = j0 + 1; j < j1; ++j) {
            double* Uj = U + j * n;
            for (std::size_t i = j0; i < j; ++i) {
                const double f = L[j * n + i];
                const double* Ui = U + i * n;
                for (std::size_t l = j1; l < n; ++l) Uj[l] = Uj[l] - f * Ui[l];
            }
        }
        // Everything below and right of the panel, by the panel's pivots in ascending order.
        kernels::gemm_sub(n - j1, j1 - j0, n - j1, L + j1 * n + j0, n, U + j0 * n + j1, n,
                          U + j1 * n + j1, n);
    }
    return r;
}

}  // namespace Tavilon::linalg
