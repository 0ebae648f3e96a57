#include "tavilon/ode/stiff.hpp"

#include <algorithm>
#include <cmath>

#include "tavilon/lu.hpp"

namespace Tavilon::ode {

namespace {

// Partial pivoting in column k of a band held as RealLu's, the matrix given by its parts (the
// real one, or the real and the imaginary): the first of rows k .. last_row with the largest
// magnitude (|re|, or |re| + |im|) is exchanged with row k over columns k .. last_col, and
// recorded in piv. False when that magnitude is zero or not finite.
template <std::size_t m>
bool band_pivot(double* const (&parts)[m], std::size_t w, std::size_t kl, std::size_t k,
                std::size_t last_row, std::size_t last_col, std::size_t& piv) {
    auto magnitude = [&](std::size_t e) {
        double s = std::fabs(parts[0][e]);
        for (std::size_t q = 1; q < m; ++q) s += std::fabs(parts[q][e]);
        return s;
    };
    std::size_t p = k;
    double best = magnitude(k * w + kl);
    for (std::size_t i = k + 1; i <= last_row; ++i) {
        const double v = magnitude(i * w + (k + kl - i));
        if (v > best) {
            best = v;
            p = i;
        }
    }
    piv = p;
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    if (p != k)
        for (double* a : parts)
            for (std::size_t j = k; j <= last_col; ++j)
                std::swap(a[k * w + (j + kl - k)], a[p * w + (j + kl - p)]);
    return true;
}

}  // namespace

bool RealLu::factor() {
    if (n_ == 0) return true;
    if (banded_) return factor_band();
    if (linalg::lu_in_place(n_, a_.data(), piv_.data()) < n_) return false;
    for (std::size_t i = 0; i < n_; ++i)
        if (!std::isfinite(a_[i * n_ + i])) return false;
    return true;
}

void RealLu::solve(double* b) const {
    if (n_ == 0) return;
    if (banded_) {
        solve_band(b);
        return;
    }
    linalg::lu_solve_in_place(n_, a_.data(), piv_.data(), 1, b, 1);
}

bool RealLu::factor_band() {
    const std::size_t n = n_, w = w_, kl = kl_, ku = ku_;
    double* a = a_.data();
    // Entry (i, j) at i * w + (j + kl - i). The fill-in columns start empty.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = kl + ku + 1; c < w; ++c) a[i * w + c] = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t last_row = std::min(n - 1, k + kl);
        const std::size_t last_col = std::min(n - 1, k + kl + ku);
        double* const parts[1] = {a};
        if (!band_pivot(parts, w, kl, k, last_row, last_col, piv_[k])) return false;
        const double pivot = a[k * w + kl];
        for (std::size_t i = k + 1; i <= last_row; ++i) {
            double* ri = a + i * w + kl - i;  // ri[j]: entry (i, j)
            const double* rk = a + k * w + kl - k;
            const double l = ri[k] / pivot;
            ri[k] = l;
            if (l == 0.0) continue;
            for (std::size_t j = k + 1; j <= last_col; ++j) ri[j] = ri[j] - l * rk[j];
        }
    }
    return true;
}

void RealLu::solve_band(double* b) const {
    const std::size_t n = n_, w = w_, kl = kl_, ku = ku_;
    const double* a = a_.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = piv_[k];
        if (p != k) std::swap(b[k], b[p]);
        const std::size_t last_row = std::min(n - 1, k + kl);
        for (std::size_t i = k + 1; i <= last_row; ++i)
            b[i] = b[i] - a[i * w + (k + kl - i)] * b[k];
    }
    for (std::size_t ii = n; ii-- > 0;) {
        const std::size_t last_col = std::min(n - 1, ii + kl + ku);
        const double* r = a + ii * w + kl - ii;
        double s = b[ii];
        for (std::size_t j = ii + 1; j <= last_col; ++j) s = s - r[j] * b[j];
        b[ii] = s / r[ii];
    }
}

bool ComplexLu::factor() {
    if (banded_) return factor_band();
    const std::size_t n = n_;
    double* ar = re_.data();
    double* ai = im_.data();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(ar[k * n + k]) + std::fabs(ai[k * n + k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double m = std::fabs(ar[i * n + k]) + std::fabs(ai[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        piv_[k] = p;
        if (!(best > 0.0) || !std::isfinite(best)) return false;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) {
                std::swap(ar[k * n + j], ar[p * n + j]);
                std::swap(ai[k * n + j], ai[p * n + j]);
            }
        }
        // The reciprocal of the pivot, (c - id) / (c^2 + d^2).
        const double c = ar[k * n + k], d = ai[k * n + k];
        const double den = c * c + d * d;
        const double rr = c / den, ri = -d / den;
        for (std::size_t i = k + 1; i < n; ++i) {
            const double xr = ar[i * n + k], xi = ai[i * n + k];
            if (xr == 0.0 && xi == 0.0) continue;
            const double lr = xr * rr - xi * ri;
            const double li = xr * ri + xi * rr;
            ar[i * n + k] = lr;
            ai[i * n + k] = li;
            for (std::size_t j = k + 1; j < n; ++j) {
                const double ur = ar[k * n + j], ui = ai[k * n + j];
                ar[i * n + j] = ar[i * n + j] - (lr * ur - li * ui);
                ai[i * n + j] = ai[i * n + j] - (lr * ui + li * ur);
            }
        }
    }
    return true;
}

void ComplexLu::solve(double* br, double* bi) const {
    if (banded_) {
        solve_band(br, bi);
        return;
    }
    const std::size_t n = n_;
    const double* ar = re_.data();
    const double* ai = im_.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = piv_[k];
        if (p != k) {
            std::swap(br[k], br[p]);
            std::swap(bi[k], bi[p]);
        }
    }
    for (std::size_t i = 1; i < n; ++i) {
        double sr = br[i], si = bi[i];
        for (std::size_t j = 0; j < i; ++j) {
            const double lr = ar[i * n + j], li = ai[i * n + j];
            sr = sr - (lr * br[j] - li * bi[j]);
            si = si - (lr * bi[j] + li * br[j]);
        }
        br[i] = sr;
        bi[i] = si;
    }
    for (std::size_t ii = n; ii-- > 0;) {
        double sr = br[ii], si = bi[ii];
        for (std::size_t j = ii + 1; j < n; ++j) {
            const double ur = ar[ii * n + j], ui = ai[ii * n + j];
            sr = sr - (ur * br[j] - ui * bi[j]);
            si = si - (ur * bi[j] + ui * br[j]);
        }
        const double c = ar[ii * n + ii], d = ai[ii * n + ii];
        const double den = c * c + d * d;
        const double rr = c / den, ri = -d / den;
        br[ii] = sr * rr - si * ri;
        bi[ii] = sr * ri + si * rr;
    }
}

bool ComplexLu::factor_band() {
    const std::size_t n = n_, w = w_, kl = kl_, ku = ku_;
    double* ar = re_.data();
    double* ai = im_.data();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = kl + ku + 1; c < w; ++c) ar[i * w + c] = ai[i * w + c] = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t last_row = std::min(n - 1, k + kl);
        const std::size_t last_col = std::min(n - 1, k + kl + ku);
        double* const parts[2] = {ar, ai};
        if (!band_pivot(parts, w, kl, k, last_row, last_col, piv_[k])) return false;
        const double c = ar[k * w + kl], d = ai[k * w + kl];
        const double den = c * c + d * d;
        const double rr = c / den, ri = -d / den;
        const double* ukr = ar + k * w + kl - k;  // ukr[j]: entry (k, j)
        const double* uki = ai + k * w + kl - k;
        for (std::size_t i = k + 1; i <= last_row; ++i) {
            double* xr = ar + i * w + kl - i;
            double* xi = ai + i * w + kl - i;
            if (xr[k] == 0.0 && xi[k] == 0.0) continue;
            const double lr = xr[k] * rr - xi[k] * ri;
            const double li = xr[k] * ri + xi[k] * rr;
            xr[k] = lr;
            xi[k] = li;
            for (std::size_t j = k + 1; j <= last_col; ++j) {
                const double ur = ukr[j], ui = uki[j];
                xr[j] = xr[j] - (lr * ur - li * ui);
                xi[j] = xi[j] - (lr * ui + li * ur);
            }
        }
    }
    return true;
}

void ComplexLu::solve_band(double* br, double* bi) const {
    const std::size_t n = n_, w = w_, kl = kl_, ku = ku_;
    const double* ar = re_.data();
    const double* ai = im_.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = piv_[k];
        if (p != k) {
            std::swap(br[k], br[p]);
            std::swap(bi[k], bi[p]);
        }
        const std::size_t last_row = std::min(n - 1, k + kl);
        for (std::size_t i = k + 1; i <= last_row; ++i) {
            const std::size_t e = i * w + (k + kl - i);
            const double lr = ar[e], li = ai[e];
            br[i] = br[i] - (lr * br[k] - li * bi[k]);
            bi[i] = bi[i] - (lr * bi[k] + li * br[k]);
        }
    }
    for (std::size_t ii = n; ii-- > 0;) {
        const std::size_t last_col = std::min(n - 1, ii + kl + ku);
        const double* ur = ar + ii * w + kl - ii;
        const double* ui = ai + ii * w + kl - ii;
        double sr = br[ii], si = bi[ii];
        for (std::size_t j = ii + 1; j <= last_col; ++j) {
            sr = sr - (ur[j] * br[j] - ui[j] * bi[j]);
            si = si - (ur[j] * bi[j] + ui[j] * br[j]);
        }
        const double c = ur[ii], d = ui[ii];
        const double den = c * c + d * d;
        const double rr = c / den, ri = -d / den;
        br[ii] = sr * rr - si * ri;
        bi[ii] = sr * ri + si * rr;
    }
}

}  // namespace Tavilon::ode
