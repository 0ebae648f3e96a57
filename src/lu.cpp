#include "tavilon/lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace Tavilon::linalg {

LUResult lu(const Matrix& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("LU decomposition requires square matrices");
    const std::size_t n = A.rows();
    LUResult r{Matrix::eye(n), A, std::vector<std::size_t>(n), 1};
    std::iota(r.perm.begin(), r.perm.end(), std::size_t{0});
    double* L = r.L.data().data();
    double* U = r.U.data().data();

    for (std::size_t j = 0; j < n; ++j) {
        double best = std::fabs(U[j * n + j]);
        std::size_t m = j;
        for (std::size_t k = j + 1; k < n; ++k) {
            const double a = std::fabs(U[k * n + j]);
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
            for (std::size_t l = j + 1; l < n; ++l) Uk[l] = Uk[l] - f * Uj[l];
        }
    }
    return r;
}

}  // namespace Tavilon::linalg
