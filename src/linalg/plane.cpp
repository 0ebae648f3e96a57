#include "plane.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Tavilon::linalg::detail {

double hypot2(double a, double b) {
    const double s = a * a + b * b;
    if (s >= 0x1p-900 && s <= 0x1p900) return std::sqrt(s);
    const double big = std::max(std::fabs(a), std::fabs(b));
    if (big == 0.0 || !std::isfinite(big)) return big;
    int e;
    std::frexp(big, &e);
    const double as = std::ldexp(a, -e), bs = std::ldexp(b, -e);
    return std::ldexp(std::sqrt(as * as + bs * bs), e);
}

double power_scaled_norm(double head, std::size_t len, const double* x, std::size_t stride) {
    double scale = std::fabs(head);
    for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::fabs(x[i * stride]));
    if (scale == 0.0 || !std::isfinite(scale)) return scale;
    int e;
    std::frexp(scale, &e);
    e = std::clamp(e, -1021, 1023);
    const double f = std::ldexp(1.0, -e);
    double sum = (head * f) * (head * f);
    for (std::size_t i = 0; i < len; ++i) {
        const double v = x[i * stride] * f;
        sum = sum + v * v;
    }
    return std::sqrt(sum) * std::ldexp(1.0, e);
}

double reflector(double& alpha, std::size_t len, double* x, std::size_t stride) {
    double sx = 0.0, sum = alpha * alpha;
    for (std::size_t i = 0; i < len; ++i) {
        const double sq = x[i * stride] * x[i * stride];
        sx = sx + sq;
        sum = sum + sq;
    }
    double norm = std::sqrt(sum);
    if (!(sx >= 0x1p-900 && sum <= 0x1p900)) {
        double xs = 0.0;
        for (std::size_t i = 0; i < len; ++i) xs = std::max(xs, std::fabs(x[i * stride]));
        if (xs == 0.0) return 0.0;
        norm = power_scaled_norm(alpha, len, x, stride);
    }
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double r = 1.0 / (alpha - beta);
    for (std::size_t i = 0; i < len; ++i) x[i * stride] = x[i * stride] * r;
    alpha = beta;
    return tau;
}

namespace {

// Sixteen columns of a row as values the registers hold (four 256-bit vectors, or their
// halves on narrower paths); each lane's operations are the same at every width. Inlined
// into the per-instruction-set copies of rotate_runs.
#if defined(__GNUC__)
#define TAVILON_STRIP_INLINE inline __attribute__((always_inline))
#else
#define TAVILON_STRIP_INLINE inline
#endif
constexpr std::size_t kStrip = 16;
#if defined(__GNUC__) && !defined(TAVILON_PORTABLE_KERNELS)
typedef double Quad __attribute__((vector_size(32)));
struct Strip {
    Quad q[kStrip / 4];
};
TAVILON_STRIP_INLINE Strip load_strip(const double* p) {
    Strip v;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStrip / 4; ++i) std::memcpy(&v.q[i], p + 4 * i, sizeof v.q[i]);
    return v;
}
TAVILON_STRIP_INLINE void store_strip(double* p, const Strip& v) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStrip / 4; ++i) std::memcpy(p + 4 * i, &v.q[i], sizeof v.q[i]);
}
// x' = c x - s y, y' = s x + c y.
TAVILON_STRIP_INLINE void rotate_strip(double c, double s, Strip& x, Strip& y) {
    const Quad cq = {c, c, c, c}, sq = {s, s, s, s};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStrip / 4; ++i) {
        const Quad xi = x.q[i], yi = y.q[i];
        x.q[i] = cq * xi - sq * yi;
        y.q[i] = sq * xi + cq * yi;
    }
}
#else
struct Strip {
    double v[kStrip];
};
TAVILON_STRIP_INLINE Strip load_strip(const double* p) {
    Strip v;
    std::memcpy(v.v, p, sizeof v.v);
    return v;
}
TAVILON_STRIP_INLINE void store_strip(double* p, const Strip& v) {
    std::memcpy(p, v.v, sizeof v.v);
}
TAVILON_STRIP_INLINE void rotate_strip(double c, double s, Strip& x, Strip& y) {
    for (std::size_t k = 0; k < kStrip; ++k) {
        const double xk = x.v[k], yk = y.v[k];
        x.v[k] = c * xk - s * yk;
        y.v[k] = s * xk + c * yk;
    }
}
#endif

// Where a rotation of a run finds its rows and leaves them: kHeldIsA when the row carried
// in from the one before is its first row (x), kKeepA when the row it carries on to the next
// is its first row.
constexpr unsigned char kHeldIsA = 1, kKeepA = 2;

// The rotations [r0, r1) of a run on columns [c0, c0 + kStrip): consecutive rotations of a
// run share one row, which stays in registers from one to the next (the other row is
// loaded before and stored after), so each element of a rotation costs one load and one
// store. Each element sees the same operations in the same order as applied one whole row
// at a time.
TAVILON_STRIP_INLINE void run_strip(std::size_t r0, std::size_t r1, const std::size_t* ra,
                                    const std::size_t* rb, const unsigned char* flags,
                                    const double* cs, const double* ss, double* z,
                                    std::size_t ld, std::size_t c0) {
    Strip held = load_strip(z + ra[r0] * ld + c0);
    for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t a = ra[r], b = rb[r];
        Strip x, y;
        if (flags[r] & kHeldIsA) {
            x = held;
            y = load_strip(z + b * ld + c0);
        } else {
            y = held;
            x = load_strip(z + a * ld + c0);
        }
        rotate_strip(cs[r], ss[r], x, y);
        if (flags[r] & kKeepA) {
            store_strip(z + b * ld + c0, y);
            held = x;
        } else {
            store_strip(z + a * ld + c0, x);
            held = y;
        }
    }
    // The last rotation kept its second row.
    store_strip(z + rb[r1 - 1] * ld + c0, held);
}

// The rotations [r0, r1) on columns [c0, c0 + cw) of every row they touch, one at a time.
TAVILON_STRIP_INLINE void rotate_plain(std::size_t r0, std::size_t r1, const std::size_t* ra,
                                       const std::size_t* rb, const double* cs,
                                       const double* ss, double* z, std::size_t ld,
                                       std::size_t c0, std::size_t cw) {
    for (std::size_t r = r0; r < r1; ++r) {
        double* __restrict x = z + ra[r] * ld + c0;
        double* __restrict y = z + rb[r] * ld + c0;
        const double c = cs[r], s = ss[r];
        for (std::size_t k = 0; k < cw; ++k) {
            const double xk = x[k], yk = y[k];
            x[k] = c * xk - s * yk;
            y[k] = s * xk + c * yk;
        }
    }
}

// Runs: maximal stretches in which each rotation shares exactly one row with the one before
// (the chains of the QR sweeps and the fans of zero chasing). The columns go by blocks of
// 32, every run on one block (strip by strip) before the next block, so that a block's rows
// stay in cache through the whole sequence.
TAVILON_PLANE_CLONES void rotate_runs(std::size_t count, const std::size_t* ra,
                                      const std::size_t* rb, const double* cs, const double* ss,
                                      double* z, std::size_t ld, std::size_t w) {
    constexpr std::size_t kBlock = 32;
    std::vector<std::size_t> ends;
    std::vector<unsigned char> flags(count, 0);
    flags[0] = kHeldIsA;
    for (std::size_t r1 = 1; r1 <= count; ++r1) {
        if (r1 < count) {
            const bool share_a = ra[r1] == ra[r1 - 1] || ra[r1] == rb[r1 - 1];
            const bool share_b = rb[r1] == ra[r1 - 1] || rb[r1] == rb[r1 - 1];
            if (share_a != share_b) {
                // The shared row is carried on from rotation r1 - 1 to r1.
                const std::size_t shared = share_a ? ra[r1] : rb[r1];
                if (shared == ra[r1 - 1]) flags[r1 - 1] |= kKeepA;
                if (share_a) flags[r1] |= kHeldIsA;
                continue;
            }
            flags[r1] = kHeldIsA;  // a new run loads its first row as the held one
        }
        ends.push_back(r1);
    }
    std::size_t lo = ra[0], hi = ra[0];
    for (std::size_t r = 0; r < count; ++r) {
        lo = std::min({lo, ra[r], rb[r]});
        hi = std::max({hi, ra[r], rb[r]});
    }
    // Each block is copied out to contiguous rows (strided rows would collide in the cache)
    // and back after the whole sequence.
    const std::size_t rows = hi - lo + 1;
    std::vector<double> pack(rows * kBlock);
    std::vector<std::size_t> pa(count), pb(count);
    for (std::size_t r = 0; r < count; ++r) {
        pa[r] = ra[r] - lo;
        pb[r] = rb[r] - lo;
    }
    for (std::size_t b0 = 0; b0 < w; b0 += kBlock) {
        const std::size_t bw = std::min(kBlock, w - b0);
        if (bw == kBlock) {  // a constant size: vector moves, not a call
            for (std::size_t i = 0; i < rows; ++i)
                std::memcpy(pack.data() + i * kBlock, z + (lo + i) * ld + b0,
                            sizeof(double) * kBlock);
        } else {
            for (std::size_t i = 0; i < rows; ++i)
                std::memcpy(pack.data() + i * kBlock, z + (lo + i) * ld + b0, bw * sizeof(double));
        }
        std::size_t r0 = 0;
        for (const std::size_t r1 : ends) {
            std::size_t c0 = 0;
            for (; c0 + kStrip <= bw; c0 += kStrip)
                run_strip(r0, r1, pa.data(), pb.data(), flags.data(), cs, ss, pack.data(),
                          kBlock, c0);
            if (c0 < bw)
                rotate_plain(r0, r1, pa.data(), pb.data(), cs, ss, pack.data(), kBlock, c0,
                             bw - c0);
            r0 = r1;
        }
        if (bw == kBlock) {
            for (std::size_t i = 0; i < rows; ++i)
                std::memcpy(z + (lo + i) * ld + b0, pack.data() + i * kBlock,
                            sizeof(double) * kBlock);
        } else {
            for (std::size_t i = 0; i < rows; ++i)
                std::memcpy(z + (lo + i) * ld + b0, pack.data() + i * kBlock, bw * sizeof(double));
        }
    }
}

}  // namespace

void Rotations::flush(double* z, std::size_t ld, std::size_t w) {
    if (!a.empty() && w != 0)
        rotate_runs(a.size(), a.data(), b.data(), c.data(), s.data(), z, ld, w);
    clear();
}

}  // namespace Tavilon::linalg::detail
