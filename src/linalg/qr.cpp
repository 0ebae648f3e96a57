#include "tavilon/linalg/qr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "../shared/kernels.hpp"
#include "../shared/vector_clones.hpp"
#include "plane.hpp"

namespace Tavilon::linalg {

namespace {

// Panel width of the blocked factorisation and of the blocked application of Q. A fixed
// constant: it decides the operation order, so it must not depend on the machine.
constexpr std::size_t kQRPanel = 32;

// The panel loops run on the widest vectors the processor has (TAVILON_CLONES); each
// element's operations are the same at every width.

// Where a plain sum of squares can be trusted: no square has overflowed, and squares lost
// to underflow are below the sum's last digit.
constexpr double kSafeLow = 0x1p-900, kSafeHigh = 0x1p900;

// sqrt(head^2 + x(0)^2 + x(1)^2 + ...), summed left to right from head's square. Outside
// [kSafeLow, kSafeHigh] the same sum is taken again after an exact power-of-two scaling.
double scaled_norm(double head, std::size_t len, const double* x, std::size_t stride) {
    double plain = head * head;
    for (std::size_t i = 0; i < len; ++i) plain = plain + x[i * stride] * x[i * stride];
    if (plain >= kSafeLow && plain <= kSafeHigh) return std::sqrt(plain);
    return detail::power_scaled_norm(head, len, x, stride);
}

// A reflector that maps (alpha, x) to (beta, 0): alpha becomes beta, x becomes v(1..), and
// tau is returned; tau = 0 (H = I) when x is already zero. One pass over x for the norm
// when the plain sum is safe.
double make_reflector(double& alpha, std::size_t len, double* x, std::size_t stride) {
    double sx = 0.0, sum = alpha * alpha;
    for (std::size_t i = 0; i < len; ++i) {
        const double sq = x[i * stride] * x[i * stride];
        sx = sx + sq;
        sum = sum + sq;
    }
    double norm = std::sqrt(sum);
    if (!(sx >= kSafeLow && sum <= kSafeHigh)) {
        double scale = 0.0;
        for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::fabs(x[i * stride]));
        if (scale == 0.0) return 0.0;
        norm = scaled_norm(alpha, len, x, stride);
        if (norm < std::numeric_limits<double>::min()) {
            // 1 / (alpha - beta) would overflow or lose digits to the subnormal range. v and
            // tau do not depend on the scale, so they are made from the values scaled up by
            // an exact power of two (the result is normal), and beta is scaled back down.
            for (std::size_t i = 0; i < len; ++i) x[i * stride] = x[i * stride] * 0x1p600;
            double up = alpha * 0x1p600;
            const double tau = make_reflector(up, len, x, stride);
            alpha = up * 0x1p-600;
            return tau;
        }
    }
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double r = 1.0 / (alpha - beta);
    for (std::size_t i = 0; i < len; ++i) x[i * stride] = x[i * stride] * r;
    alpha = beta;
    return tau;
}

// C (len x nc, row stride ldc) overwritten by H C, H = I - tau v v^T with v(0) = 1 and
// v(1..) at v + vstride, v + 2 vstride, ...: w = v^T C summed in ascending row from 0.0,
// then C(i, c) - v(i) (tau w(c)).
TAVILON_CLONES void apply_reflector(std::size_t len, const double* v, std::size_t vstride,
                                       double tau, double* C, std::size_t ldc, std::size_t nc,
                                       std::vector<double>& w) {
    if (tau == 0.0 || nc == 0) return;
    w.assign(nc, 0.0);
    double* __restrict acc = w.data();
    for (std::size_t i = 0; i < len; ++i) {
        const double vi = i == 0 ? 1.0 : v[i * vstride];
        const double* __restrict Ci = C + i * ldc;
        for (std::size_t c = 0; c < nc; ++c) acc[c] = acc[c] + vi * Ci[c];
    }
    for (std::size_t c = 0; c < nc; ++c) acc[c] = tau * acc[c];
    for (std::size_t i = 0; i < len; ++i) {
        const double vi = i == 0 ? 1.0 : v[i * vstride];
        double* __restrict Ci = C + i * ldc;
        for (std::size_t c = 0; c < nc; ++c) Ci[c] = Ci[c] - vi * acc[c];
    }
}

// rows x w values from src (row stride lds) to dst (row stride ldd). The panel widths are
// copied with a constant size, a few vector moves a row instead of a call.
template <std::size_t W>
void copy_rows_fixed(std::size_t rows, const double* src, std::size_t lds, double* dst,
                     std::size_t ldd) {
    for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(dst + i * ldd, src + i * lds, sizeof(double) * W);
}

void copy_rows(std::size_t rows, std::size_t w, const double* src, std::size_t lds, double* dst,
               std::size_t ldd) {
    switch (w) {
        case 8:
            return copy_rows_fixed<8>(rows, src, lds, dst, ldd);
        case 16:
            return copy_rows_fixed<16>(rows, src, lds, dst, ldd);
        case 32:
            return copy_rows_fixed<32>(rows, src, lds, dst, ldd);
        default:
            for (std::size_t i = 0; i < rows; ++i) std::copy_n(src + i * lds, w, dst + i * ldd);
    }
}

// The compact form I - V T V^T of kb reflectors (H(0) ... H(kb - 1)) over mr rows, with V
// held explicitly (unit diagonal, zeros above) for the product kernels, which read it
// transposed where V^T is wanted.
struct Block {
    std::vector<double> V, T, Tt, G, W, W2;
    std::vector<double> P;  // factor_leaf's packed copy
};

void build_block(std::size_t mr, std::size_t kb, const double* a, std::size_t lda,
                 const double* tau, Block& b) {
    // Every element is written (zeros above the unit diagonal), so no fill is needed first.
    b.V.resize(mr * kb);
    for (std::size_t i = 0; i < std::min(mr, kb); ++i)
        for (std::size_t j = 0; j < kb; ++j)
            b.V[i * kb + j] = i == j ? 1.0 : i > j ? a[i * lda + j] : 0.0;
    if (mr > kb) copy_rows(mr - kb, kb, a + kb * lda, lda, b.V.data() + kb * kb, kb);
    b.G.assign(kb * kb, 0.0);
    kernels::gemm_tn_add(kb, mr, kb, b.V.data(), kb, b.V.data(), kb, b.G.data(), kb);
    // Column i of T: T(j, i) = sum over l = j .. i - 1 of T(j, l) (-tau(i) G(l, i)), in
    // ascending l from 0.0; T(i, i) = tau(i).
    b.T.assign(kb * kb, 0.0);
    std::vector<double> y(kb);
    for (std::size_t i = 0; i < kb; ++i) {
        for (std::size_t l = 0; l < i; ++l) y[l] = -tau[i] * b.G[l * kb + i];
        for (std::size_t j = 0; j < i; ++j) {
            double s = 0.0;
            for (std::size_t l = j; l < i; ++l) s = s + b.T[j * kb + l] * y[l];
            b.T[j * kb + i] = s;
        }
        b.T[i * kb + i] = tau[i];
    }
    b.Tt.assign(kb * kb, 0.0);
    for (std::size_t i = 0; i < kb; ++i)
        for (std::size_t j = 0; j < kb; ++j) b.Tt[j * kb + i] = b.T[i * kb + j];
}

// C (mr x nc) overwritten by (I - V T^T V^T) C (transpose) or (I - V T V^T) C:
// W = V^T C, W2 = T^T W (or T W), C - V W2, each a product of the kernels.
void apply_block(std::size_t mr, std::size_t kb, Block& b, bool transpose, std::size_t nc,
                 double* C, std::size_t ldc) {
    if (nc == 0 || mr == 0) return;
    b.W.assign(kb * nc, 0.0);
    kernels::gemm_tn_add(kb, mr, nc, b.V.data(), kb, C, ldc, b.W.data(), nc);
    b.W2.assign(kb * nc, 0.0);
    kernels::gemm_add(kb, kb, nc, transpose ? b.Tt.data() : b.T.data(), kb, b.W.data(), nc,
                      b.W2.data(), nc);
    kernels::gemm_sub(mr, kb, nc, b.V.data(), kb, b.W2.data(), nc, C, ldc);
}

// Columns of a panel factored one at a time.
constexpr std::size_t kLeaf = 8;

// One row of a packed leaf (kLeaf doubles) as vector values of the width each instruction set
// has (one 512-bit value, two 256-bit or four 128-bit ones, so that they stay in registers),
// else a plain array; each lane's operations are the same either way.
#if defined(__GNUC__) && !defined(TAVILON_PORTABLE_KERNELS)
#define TAVILON_LANES_INLINE inline __attribute__((always_inline))
template <std::size_t W>
struct Lanes {
    typedef double V __attribute__((vector_size(W * sizeof(double))));
    typedef long long Bits __attribute__((vector_size(W * sizeof(double))));
    static constexpr std::size_t P = kLeaf / W;
    V part[P];
};
template <std::size_t W>
TAVILON_LANES_INLINE Lanes<W> operator+(const Lanes<W>& x, const Lanes<W>& y) {
    Lanes<W> r;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Lanes<W>::P; ++q) r.part[q] = x.part[q] + y.part[q];
    return r;
}
template <std::size_t W>
TAVILON_LANES_INLINE Lanes<W> operator-(const Lanes<W>& x, const Lanes<W>& y) {
    Lanes<W> r;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Lanes<W>::P; ++q) r.part[q] = x.part[q] - y.part[q];
    return r;
}
template <std::size_t W>
TAVILON_LANES_INLINE Lanes<W> operator*(double a, const Lanes<W>& y) {
    Lanes<W> r;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Lanes<W>::P; ++q) r.part[q] = a * y.part[q];
    return r;
}
template <std::size_t W>
TAVILON_LANES_INLINE Lanes<W> load_lanes(const double* p) {
    Lanes<W> v;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Lanes<W>::P; ++q) std::memcpy(&v.part[q], p + q * W, W * 8);
    return v;
}
// Stores the lanes c > j of v at p; the others keep what p holds.
template <std::size_t W>
TAVILON_LANES_INLINE void store_right_of(double* p, const Lanes<W>& v, std::size_t j) {
    using Bits = typename Lanes<W>::Bits;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Lanes<W>::P; ++q) {
        Bits keep, fresh, old;
        for (std::size_t c = 0; c < W; ++c) keep[c] = q * W + c > j ? -1 : 0;
        std::memcpy(&fresh, &v.part[q], sizeof fresh);
        std::memcpy(&old, p + q * W, sizeof old);
        const Bits out = (fresh & keep) | (old & ~keep);
        std::memcpy(p + q * W, &out, sizeof out);
    }
}
#else
#define TAVILON_LANES_INLINE inline
template <std::size_t W>
struct Lanes {
    double e[kLeaf];
};
template <std::size_t W>
inline Lanes<W> operator+(const Lanes<W>& x, const Lanes<W>& y) {
    Lanes<W> r;
    for (std::size_t c = 0; c < kLeaf; ++c) r.e[c] = x.e[c] + y.e[c];
    return r;
}
template <std::size_t W>
inline Lanes<W> operator-(const Lanes<W>& x, const Lanes<W>& y) {
    Lanes<W> r;
    for (std::size_t c = 0; c < kLeaf; ++c) r.e[c] = x.e[c] - y.e[c];
    return r;
}
template <std::size_t W>
inline Lanes<W> operator*(double a, const Lanes<W>& y) {
    Lanes<W> r;
    for (std::size_t c = 0; c < kLeaf; ++c) r.e[c] = a * y.e[c];
    return r;
}
template <std::size_t W>
inline Lanes<W> load_lanes(const double* p) {
    Lanes<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <std::size_t W>
inline void store_right_of(double* p, const Lanes<W>& v, std::size_t j) {
    for (std::size_t c = j + 1; c < kLeaf; ++c) p[c] = v.e[c];
}
#endif

// make_reflector and apply_reflector column by column, with their passes over the rows
// fused: the scaling of v with the sums v^T C, the update of C with the squares of the next
// column. Each row is read twice per column instead of four times, for the same bits; where
// a sum of squares leaves the safe range the two routines run as they are. The leaf's rows
// are first copied side by side, kLeaf values to a row (zero padded), so that each pass
// handles a row as one vector: every lane is computed, and only the lanes of the columns
// right of the current one are kept (the others are never read for a result).
template <std::size_t W>
TAVILON_LANES_INLINE void factor_leaf_on(std::size_t mr, std::size_t kb, double* a,
                                         std::size_t lda, double* tau, std::vector<double>& w,
                                         std::vector<double>& pk) {
    using L8 = Lanes<W>;
    constexpr std::size_t L = kLeaf;
    pk.resize(mr * L);
    double* P = pk.data();
    if (kb < L)
        for (std::size_t i = 0; i < mr; ++i) std::fill(P + i * L + kb, P + (i + 1) * L, 0.0);
    copy_rows(mr, kb, a, lda, P, L);
    bool have = false;
    double sx = 0.0, sum = 0.0;  // column j's squares below the diagonal; and from alpha's
    for (std::size_t j = 0; j < kb; ++j) {
        double* d = P + j * L + j;
        const std::size_t len = mr - j - 1, nc = kb - j - 1;
        if (!have) {
            sx = 0.0;
            sum = d[0] * d[0];
            for (std::size_t i = 1; i <= len; ++i) {
                const double sq = d[i * L] * d[i * L];
                sx = sx + sq;
                sum = sum + sq;
            }
        }
        have = false;
        if (!(sx >= kSafeLow && sum <= kSafeHigh)) {
            tau[j] = make_reflector(*d, len, d + L, L);
            apply_reflector(len + 1, d, L, tau[j], d + 1, L, nc, w);
            continue;
        }
        const double alpha = d[0];
        const double norm = std::sqrt(sum);
        const double beta = alpha >= 0.0 ? -norm : norm;
        const double t = (beta - alpha) / beta;
        const double r = 1.0 / (alpha - beta);
        d[0] = beta;
        tau[j] = t;
        // acc(c) = tau (v^T C)(c), lane c standing for column c (meaningful for c > j).
        double* top = P + j * L;
        const L8 zero = {};
        L8 acc = zero + 1.0 * load_lanes<W>(top);
        for (std::size_t i = 1; i <= len; ++i) {
            double* row = top + i * L;
            // The row is read before v(i) replaces its lane j (a lane ignored here), so the
            // vector load does not wait on that store.
            const L8 x = load_lanes<W>(row);
            const double vi = row[j] * r;
            acc = acc + vi * x;
            row[j] = vi;
        }
        acc = t * acc;
        store_right_of<W>(top, load_lanes<W>(top) - 1.0 * acc, j);
        if (nc == 0) continue;
        sx = 0.0;
        for (std::size_t i = 1; i <= len; ++i) {
            double* row = top + i * L;
            const double vi = row[j];
            store_right_of<W>(row, load_lanes<W>(row) - vi * acc, j);
            const double sq = row[j + 1] * row[j + 1];
            if (i == 1) {
                sum = sq;
            } else {
                sx = sx + sq;
                sum = sum + sq;
            }
        }
        have = true;
    }
    copy_rows(mr, kb, P, L, a, lda);
}

// The leaf on the instruction set the product kernels run on (kernels::path_name()).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAVILON_PORTABLE_KERNELS)
__attribute__((target("avx512f"))) void factor_leaf_avx512(std::size_t mr, std::size_t kb,
                                                           double* a, std::size_t lda,
                                                           double* tau, std::vector<double>& w,
                                                           std::vector<double>& pk) {
    factor_leaf_on<8>(mr, kb, a, lda, tau, w, pk);
}
__attribute__((target("avx2"))) void factor_leaf_avx2(std::size_t mr, std::size_t kb, double* a,
                                                      std::size_t lda, double* tau,
                                                      std::vector<double>& w,
                                                      std::vector<double>& pk) {
    factor_leaf_on<4>(mr, kb, a, lda, tau, w, pk);
}
void factor_leaf_sse2(std::size_t mr, std::size_t kb, double* a, std::size_t lda, double* tau,
                      std::vector<double>& w, std::vector<double>& pk) {
    factor_leaf_on<2>(mr, kb, a, lda, tau, w, pk);
}
void factor_leaf(std::size_t mr, std::size_t kb, double* a, std::size_t lda, double* tau,
                 std::vector<double>& w, std::vector<double>& pk) {
    static const auto leaf = [] {
        const char* path = kernels::path_name();
        if (std::strcmp(path, "avx512f") == 0) return &factor_leaf_avx512;
        if (std::strcmp(path, "avx2") == 0) return &factor_leaf_avx2;
        return &factor_leaf_sse2;
    }();
    leaf(mr, kb, a, lda, tau, w, pk);
}
#else
void factor_leaf(std::size_t mr, std::size_t kb, double* a, std::size_t lda, double* tau,
                 std::vector<double>& w, std::vector<double>& pk) {
    factor_leaf_on<2>(mr, kb, a, lda, tau, w, pk);
}
#endif

// The kb columns of a panel (mr >= kb rows, row stride lda) factored by halves: the left half,
// then its reflectors applied to the right half as one block, then the right half; up to
// kLeaf columns column by column. The split points depend only on kb.
void factor_panel(std::size_t mr, std::size_t kb, double* a, std::size_t lda, double* tau, Block& b,
                  std::vector<double>& w) {
    if (kb <= kLeaf) {
        factor_leaf(mr, kb, a, lda, tau, w, b.P);
        return;
    }
    const std::size_t h = kb / 2;
    factor_panel(mr, h, a, lda, tau, b, w);
    build_block(mr, h, a, lda, tau, b);
    apply_block(mr, h, b, true, kb - h, a + h, lda);
    factor_panel(mr - h, kb - h, a + h * lda + h, lda, tau + h, b, w);
}

// Columns pivoted per block of this many steps (fewer when a norm must be recomputed).
constexpr std::size_t kPivotBlock = 32;

// Column-pivoted Householder QR of the first n columns of rows x ld (row stride ld). The
// columns beyond n (right-hand sides) are not pivoted but receive every reflector.
// Blocked: within a block the columns right of the pivot are left as they were at the
// block's start, A0, and only the pivot column and the pivot row are brought up to date,
// through F with A = A0 - V F^T: F(:, j) = tau (A0^T v - F (V^T v)), each sum in ascending
// row (or index) from 0.0. The rest of the matrix gets A0 - V F^T at the block's end, one
// product of the kernels. The pivot is the column of largest norm (the first of equal
// ones), the norms downdated by each finished row; a downdate that has cancelled too far
// ends the block, and the norm is recomputed once the block has been applied.
TAVILON_CLONES void pivoted_in_place(std::size_t rows, std::size_t n, std::size_t ld, double* r,
                                        double* tau, std::size_t* perm) {
    std::iota(perm, perm + n, std::size_t{0});
    if (rows == 0) return;
    std::vector<double> vn1(n), vn2(n), F, acc, g;
    std::vector<char> stale(n, 0);
    for (std::size_t j = 0; j < n; ++j) vn1[j] = vn2[j] = scaled_norm(0.0, rows, r + j, ld);
    const double tol = std::sqrt(std::numeric_limits<double>::epsilon());
    const std::size_t kmax = std::min(rows, n);
    auto at = [&](std::size_t i, std::size_t c) -> double& { return r[i * ld + c]; };
    for (std::size_t k = 0; k < kmax;) {
        const std::size_t nb = std::min(kPivotBlock, kmax - k);
        // F held transposed, a row of fr values per step: F(c, l) at Fl[l * fr + c - k].
        const std::size_t fr = ld - k;
        F.assign(nb * fr, 0.0);
        auto f = [&](std::size_t c, std::size_t l) -> double& { return F[l * fr + (c - k)]; };
        std::size_t jb = 0;
        bool stop = false;
        while (jb < nb && !stop) {
            const std::size_t rk = k + jb;
            std::size_t p = rk;
            for (std::size_t j = rk + 1; j < n; ++j)
                if (vn1[j] > vn1[p]) p = j;  // strictly larger: the first of equal columns leads
            if (p != rk) {
                for (std::size_t row = 0; row < rows; ++row) std::swap(at(row, rk), at(row, p));
                for (std::size_t l = 0; l < jb; ++l) std::swap(f(rk, l), f(p, l));
                std::swap(perm[rk], perm[p]);
                std::swap(vn1[rk], vn1[p]);
                std::swap(vn2[rk], vn2[p]);
            }
            // The pivot column brought up to date: A0 - V F^T, rows rk .. rows - 1.
            for (std::size_t i = rk; i < rows; ++i) {
                double s = 0.0;
                for (std::size_t l = 0; l < jb; ++l) s = s + at(i, k + l) * f(rk, l);
                at(i, rk) = at(i, rk) - s;
            }
            double* d = &at(rk, rk);
            const double t = make_reflector(*d, rows - rk - 1, d + ld, ld);
            tau[rk] = t;
            const std::size_t c0 = rk + 1, nc = ld - c0;
            double* __restrict Fj = nc > 0 ? &f(c0, jb) : nullptr;
            if (t != 0.0 && nc > 0) {
                // F(c, jb) = tau (A0^T v)(c) for the columns right of the pivot.
                acc.assign(nc, 0.0);
                double* __restrict a = acc.data();
                for (std::size_t i = rk; i < rows; ++i) {
                    const double vi = i == rk ? 1.0 : at(i, rk);
                    const double* __restrict Ai = &at(i, c0);
                    for (std::size_t c = 0; c < nc; ++c) a[c] = a[c] + vi * Ai[c];
                }
                for (std::size_t c = 0; c < nc; ++c) Fj[c] = t * a[c];
                // ... + F (g), g = -tau V^T v summed over the rows from rk.
                if (jb > 0) {
                    g.assign(jb, 0.0);
                    for (std::size_t i = rk; i < rows; ++i) {
                        const double vi = i == rk ? 1.0 : at(i, rk);
                        for (std::size_t l = 0; l < jb; ++l) g[l] = g[l] + at(i, k + l) * vi;
                    }
                    acc.assign(nc, 0.0);
                    for (std::size_t l = 0; l < jb; ++l) {
                        const double gl = -t * g[l];
                        const double* __restrict Fl = &f(c0, l);
                        for (std::size_t c = 0; c < nc; ++c) a[c] = a[c] + Fl[c] * gl;
                    }
                    for (std::size_t c = 0; c < nc; ++c) Fj[c] = Fj[c] + a[c];
                }
            }
            // The pivot row brought up to date: A0(rk, c) minus the sum over l < jb of
            // V(rk, l) F(c, l), then minus F(c, jb) (V(rk, jb) = 1).
            if (nc > 0) {
                acc.assign(nc, 0.0);
                double* __restrict a = acc.data();
                for (std::size_t l = 0; l < jb; ++l) {
                    const double vl = at(rk, k + l);
                    const double* __restrict Fl = &f(c0, l);
                    for (std::size_t c = 0; c < nc; ++c) a[c] = a[c] + vl * Fl[c];
                }
                double* __restrict row = &at(rk, c0);
                for (std::size_t c = 0; c < nc; ++c) row[c] = row[c] - (a[c] + Fj[c]);
            }
            for (std::size_t j = c0; j < n; ++j) {
                if (vn1[j] == 0.0) continue;
                double u = std::fabs(at(rk, j)) / vn1[j];
                u = std::max(0.0, 1.0 - u * u);
                const double q = vn1[j] / vn2[j];
                if (u * q * q <= tol) {
                    stale[j] = 1;
                    stop = true;
                } else {
                    vn1[j] = vn1[j] * std::sqrt(u);
                }
            }
            ++jb;
        }
        // The rows below the block: A0 - V F^T for every column right of it.
        const std::size_t e = k + jb;
        if (e < rows && e < ld)
            kernels::gemm_sub(rows - e, jb, ld - e, &at(e, k), ld, &f(e, 0), fr, &at(e, e), ld);
        for (std::size_t j = e; j < n; ++j)
            if (stale[j]) {
                vn1[j] = vn2[j] = e < rows ? scaled_norm(0.0, rows - e, &at(e, j), ld) : 0.0;
                stale[j] = 0;
            }
        k = e;
    }
}

// QR of the first n columns of m x ld (row stride ld); the columns beyond n receive every
// block of reflectors.
void qr_columns(std::size_t m, std::size_t n, std::size_t ld, double* a, double* tau) {
    const std::size_t k = std::min(m, n);
    std::vector<double> w;
    Block b;
    for (std::size_t k0 = 0; k0 < k; k0 += kQRPanel) {
        const std::size_t kb = std::min(kQRPanel, k - k0);
        const std::size_t mr = m - k0;
        factor_panel(mr, kb, a + k0 * ld + k0, ld, tau + k0, b, w);
        if (k0 + kb < ld) {
            build_block(mr, kb, a + k0 * ld + k0, ld, tau + k0, b);
            apply_block(mr, kb, b, true, ld - k0 - kb, a + k0 * ld + k0 + kb, ld);
        }
    }
}

// The pivoted factorisation of the first n columns of the m x ld matrix a (row stride ld),
// carrying the other columns along: a taller than wide is reduced by the blocked QR first
// (a keeps those reflectors) and rbuf gets its n leading rows, the triangle; otherwise a
// itself is pivoted in place. Returns the factored rows (rbuf's or a's) and their count.
std::pair<double*, std::size_t> pivoted_columns(std::size_t m, std::size_t n, std::size_t ld,
                                                double* a, std::vector<double>& tau_outer,
                                                std::vector<double>& rbuf, std::vector<double>& tau,
                                                std::vector<std::size_t>& perm) {
    std::size_t rows = m;
    double* r = a;
    if (m > n && n > 0) {
        tau_outer.resize(n);
        qr_columns(m, n, ld, a, tau_outer.data());
        rbuf.assign(n * ld, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            std::copy(a + i * ld + i, a + (i + 1) * ld, rbuf.begin() + i * ld + i);
        rows = n;
        r = rbuf.data();
    }
    tau.resize(std::min(rows, n));
    perm.resize(n);
    pivoted_in_place(rows, n, ld, r, tau.data(), perm.data());
    return {r, rows};
}

}  // namespace

void householder_qr(std::size_t m, std::size_t n, double* a, double* tau) {
    qr_columns(m, n, n, a, tau);
}

void apply_householder(std::size_t m, std::size_t k, const double* a, std::size_t lda,
                       const double* tau, bool transpose, std::size_t nc, double* C,
                       std::size_t ldc) {
    if (k == 0 || nc == 0) return;
    Block b;
    const std::size_t panels = (k + kQRPanel - 1) / kQRPanel;
    for (std::size_t step = 0; step < panels; ++step) {
        const std::size_t k0 = (transpose ? step : panels - 1 - step) * kQRPanel;
        const std::size_t kb = std::min(kQRPanel, k - k0);
        build_block(m - k0, kb, a + k0 * lda + k0, lda, tau + k0, b);
        apply_block(m - k0, kb, b, transpose, nc, C + k0 * ldc, ldc);
    }
}

PivotedQR pivoted_qr(std::size_t m, std::size_t n, std::vector<double> a) {
    PivotedQR f;
    f.m = m;
    f.n = n;
    pivoted_columns(m, n, n, a.data(), f.outer_tau, f.r, f.tau, f.perm);
    if (m > n && n > 0)
        f.outer = std::move(a);
    else
        f.r = std::move(a);  // pivoted in place
    return f;
}

std::vector<double> form_q(std::size_t m, std::size_t n, const double* a, const double* tau,
                           std::size_t cols) {
    std::vector<double> Q(m * cols, 0.0);
    for (std::size_t i = 0; i < std::min(m, cols); ++i) Q[i * cols + i] = 1.0;
    apply_householder(m, std::min(m, n), a, n, tau, false, cols, Q.data(), cols);
    return Q;
}

std::vector<double> form_q(const PivotedQR& f, std::size_t cols) {
    std::vector<double> Q(f.m * cols, 0.0);
    for (std::size_t i = 0; i < std::min(f.m, cols); ++i) Q[i * cols + i] = 1.0;
    // Q = Q1 diag(Q2, I): the triangle's reflectors on the leading rows first.
    const std::size_t rows = f.outer.empty() ? f.m : f.n;
    apply_householder(rows, f.tau.size(), f.r.data(), f.n, f.tau.data(), false, cols, Q.data(),
                      cols);
    if (!f.outer.empty())
        apply_householder(f.m, f.n, f.outer.data(), f.n, f.outer_tau.data(), false, cols, Q.data(),
                          cols);
    return Q;
}

LstsqQR lstsq_qr(std::size_t m, std::size_t n, std::size_t nrhs, double* aug, double cutoff) {
    LstsqQR out;
    out.x.assign(n * nrhs, 0.0);
    const std::size_t k = std::min(m, n);
    // [A | B] factored together: B receives the reflectors as they are made, so Q^T B
    // costs no second pass over the reflectors.
    const std::size_t ld = n + nrhs;
    std::vector<double> tau_outer, Rbuf, tau;
    std::vector<std::size_t> perm;
    const auto [Rrows, rows] = pivoted_columns(m, n, ld, aug, tau_outer, Rbuf, tau, perm);
    const double* R = Rrows;
    const double top = k > 0 ? std::fabs(R[0]) : 0.0;
    // An inf or NaN in A (with the finiteness check off) flows into x instead of hiding as
    // rank 0: every column counts when |R(0, 0)| is not finite, and a NaN counts as above.
    const bool flows = !(top <= std::numeric_limits<double>::max());
    while (out.rank < k && (flows || !(std::fabs(R[out.rank * ld + out.rank]) <= cutoff * top)))
        ++out.rank;
    const std::size_t r = out.rank;
    if (m > n && r == n) {
        // Rows n .. m - 1 of Q^T B: in aug when the triangle was split off, else in R.
        const double* tail = rows < m ? aug : R;
        out.residues.assign(nrhs, 0.0);
        for (std::size_t i = n; i < m; ++i)
            for (std::size_t c = 0; c < nrhs; ++c) {
                const double v = tail[i * ld + n + c];
                out.residues[c] = out.residues[c] + v * v;
            }
    }
    if (r == 0) return out;

    // The leading r rows [R11 R12], upper trapezoidal.
    std::vector<double> T(r * n, 0.0);
    for (std::size_t i = 0; i < r; ++i)
        std::copy(R + i * ld + i, R + i * ld + n, T.begin() + i * n + i);
    // [R11 R12] Z(r-1) ... Z(0) = [T11 0]: row k's tail beyond r is folded into its diagonal
    // by a reflector from the right, last row first (rows below k keep their zeros there).
    std::vector<double> ztau(r, 0.0), w;
    for (std::size_t kk = r; kk-- > 0 && r < n;) {
        double* row = T.data() + kk * n;
        ztau[kk] = make_reflector(row[kk], n - r, row + r, 1);
        const double t = ztau[kk];
        if (t == 0.0) continue;
        for (std::size_t i = 0; i < kk; ++i) {
            double* Ti = T.data() + i * n;
            double s = 0.0 + Ti[kk];
            for (std::size_t j = 0; j < n - r; ++j) s = s + row[r + j] * Ti[r + j];
            s = t * s;
            Ti[kk] = Ti[kk] - s;
            for (std::size_t j = 0; j < n - r; ++j) Ti[r + j] = Ti[r + j] - row[r + j] * s;
        }
    }
    // Solve T11 Y = (Q^T B)(0 .. r), then undo the right transformations: Z(0) first.
    std::vector<double> W(n * nrhs, 0.0);
    for (std::size_t i = 0; i < r; ++i) std::copy_n(R + i * ld + n, nrhs, W.begin() + i * nrhs);
    kernels::backward_rows(r, nrhs, T.data(), n, W.data(), nrhs);
    if (r < n) {
        std::vector<double> s(nrhs);
        for (std::size_t kk = 0; kk < r; ++kk) {
            const double t = ztau[kk];
            if (t == 0.0) continue;
            const double* v = T.data() + kk * n + r;
            for (std::size_t c = 0; c < nrhs; ++c) s[c] = 0.0 + W[kk * nrhs + c];
            for (std::size_t j = 0; j < n - r; ++j)
                for (std::size_t c = 0; c < nrhs; ++c) s[c] = s[c] + v[j] * W[(r + j) * nrhs + c];
            for (std::size_t c = 0; c < nrhs; ++c) s[c] = t * s[c];
            for (std::size_t c = 0; c < nrhs; ++c) W[kk * nrhs + c] = W[kk * nrhs + c] - s[c];
            for (std::size_t j = 0; j < n - r; ++j)
                for (std::size_t c = 0; c < nrhs; ++c)
                    W[(r + j) * nrhs + c] = W[(r + j) * nrhs + c] - v[j] * s[c];
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(W.begin() + i * nrhs, nrhs, out.x.begin() + perm[i] * nrhs);
    return out;
}

}  // namespace Tavilon::linalg
