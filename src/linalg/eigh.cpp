#include "tavilon/linalg/eigh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "../shared/kernels.hpp"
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

// Reflectors per panel of the tridiagonalisation and rows per trailing product. Constants:
// they fix the operation order.
constexpr std::size_t kTriPanel = 32;
constexpr std::size_t kTriRows = 128;

// Q^T A Q = T for the full symmetric n x n a (row stride n). d, e receive T's diagonal and
// off-diagonal; reflector k (k < n - 2) acts on rows k + 1 .. n - 1, v(0) = 1 implied and
// v(1..) left in row k at columns k + 2 .., its scalar in tau[k].
// Blocked by panels of kTriPanel reflectors. Inside a panel starting at k0, with V and W the
// panel's vectors so far (the update being A - V W^T - W V^T):
// - row k is brought up to date, each entry A(k, c) - (V(c, l) W(k, l) + W(c, l) V(k, l))
//   for l ascending; it gives d[k] and the reflector;
// - q = A v over rows and columns k + 1 .., A as at the panel's start, summed in ascending
//   row; x1 = W^T v and x2 = V^T v summed in ascending row; q(c) - (V(c, l) x1(l) + W(c, l)
//   x2(l)) for l ascending, then p = tau q, and w = p - (tau / 2 p^T v) v, p^T v summed in
//   ascending index.
// After the panel the lower triangle of the rest is updated by the product kernels, each
// element minus V(i, l) W(j, l) for l ascending, then minus W(i, l) V(j, l) likewise, and
// copied to the upper triangle, so the matrix is exactly symmetric at each panel's start.
TAVILON_PLANE_CLONES void tridiagonalise(std::size_t n, double* a, double* d, double* e,
                                         double* tau) {
    std::vector<double> Vt, Wt, V, W, q(n), x1(kTriPanel), x2(kTriPanel);
    std::size_t k0 = 0;
    for (; k0 + 2 < n; k0 += kTriPanel) {
        const std::size_t nb = std::min(kTriPanel, n - 2 - k0), r = n - k0;
        // Column l of V and W as row l of Vt, Wt, indexed by row - k0.
        Vt.assign(nb * r, 0.0);
        Wt.assign(nb * r, 0.0);
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t k = k0 + j;
            double* row = a + k * n;
            for (std::size_t l = 0; l < j; ++l) {
                const double* vl = Vt.data() + l * r;
                const double* wl = Wt.data() + l * r;
                const double wk = wl[k - k0], vk = vl[k - k0];
                for (std::size_t c = k; c < n; ++c)
                    row[c] = row[c] - (vl[c - k0] * wk + wl[c - k0] * vk);
            }
            d[k] = row[k];
            double alpha = row[k + 1];
            const double t = detail::reflector(alpha, n - k - 2, row + k + 2, 1);
            e[k] = alpha;
            tau[k] = t;
            double* vj = Vt.data() + j * r;
            double* wj = Wt.data() + j * r;
            vj[k + 1 - k0] = 1.0;
            for (std::size_t c = k + 2; c < n; ++c) vj[c - k0] = row[c];
            if (t == 0.0) continue;  // w = 0
            std::fill(q.begin() + k + 1, q.end(), 0.0);
            double* __restrict qq = q.data();
            for (std::size_t i = k + 1; i < n; ++i) {
                const double vi = vj[i - k0];
                const double* ri = a + i * n;
                for (std::size_t c = k + 1; c < n; ++c) qq[c] = qq[c] + vi * ri[c];
            }
            for (std::size_t l = 0; l < j; ++l) {
                const double* vl = Vt.data() + l * r;
                const double* wl = Wt.data() + l * r;
                double s1 = 0.0, s2 = 0.0;
                for (std::size_t i = k + 1; i < n; ++i) {
                    s1 = s1 + wl[i - k0] * vj[i - k0];
                    s2 = s2 + vl[i - k0] * vj[i - k0];
                }
                x1[l] = s1;
                x2[l] = s2;
            }
            for (std::size_t l = 0; l < j; ++l) {
                const double* vl = Vt.data() + l * r;
                const double* wl = Wt.data() + l * r;
                const double f1 = x1[l], f2 = x2[l];
                for (std::size_t c = k + 1; c < n; ++c)
                    qq[c] = qq[c] - (vl[c - k0] * f1 + wl[c - k0] * f2);
            }
            double pv = 0.0;
            for (std::size_t c = k + 1; c < n; ++c) {
                qq[c] = t * qq[c];
                pv = pv + qq[c] * vj[c - k0];
            }
            const double half = 0.5 * t * pv;
            for (std::size_t c = k + 1; c < n; ++c) wj[c - k0] = qq[c] - half * vj[c - k0];
        }
        // The rest, rows and columns s0 .. n - 1: A - V W^T - W V^T on and below the
        // diagonal, a block row at a time, then mirrored.
        const std::size_t s0 = k0 + nb, rest = n - s0;
        V.resize(rest * nb);
        W.resize(rest * nb);
        for (std::size_t i = 0; i < rest; ++i)
            for (std::size_t l = 0; l < nb; ++l) {
                V[i * nb + l] = Vt[l * r + nb + i];
                W[i * nb + l] = Wt[l * r + nb + i];
            }
        for (std::size_t i0 = 0; i0 < rest; i0 += kTriRows) {
            const std::size_t rb = std::min(kTriRows, rest - i0);
            double* C = a + (s0 + i0) * n + s0;
            kernels::gemm_sub(rb, nb, i0 + rb, V.data() + i0 * nb, nb, Wt.data() + nb, r, C, n);
            kernels::gemm_sub(rb, nb, i0 + rb, W.data() + i0 * nb, nb, Vt.data() + nb, r, C, n);
        }
        for (std::size_t i = s0; i < n; ++i)
            for (std::size_t c = i + 1; c < n; ++c) a[i * n + c] = a[c * n + i];
    }
    if (n >= 2) {
        d[n - 2] = a[(n - 2) * n + n - 2];
        e[n - 2] = a[(n - 1) * n + n - 2];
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
            if (zt && rot.size() >= detail::kRotationBatch) rot.flush(zt, n, n);
            if (early) continue;
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    if (zt) rot.flush(zt, n, n);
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
