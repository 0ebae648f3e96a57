#include "tavilon/linalg/svd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "plane.hpp"
#include "tavilon/linalg/qr.hpp"

namespace Tavilon::linalg {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// A = Q_L B Q_R^T for m >= n: d, e the upper bidiagonal; left reflector k below the
// diagonal of column k (scalar tl[k]), right reflector k right of (k, k + 1) in row k
// (scalar tr[k], k < n - 1). Step k: w = tau v^T C summed in ascending row; row k becomes
// C(k) - w and gives the right reflector; then each row below, eight at a time, gets the
// left update C(i) - v(i) w and at once the right one, C(i) - (tau C(i) u) u^T with C(i) u
// summed in ascending column (two passes over the rows a step).
TAVILON_PLANE_CLONES void bidiagonalise(std::size_t m, std::size_t n, double* a, double* d,
                                        double* e, double* tl, double* tr) {
    std::vector<double> acc(n), u(n);
    for (std::size_t k = 0; k < n; ++k) {
        double* akk = a + k * n + k;
        const double t = detail::reflector(*akk, m - k - 1, akk + n, n);
        tl[k] = t;
        d[k] = *akk;
        const std::size_t nc = n - k - 1;
        if (nc == 0) continue;
        const bool left = t != 0.0;
        double* __restrict w = acc.data();
        if (left) {
            // C - v (tau v^T C), v^T C summed in ascending row.
            std::fill(w, w + nc, 0.0);
            for (std::size_t i = k; i < m; ++i) {
                const double vi = i == k ? 1.0 : a[i * n + k];
                const double* Ci = a + i * n + k + 1;
                for (std::size_t c = 0; c < nc; ++c) w[c] = w[c] + vi * Ci[c];
            }
            for (std::size_t c = 0; c < nc; ++c) w[c] = t * w[c];
            double* Ck = a + k * n + k + 1;
            for (std::size_t c = 0; c < nc; ++c) Ck[c] = Ck[c] - 1.0 * w[c];
        }
        double* row = a + k * n + k + 1;
        const double s = detail::reflector(*row, nc - 1, row + 1, 1);
        tr[k] = s;
        e[k] = *row;
        const bool right = s != 0.0;
        if (!left && !right) continue;
        u[0] = 1.0;
        for (std::size_t c = 1; c < nc; ++c) u[c] = row[c];
        for (std::size_t i0 = k + 1; i0 < m; i0 += 8) {
            const std::size_t rb = std::min<std::size_t>(8, m - i0);
            if (left)
                for (std::size_t r = 0; r < rb; ++r) {
                    const double vi = a[(i0 + r) * n + k];
                    double* Ci = a + (i0 + r) * n + k + 1;
                    for (std::size_t c = 0; c < nc; ++c) Ci[c] = Ci[c] - vi * w[c];
                }
            if (!right) continue;
            // C u of the eight rows side by side.
            double y[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (std::size_t c = 0; c < nc; ++c) {
                const double uc = u[c];
                for (std::size_t r = 0; r < rb; ++r) y[r] = y[r] + a[(i0 + r) * n + k + 1 + c] * uc;
            }
            for (std::size_t r = 0; r < rb; ++r) {
                const double f = s * y[r];
                double* Ci = a + (i0 + r) * n + k + 1;
                for (std::size_t c = 0; c < nc; ++c) Ci[c] = Ci[c] - f * u[c];
            }
        }
    }
}

// Golub-Kahan QR iteration on the upper bidiagonal (d, e) of order n, rotations into the
// rows of ut and vt (n x n each) when given. Returns false when it did not converge.
bool bidiagonal_qr(std::size_t n, double* d, double* e, double* ut, double* vt) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(d[i]) || (i + 1 < n && !std::isfinite(e[i]))) return false;
    if (n <= 1) return true;
    detail::Rotations ru, rv;
    const bool vec = ut != nullptr;
    // The rotations wait until many have gathered (or the iteration ends).
    auto flush = [&](bool all) {
        if (!vec) return;
        if (!all && ru.size() + rv.size() < detail::kRotationBatch) return;
        ru.flush(ut, n, n);
        rv.flush(vt, n, n);
    };
    double bnorm = 0.0;
    for (std::size_t i = 0; i < n; ++i) bnorm = std::max(bnorm, std::fabs(d[i]));
    for (std::size_t i = 0; i + 1 < n; ++i) bnorm = std::max(bnorm, std::fabs(e[i]));
    const double floor = 0.25 * kEps * bnorm;
    const std::size_t max_sweeps = 30 * n;
    std::size_t sweeps = 0;
    for (;;) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double x = std::fabs(e[i]);
            if (x <= kEps * (std::fabs(d[i]) + std::fabs(d[i + 1])) || x <= floor) e[i] = 0.0;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(d[i]) <= floor) d[i] = 0.0;
        std::size_t q = n - 1;
        while (q > 0 && e[q - 1] == 0.0) --q;
        if (q == 0) {
            flush(true);
            return true;
        }
        std::size_t p = q - 1;
        while (p > 0 && e[p - 1] != 0.0) --p;
        if (++sweeps > max_sweeps) return false;
        // A zero on the diagonal: its row's off-diagonal chased right by rotations of rows.
        std::size_t z = q;
        for (std::size_t i = p; i < q; ++i)
            if (d[i] == 0.0) {
                z = i;
                break;
            }
        if (z < q) {
            double bulge = e[z];
            e[z] = 0.0;
            for (std::size_t j = z + 1; j <= q; ++j) {
                const double r = detail::hypot2(d[j], bulge);
                const double c = d[j] / r, s = bulge / r;
                d[j] = r;
                if (vec) ru.add(j, z, c, -s);
                if (j < q) {
                    bulge = -s * e[j];
                    e[j] = c * e[j];
                }
            }
            flush(false);
            continue;
        }
        if (d[q] == 0.0) {
            // The last column's off-diagonal chased up by rotations of columns.
            double bulge = e[q - 1];
            e[q - 1] = 0.0;
            for (std::size_t j = q; j-- > p;) {
                const double r = detail::hypot2(d[j], bulge);
                const double c = d[j] / r, s = bulge / r;
                d[j] = r;
                if (vec) rv.add(j, q, c, -s);
                if (j > p) {
                    bulge = -s * e[j - 1];
                    e[j - 1] = c * e[j - 1];
                }
            }
            flush(false);
            continue;
        }
        // Shift: the eigenvalue of the trailing 2 x 2 block of B^T B nearer its last entry.
        const double dm = d[q - 1], em = e[q - 1], dn = d[q];
        const double fm = q - 1 > p ? e[q - 2] : 0.0;
        const double t11 = dm * dm + fm * fm, t12 = dm * em, t22 = dn * dn + em * em;
        const double h = 0.5 * (t11 - t22);
        const double rt = detail::hypot2(h, t12);
        const double mu = t22 - t12 * t12 / (h + (h >= 0.0 ? rt : -rt));
        double y = d[p] * d[p] - mu, zz = d[p] * e[p];
        if (!(h + (h >= 0.0 ? rt : -rt) != 0.0)) y = d[p] * d[p] - t22;
        for (std::size_t k = p; k < q; ++k) {
            // Columns k, k + 1: zero zz against y.
            double r = detail::hypot2(y, zz);
            double c = r == 0.0 ? 1.0 : y / r, s = r == 0.0 ? 0.0 : zz / r;
            if (k > p) e[k - 1] = r;
            const double dk = d[k], ek = e[k];
            d[k] = c * dk + s * ek;
            e[k] = -s * dk + c * ek;
            const double below = s * d[k + 1];
            d[k + 1] = c * d[k + 1];
            if (vec) rv.add(k, k + 1, c, -s);
            // Rows k, k + 1: zero the bulge below the diagonal.
            y = d[k];
            zz = below;
            r = detail::hypot2(y, zz);
            c = r == 0.0 ? 1.0 : y / r;
            s = r == 0.0 ? 0.0 : zz / r;
            d[k] = r;
            const double ek2 = e[k], dk1 = d[k + 1];
            e[k] = c * ek2 + s * dk1;
            d[k + 1] = -s * ek2 + c * dk1;
            if (vec) ru.add(k, k + 1, c, -s);
            if (k + 1 < q) {
                y = e[k];
                zz = s * e[k + 1];
                e[k + 1] = c * e[k + 1];
            }
        }
        flush(false);
    }
}

double safe_scale(std::size_t len, const double* x) {
    double big = 0.0;
    for (std::size_t i = 0; i < len; ++i) big = std::max(big, std::fabs(x[i]));
    if (big == 0.0 || !std::isfinite(big) || (big >= 0x1p-500 && big <= 0x1p500)) return 1.0;
    int e;
    std::frexp(big, &e);
    return std::ldexp(1.0, -e);
}

// The SVD for m >= n.
SingularValues tall(std::size_t m, std::size_t n, double* a, bool vectors, bool full) {
    SingularValues out;
    const double scale = safe_scale(m * n, a);
    if (scale != 1.0)
        for (std::size_t i = 0; i < m * n; ++i) a[i] = a[i] * scale;
    std::vector<double> d(n), e(n, 0.0), tl(n), tr(n, 0.0);
    if (n > 0) bidiagonalise(m, n, a, d.data(), e.data(), tl.data(), tr.data());
    std::vector<double> ut, vt;
    if (vectors) {
        ut.assign(n * n, 0.0);
        vt.assign(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) ut[i * n + i] = vt[i * n + i] = 1.0;
    }
    out.converged =
        bidiagonal_qr(n, d.data(), e.data(), vectors ? ut.data() : nullptr, vt.data());
    for (std::size_t i = 0; i < n; ++i)
        if (d[i] < 0.0) {
            d[i] = -d[i];
            if (vectors)
                for (std::size_t c = 0; c < n; ++c) vt[i * n + c] = -vt[i * n + c];
        }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return d[x] > d[y]; });
    out.s.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.s[i] = d[order[i]] / scale;
    if (!vectors) return out;
    const std::size_t uc = full ? m : n;
    out.ucols = uc;
    out.vrows = n;
    out.u.assign(m * uc, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double* src = ut.data() + order[j] * n;
        for (std::size_t i = 0; i < n; ++i) out.u[i * uc + j] = src[i];
    }
    for (std::size_t i = n; i < uc; ++i) out.u[i * uc + i] = 1.0;
    apply_householder(m, n, a, n, tl.data(), false, uc, out.u.data(), uc);
    // V = Q_R Vb, its reflectors column-wise from row 1 as the QR leaves them.
    std::vector<double> v(n * n);
    for (std::size_t j = 0; j < n; ++j) {
        const double* src = vt.data() + order[j] * n;
        for (std::size_t i = 0; i < n; ++i) v[i * n + j] = src[i];
    }
    if (n > 2) {
        const std::size_t nr = n - 2;
        std::vector<double> refl((n - 1) * nr, 0.0);
        for (std::size_t j = 0; j < nr; ++j)
            for (std::size_t i = j + 1; i < n - 1; ++i) refl[i * nr + j] = a[j * n + i + 1];
        apply_householder(n - 1, nr, refl.data(), nr, tr.data(), false, n, v.data() + n, n);
    }
    out.vt.resize(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) out.vt[j * n + i] = v[i * n + j];
    return out;
}

}  // namespace

SingularValues singular_values(std::size_t m, std::size_t n, double* a, bool vectors, bool full) {
    if (m >= n) return tall(m, n, a, vectors, full);
    std::vector<double> t(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) t[j * m + i] = a[i * n + j];
    SingularValues r = tall(n, m, t.data(), vectors, full);
    if (!vectors) return r;
    // A = (U' S V'^T)^T: U = V', V^T = U'^T.
    SingularValues out;
    out.s = std::move(r.s);
    out.converged = r.converged;
    out.ucols = m;
    out.vrows = r.ucols;
    out.u.resize(m * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) out.u[i * m + j] = r.vt[j * m + i];
    out.vt.resize(r.ucols * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < r.ucols; ++j) out.vt[j * n + i] = r.u[i * r.ucols + j];
    return out;
}

}  // namespace Tavilon::linalg
