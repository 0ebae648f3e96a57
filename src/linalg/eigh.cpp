#include "tavilon/linalg/eigh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "plane.hpp"
#include "tavilon/linalg/qr.hpp"

namespace Tavilon::linalg {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// An exact power of two bringing the largest magnitude of x into a range where squares
// neither overflow nor underflow, or 1.
double safe_scale(std::size_t len, const double* x) {
    double big = 0.0;
    for (std::size_t i = 0; i < len; ++i) big = std::max(big, std::fabs(x[i]));
    if (big == 0.0 || !std::isfinite(big) || (big >= 0x1p-500 && big <= 0x1p500)) return 1.0;
    int e;
    std::frexp(big, &e);
    return std::ldexp(1.0, -e);
}

// Q^T A Q = T for the full symmetric n x n a (row stride n). d, e receive T's diagonal and
// off-diagonal; reflector k (k < n - 2) acts on rows k + 1 .. n - 1, v(0) = 1 implied and
// v(1..) left in row k at columns k + 2 .., its scalar in tau[k]. The update
// A - v w^T - w v^T of step k is applied to each row as the next step reaches it: row k + 1
// first (it gives the next reflector), then every row below, each accumulated at once into
// the product A v of the next step. Each update element is A(i, j) - (v(i) w(j) + w(i)
// v(j)), which keeps A exactly symmetric.
TAVILON_PLANE_CLONES void tridiagonalise(std::size_t n, double* a, double* d, double* e, double* tau) {
    std::vector<double> v(n), w(n), q(n);
    bool pending = false;  // v, w of the previous step, indexed by global row
    auto update_row = [&](std::size_t j, std::size_t c0) {
        double* row = a + j * n;
        const double vj = v[j], wj = w[j];
        for (std::size_t c = c0; c < n; ++c) row[c] = row[c] - (vj * w[c] + wj * v[c]);
    };
    for (std::size_t k = 0; k + 2 < n; ++k) {
        if (pending) update_row(k, k);
        double* row = a + k * n;
        d[k] = row[k];
        double alpha = row[k + 1];
        const double t = detail::reflector(alpha, n - k - 2, row + k + 2, 1);
        e[k] = alpha;
        tau[k] = t;
        // The next v: 1 at row k + 1, then the stored values.
        std::vector<double> vn(n, 0.0);
        vn[k + 1] = 1.0;
        for (std::size_t j = k + 2; j < n; ++j) vn[j] = row[j];
        std::fill(q.begin() + k + 1, q.end(), 0.0);
        for (std::size_t j = k + 1; j < n; ++j) {
            if (pending) update_row(j, k + 1);
            if (t == 0.0) continue;
            const double vj = vn[j];
            const double* rj = a + j * n;
            double* __restrict qq = q.data();
            for (std::size_t c = k + 1; c < n; ++c) qq[c] = qq[c] + vj * rj[c];
        }
        pending = t != 0.0;
        if (pending) {
            // p = tau A v, w = p - (tau / 2 p^T v) v.
            double pv = 0.0;
            for (std::size_t c = k + 1; c < n; ++c) {
                q[c] = t * q[c];
                pv = pv + q[c] * vn[c];
            }
            const double half = 0.5 * t * pv;
            std::fill(w.begin(), w.end(), 0.0);
            for (std::size_t c = k + 1; c < n; ++c) w[c] = q[c] - half * vn[c];
            v.swap(vn);
        }
    }
    if (n >= 2) {
        if (pending) {
            update_row(n - 2, n - 2);
            update_row(n - 1, n - 1);
        }
        d[n - 2] = a[(n - 2) * n + n - 2];
        e[n - 2] = a[(n - 2) * n + n - 1];
        d[n - 1] = a[(n - 1) * n + n - 1];
    } else if (n == 1) {
        d[0] = a[0];
    }
}

// Implicit QL with Wilkinson's shift on the tridiagonal (d, e), e[i] coupling i and i + 1;
// with zt, its rotations go to the rows of zt (n x n). Returns false after 30 n steps.
bool tridiagonal_ql(std::size_t n, double* d, double* e, double* zt) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(d[i]) || !std::isfinite(e[i])) return false;
    detail::Rotations rot;
    // As many steps in all as 30 per eigenvalue: some take more than 30 when others took few.
    std::size_t steps = 0;
    for (std::size_t l = 0; l < n; ++l) {
        for (;;) {
            std::size_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) <= kEps * dd) break;
            }
            if (m == l) break;
            if (++steps > 30 * n) return false;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = detail::hypot2(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
            double s = 1.0, c = 1.0, p = 0.0;
            bool early = false;
            for (std::size_t i = m; i-- > l;) {
                const double f = s * e[i], b = c * e[i];
                r = detail::hypot2(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] = d[i + 1] - p;
                    e[m] = 0.0;
                    early = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                // Columns i, i + 1 of Z: z(i+1) = s z(i) + c z(i+1), z(i) = c z(i) - s z(i+1).
                if (zt) rot.add(i, i + 1, c, s);
            }
            if (zt) rot.flush(zt, n, n);
            if (early) continue;
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    return true;
}

}  // namespace

SymmetricEigen symmetric_eigen(std::size_t n, double* a, bool vectors, std::size_t lo,
                               std::size_t hi) {
    SymmetricEigen out;
    if (n == 0) return out;
    // The upper triangle from the lower one.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) a[i * n + j] = a[j * n + i];
    const double scale = safe_scale(n * n, a);
    if (scale != 1.0)
        for (std::size_t i = 0; i < n * n; ++i) a[i] = a[i] * scale;
    std::vector<double> d(n), e(n, 0.0), tau(n >= 2 ? n - 2 : 0);
    tridiagonalise(n, a, d.data(), e.data(), tau.data());
    std::vector<double> zt;
    if (vectors) {
        zt.assign(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) zt[i * n + i] = 1.0;
    }
    out.converged = tridiagonal_ql(n, d.data(), e.data(), vectors ? zt.data() : nullptr);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return d[x] < d[y]; });
    out.w.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.w[i] = d[order[i]] / scale;
    if (!vectors) return out;
    const std::size_t k = hi - lo;
    out.z.assign(n * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        const double* src = zt.data() + order[lo + j] * n;
        for (std::size_t i = 0; i < n; ++i) out.z[i * k + j] = src[i];
    }
    if (n > 2 && k > 0) {
        // The reflectors column-wise, as the QR leaves them: reflector j in column j from
        // local row j of the rows 1 .. n - 1.
        const std::size_t nr = n - 2;
        std::vector<double> refl((n - 1) * nr, 0.0);
        for (std::size_t j = 0; j < nr; ++j)
            for (std::size_t i = j + 1; i < n - 1; ++i) refl[i * nr + j] = a[j * n + i + 1];
        apply_householder(n - 1, nr, refl.data(), nr, tau.data(), false, k, out.z.data() + k, k);
    }
    return out;
}

}  // namespace Tavilon::linalg
