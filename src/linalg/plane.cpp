#include "plane.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

double reflector(double& alpha, std::size_t len, double* x, std::size_t stride) {
    double sx = 0.0, sum = alpha * alpha;
    for (std::size_t i = 0; i < len; ++i) {
        const double sq = x[i * stride] * x[i * stride];
        sx = sx + sq;
        sum = sum + sq;
    }
    double norm = std::sqrt(sum);
    if (!(sx >= 0x1p-900 && sum <= 0x1p900)) {
        double scale = std::fabs(alpha), xs = 0.0;
        for (std::size_t i = 0; i < len; ++i) xs = std::max(xs, std::fabs(x[i * stride]));
        if (xs == 0.0) return 0.0;
        scale = std::max(scale, xs);
        if (!std::isfinite(scale)) {
            norm = scale;
        } else {
            int e;
            std::frexp(scale, &e);
            e = std::clamp(e, -1021, 1023);
            const double f = std::ldexp(1.0, -e);
            double s = (alpha * f) * (alpha * f);
            for (std::size_t i = 0; i < len; ++i) {
                const double v = x[i * stride] * f;
                s = s + v * v;
            }
            norm = std::sqrt(s) * std::ldexp(1.0, e);
        }
    }
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double r = 1.0 / (alpha - beta);
    for (std::size_t i = 0; i < len; ++i) x[i * stride] = x[i * stride] * r;
    alpha = beta;
    return tau;
}

namespace {

// The rotations on columns [c0, c0 + cw) of every row they touch.
inline void rotate_plain(std::size_t count, const std::size_t* ra, const std::size_t* rb,
                         const double* cs, const double* ss, double* z, std::size_t ld,
                         std::size_t c0, std::size_t cw) {
    for (std::size_t r = 0; r < count; ++r) {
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

TAVILON_PLANE_CLONES void rotate_chunks(std::size_t count, const std::size_t* ra,
                                        const std::size_t* rb, const double* cs, const double* ss,
                                        double* z, std::size_t ld, std::size_t w) {
    constexpr std::size_t kChunk = 64;
    for (std::size_t c0 = 0; c0 < w; c0 += kChunk)
        rotate_plain(count, ra, rb, cs, ss, z, ld, c0, std::min(kChunk, w - c0));
}

}  // namespace

void Rotations::flush(double* z, std::size_t ld, std::size_t w) {
    if (!a.empty() && w != 0)
        rotate_chunks(a.size(), a.data(), b.data(), c.data(), s.data(), z, ld, w);
    clear();
}

}  // namespace Tavilon::linalg::detail
