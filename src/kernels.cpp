#include "kernels.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Which code the hot loops become. Every path does the same operations on each element in
// the same order (products rounded before they are added, sums in ascending index), so all
// give the same bits; only their speed differs.
//   - GCC and Clang: eight doubles as one vector value (one AVX-512 register, two AVX2 or
//     SSE2/NEON pairs, ...), on any architecture.
//   - x86-64 ELF builds with GCC or Clang additionally carry an AVX-512, an AVX2 and a baseline
//     (SSE2) copy of each hot loop, and the loader picks the widest the processor has.
//   - Any other C++17 compiler, or TAVILON_PORTABLE_KERNELS: a plain struct of eight doubles.
// For the checks that run each path on its own, TAVILON_KERNEL_TARGET=<isa> builds a single
// copy for that instruction set ("avx2", "avx512f"), and TAVILON_KERNEL_BASELINE the baseline
// copy alone.
#if defined(__GNUC__) && !defined(TAVILON_PORTABLE_KERNELS)
#define TAVILON_VECTOR_EXTENSIONS 1
#define TAVILON_INLINE inline __attribute__((always_inline))
#else
#define TAVILON_INLINE inline
#endif

#if !defined(TAVILON_VECTOR_EXTENSIONS) || defined(TAVILON_KERNEL_BASELINE)
#define TAVILON_HOT
#elif defined(TAVILON_KERNEL_TARGET)
#define TAVILON_HOT __attribute__((target(TAVILON_KERNEL_TARGET)))
#elif defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define TAVILON_HOT __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef TAVILON_HOT
#define TAVILON_HOT
#endif

namespace Tavilon::kernels {

namespace {

#ifdef TAVILON_VECTOR_EXTENSIONS
typedef double v8 __attribute__((vector_size(64)));
#else
// The same eight lanes as a plain struct; each operator works lane by lane.
struct v8 {
    double e[8];
};
inline v8 operator+(const v8& x, const v8& y) {
    v8 r;
    for (int i = 0; i < 8; ++i) r.e[i] = x.e[i] + y.e[i];
    return r;
}
inline v8 operator-(const v8& x, const v8& y) {
    v8 r;
    for (int i = 0; i < 8; ++i) r.e[i] = x.e[i] - y.e[i];
    return r;
}
inline v8 operator*(double a, const v8& y) {
    v8 r;
    for (int i = 0; i < 8; ++i) r.e[i] = a * y.e[i];
    return r;
}
inline v8 operator/(const v8& x, double d) {
    v8 r;
    for (int i = 0; i < 8; ++i) r.e[i] = x.e[i] / d;
    return r;
}
#endif

// Register tile MR x NR, and cache blocks: an MR x KC sliver of A and a KC x NR sliver of
// B stay in L1, a KC x NC panel of B in L2. The k-blocks run in ascending order and every
// tile of C is loaded before and stored after each block, which keeps each element's sum
// in ascending k.
constexpr std::size_t MR = 6, NR = 8, KC = 256, MC = 96, NC = 512;

// Below this many multiply-adds packing costs more than it saves.
constexpr std::size_t kSmall = 32 * 32 * 32;

template <bool Sub>
TAVILON_INLINE v8 step(v8 c, double a, v8 b) {
    return Sub ? c - a * b : c + a * b;
}

// One full MR x NR tile of C (row stride ldc) updated by kc packed products.
template <bool Sub>
TAVILON_INLINE void micro_kernel(std::size_t kc, const double* ap, const double* bp, double* c,
                                 std::size_t ldc) {
    v8 c0, c1, c2, c3, c4, c5;
    std::memcpy(&c0, c + 0 * ldc, sizeof(v8));
    std::memcpy(&c1, c + 1 * ldc, sizeof(v8));
    std::memcpy(&c2, c + 2 * ldc, sizeof(v8));
    std::memcpy(&c3, c + 3 * ldc, sizeof(v8));
    std::memcpy(&c4, c + 4 * ldc, sizeof(v8));
    std::memcpy(&c5, c + 5 * ldc, sizeof(v8));
    for (std::size_t k = 0; k < kc; ++k) {
        v8 b;
        std::memcpy(&b, bp + k * NR, sizeof b);
        const double* a = ap + k * MR;
        c0 = step<Sub>(c0, a[0], b);
        c1 = step<Sub>(c1, a[1], b);
        c2 = step<Sub>(c2, a[2], b);
        c3 = step<Sub>(c3, a[3], b);
        c4 = step<Sub>(c4, a[4], b);
        c5 = step<Sub>(c5, a[5], b);
    }
    std::memcpy(c + 0 * ldc, &c0, sizeof(v8));
    std::memcpy(c + 1 * ldc, &c1, sizeof(v8));
    std::memcpy(c + 2 * ldc, &c2, sizeof(v8));
    std::memcpy(c + 3 * ldc, &c3, sizeof(v8));
    std::memcpy(c + 4 * ldc, &c4, sizeof(v8));
    std::memcpy(c + 5 * ldc, &c5, sizeof(v8));
}

// The first R < MR rows of a tile (all NR columns), for the bottom edge of C: only the rows
// that exist are computed, straight in C.
template <bool Sub, std::size_t R>
TAVILON_INLINE void micro_rows(std::size_t kc, const double* ap, const double* bp, double* c,
                               std::size_t ldc) {
    v8 acc[R];
    for (std::size_t r = 0; r < R; ++r) std::memcpy(&acc[r], c + r * ldc, sizeof(v8));
    for (std::size_t k = 0; k < kc; ++k) {
        v8 b;
        std::memcpy(&b, bp + k * NR, sizeof b);
        const double* a = ap + k * MR;
        for (std::size_t r = 0; r < R; ++r) acc[r] = step<Sub>(acc[r], a[r], b);
    }
    for (std::size_t r = 0; r < R; ++r) std::memcpy(c + r * ldc, &acc[r], sizeof(v8));
}

template <bool Sub>
TAVILON_INLINE void edge_rows(std::size_t mr, std::size_t kc, const double* ap, const double* bp,
                              double* c, std::size_t ldc) {
    switch (mr) {
        case 1:
            return micro_rows<Sub, 1>(kc, ap, bp, c, ldc);
        case 2:
            return micro_rows<Sub, 2>(kc, ap, bp, c, ldc);
        case 3:
            return micro_rows<Sub, 3>(kc, ap, bp, c, ldc);
        case 4:
            return micro_rows<Sub, 4>(kc, ap, bp, c, ldc);
        default:
            return micro_rows<Sub, 5>(kc, ap, bp, c, ldc);
    }
}

template <bool Sub>
TAVILON_INLINE void macro_kernel_impl(std::size_t mc, std::size_t nc, std::size_t kc,
                                      const double* Ap, const double* Bp, double* C,
                                      std::size_t ldc) {
    for (std::size_t jr = 0; jr < nc; jr += NR) {
        const std::size_t nr = std::min(NR, nc - jr);
        const double* bp = Bp + jr * kc;
        for (std::size_t ir = 0; ir < mc; ir += MR) {
            const std::size_t mr = std::min(MR, mc - ir);
            const double* ap = Ap + ir * kc;
            double* c = C + ir * ldc + jr;
            if (mr == MR && nr == NR) {
                micro_kernel<Sub>(kc, ap, bp, c, ldc);
            } else if (nr == NR) {
                edge_rows<Sub>(mr, kc, ap, bp, c, ldc);
            } else {
                // Edge tile: the same kernel on a padded copy; only the valid part goes back.
                double t[MR * NR] = {};
                for (std::size_t r = 0; r < mr; ++r)
                    std::memcpy(t + r * NR, c + r * ldc, nr * sizeof(double));
                micro_kernel<Sub>(kc, ap, bp, t, NR);
                for (std::size_t r = 0; r < mr; ++r)
                    std::memcpy(c + r * ldc, t + r * NR, nr * sizeof(double));
            }
        }
    }
}

TAVILON_HOT void macro_add(std::size_t mc, std::size_t nc, std::size_t kc, const double* Ap,
                           const double* Bp, double* C, std::size_t ldc) {
    macro_kernel_impl<false>(mc, nc, kc, Ap, Bp, C, ldc);
}

TAVILON_HOT void macro_sub(std::size_t mc, std::size_t nc, std::size_t kc, const double* Ap,
                           const double* Bp, double* C, std::size_t ldc) {
    macro_kernel_impl<true>(mc, nc, kc, Ap, Bp, C, ldc);
}

// A(i, k) of the m x n left operand: stored as is (row stride lda), or transposed (Trans:
// the n x m matrix at A, row stride lda, holds A(i, k) at row k, column i).
template <bool Trans>
TAVILON_INLINE double left(const double* A, std::size_t lda, std::size_t i, std::size_t k) {
    return Trans ? A[k * lda + i] : A[i * lda + k];
}

template <bool Sub, bool Trans>
void plain(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
           const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    for (std::size_t i = 0; i < m; ++i) {
        double* Ci = C + i * ldc;
        for (std::size_t k = 0; k < n; ++k) {
            const double x = left<Trans>(A, lda, i, k);
            const double* Bk = B + k * ldb;
            for (std::size_t j = 0; j < p; ++j) Ci[j] = Sub ? Ci[j] - x * Bk[j] : Ci[j] + x * Bk[j];
        }
    }
}

// Packing: the operands copied into the slivers the micro-kernel streams, zero padded at
// the edges. Full slivers (the common case) are copied without a test per element.
TAVILON_HOT void pack_b(std::size_t kc, std::size_t nc, const double* B, std::size_t ldb,
                        double* Bp) {
    for (std::size_t jr = 0; jr < nc; jr += NR) {
        const std::size_t nr = std::min(NR, nc - jr);
        double* dst = Bp + jr * kc;
        if (nr == NR) {
            for (std::size_t k = 0; k < kc; ++k)
                std::memcpy(dst + k * NR, B + k * ldb + jr, NR * sizeof(double));
        } else {
            for (std::size_t k = 0; k < kc; ++k) {
                const double* src = B + k * ldb + jr;
                for (std::size_t j = 0; j < NR; ++j) dst[k * NR + j] = j < nr ? src[j] : 0.0;
            }
        }
    }
}

template <bool Trans>
TAVILON_INLINE void pack_a_impl(std::size_t mc, std::size_t kc, const double* A, std::size_t lda,
                                double* Ap) {
    for (std::size_t ir = 0; ir < mc; ir += MR) {
        const std::size_t mr = std::min(MR, mc - ir);
        double* dst = Ap + ir * kc;
        if (mr == MR) {
            for (std::size_t k = 0; k < kc; ++k)
                for (std::size_t r = 0; r < MR; ++r)
                    dst[k * MR + r] = left<Trans>(A, lda, ir + r, k);
        } else {
            for (std::size_t k = 0; k < kc; ++k)
                for (std::size_t r = 0; r < MR; ++r)
                    dst[k * MR + r] = r < mr ? left<Trans>(A, lda, ir + r, k) : 0.0;
        }
    }
}

TAVILON_HOT void pack_a(std::size_t mc, std::size_t kc, const double* A, std::size_t lda,
                        double* Ap) {
    pack_a_impl<false>(mc, kc, A, lda, Ap);
}

TAVILON_HOT void pack_at(std::size_t mc, std::size_t kc, const double* A, std::size_t lda,
                         double* Ap) {
    pack_a_impl<true>(mc, kc, A, lda, Ap);
}

template <bool Sub, bool Trans = false>
void gemm(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
          const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    if (m == 0 || n == 0 || p == 0) return;
    if (m * n * p <= kSmall || m < MR) {
        plain<Sub, Trans>(m, n, p, A, lda, B, ldb, C, ldc);
        return;
    }
    // Packing buffers, sized for the blocks this product really has; every element used is
    // written by the packing first, so they start uninitialised.
    const std::size_t kmax = std::min(KC, n);
    std::unique_ptr<double[]> Bp(new double[kmax * ((std::min(NC, p) + NR - 1) / NR * NR)]);
    std::unique_ptr<double[]> Ap(new double[kmax * ((std::min(MC, m) + MR - 1) / MR * MR)]);
    for (std::size_t jc = 0; jc < p; jc += NC) {
        const std::size_t nc = std::min(NC, p - jc);
        for (std::size_t pc = 0; pc < n; pc += KC) {
            const std::size_t kc = std::min(KC, n - pc);
            // B(pc .. pc+kc, jc .. jc+nc) as NR-wide slivers, k-major, zero padded.
            pack_b(kc, nc, B + pc * ldb + jc, ldb, Bp.get());
            for (std::size_t ic = 0; ic < m; ic += MC) {
                const std::size_t mc = std::min(MC, m - ic);
                if (Trans)
                    pack_at(mc, kc, A + pc * lda + ic, lda, Ap.get());
                else
                    pack_a(mc, kc, A + ic * lda + pc, lda, Ap.get());
                double* c = C + ic * ldc + jc;
                if (Sub)
                    macro_sub(mc, nc, kc, Ap.get(), Bp.get(), c, ldc);
                else
                    macro_add(mc, nc, kc, Ap.get(), Bp.get(), c, ldc);
            }
        }
    }
}

// Triangular solves work on a packed copy of 32 columns at a time (rows contiguous, so the
// rows a row depends on stream past without a page change each), and keep a row's chunk in
// registers while one product at a time is subtracted in ascending index.
constexpr std::size_t kChunk = 32;

template <bool Forward>
TAVILON_INLINE void substitute_packed(std::size_t n, const double* T, std::size_t ldt, double* P) {
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t i = Forward ? step : n - 1 - step;
        const std::size_t j0 = Forward ? 0 : i + 1;
        const std::size_t j1 = Forward ? i : n;
        const double* Ti = T + i * ldt;
        double* Pi = P + i * kChunk;
        v8 x0, x1, x2, x3;
        std::memcpy(&x0, Pi, sizeof(v8));
        std::memcpy(&x1, Pi + 8, sizeof(v8));
        std::memcpy(&x2, Pi + 16, sizeof(v8));
        std::memcpy(&x3, Pi + 24, sizeof(v8));
        for (std::size_t j = j0; j < j1; ++j) {
            const double t = Ti[j];
            const double* Pj = P + j * kChunk;
            v8 y0, y1, y2, y3;
            std::memcpy(&y0, Pj, sizeof(v8));
            std::memcpy(&y1, Pj + 8, sizeof(v8));
            std::memcpy(&y2, Pj + 16, sizeof(v8));
            std::memcpy(&y3, Pj + 24, sizeof(v8));
            x0 = x0 - t * y0;
            x1 = x1 - t * y1;
            x2 = x2 - t * y2;
            x3 = x3 - t * y3;
        }
        const double d = Ti[i];
        x0 = x0 / d;
        x1 = x1 / d;
        x2 = x2 / d;
        x3 = x3 / d;
        std::memcpy(Pi, &x0, sizeof(v8));
        std::memcpy(Pi + 8, &x1, sizeof(v8));
        std::memcpy(Pi + 16, &x2, sizeof(v8));
        std::memcpy(Pi + 24, &x3, sizeof(v8));
    }
}

template <bool Forward>
TAVILON_INLINE void substitute(std::size_t n, std::size_t m, const double* T, std::size_t ldt,
                               double* X, std::size_t ldx) {
    std::vector<double> P(n * kChunk);
    for (std::size_t c = 0; c < m; c += kChunk) {
        // Columns past m are zero padding: computed alongside, never written back.
        const std::size_t w = std::min(kChunk, m - c);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(P.data() + i * kChunk, X + i * ldx + c, w * sizeof(double));
            std::fill(P.data() + i * kChunk + w, P.data() + (i + 1) * kChunk, 0.0);
        }
        substitute_packed<Forward>(n, T, ldt, P.data());
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(X + i * ldx + c, P.data() + i * kChunk, w * sizeof(double));
    }
}

TAVILON_HOT void forward_all(std::size_t n, std::size_t m, const double* T, std::size_t ldt,
                             double* X, std::size_t ldx) {
    substitute<true>(n, m, T, ldt, X, ldx);
}

TAVILON_HOT void backward_all(std::size_t n, std::size_t m, const double* T, std::size_t ldt,
                              double* X, std::size_t ldx) {
    substitute<false>(n, m, T, ldt, X, ldx);
}

TAVILON_HOT void eliminate_all(std::size_t rows, std::size_t w, std::size_t jc, double* P) {
    const double* Pj = P + jc * w;
    const double pivot = Pj[jc];
    for (std::size_t k = jc + 1; k < rows; ++k) {
        double* Pk = P + k * w;
        const double f = Pk[jc] / pivot;
        Pk[jc] = f;
        for (std::size_t l = jc + 1; l < w; ++l) Pk[l] = Pk[l] - f * Pj[l];
    }
}

}  // namespace

void eliminate_column(std::size_t rows, std::size_t w, std::size_t jc, double* P) {
    eliminate_all(rows, w, jc, P);
}

void forward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                  std::size_t ldx) {
    forward_all(n, m, T, ldt, X, ldx);
}

void backward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                   std::size_t ldx) {
    backward_all(n, m, T, ldt, X, ldx);
}

void gemm_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<false>(m, n, p, A, lda, B, ldb, C, ldc);
}

void gemm_sub(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<true>(m, n, p, A, lda, B, ldb, C, ldc);
}

void gemm_tn_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
                 const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<false, true>(m, n, p, A, lda, B, ldb, C, ldc);
}

}  // namespace Tavilon::kernels
