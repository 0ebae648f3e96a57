#include "tavilon/linalg/copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../shared/kernels.hpp"

namespace Tavilon::linalg {

namespace {

// Per column of a tile: the sum of magnitudes, the largest magnitude, and the sum of x - x
// (0.0 exactly while every entry is finite, NaN from the first inf or NaN on). Kept lane by
// lane, one lane per column, so the loops over a row vectorise and every sum keeps its order.
struct Columns {
    std::vector<double> sum, big, bad;
};

double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <bool Finite, bool Norm>
void scan_row(std::size_t w, const double* x, double* sum, double* big, double* bad) {
    for (std::size_t j = 0; j < w; ++j) {
        const double v = x[j];
        if constexpr (Norm) {
            const double m = std::fabs(v);
            sum[j] = sum[j] + m;
            big[j] = big[j] < m ? m : big[j];  // NaN never wins; the finite check sees it
        }
        if constexpr (Finite) bad[j] = bad[j] + (v - v);
    }
}

// Columns c0 .. c1 - 1: row by row, each row's entries copied, then scanned where they landed.
template <bool Finite, bool Norm>
void copy_tile(std::size_t rows, std::size_t c0, std::size_t c1, const char* src,
               std::ptrdiff_t s0, std::ptrdiff_t s1, double* dst, std::size_t ld, Columns& c) {
    const std::size_t w = c1 - c0;
    double *sum = c.sum.data(), *big = c.big.data(), *bad = c.bad.data();
    const bool packed = s1 == static_cast<std::ptrdiff_t>(sizeof(double));
    if (!packed && s0 == static_cast<std::ptrdiff_t>(sizeof(double))) {
        // Columns contiguous (Fortran order): down each column, still in ascending row.
        for (std::size_t j = c0; j < c1; ++j) {
            const char* col = src + static_cast<std::ptrdiff_t>(j) * s1;
            [[maybe_unused]] double s = 0.0, b = 0.0, z = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                const double v = load(col + static_cast<std::ptrdiff_t>(i) * s0);
                dst[i * ld + j] = v;
                if constexpr (Norm) {
                    const double m = std::fabs(v);
                    s = s + m;
                    b = b < m ? m : b;
                }
                if constexpr (Finite) z = z + (v - v);
            }
            if constexpr (Norm) {
                sum[j - c0] = s;
                big[j - c0] = b;
            }
            if constexpr (Finite) bad[j - c0] = z;
        }
        return;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        const char* row = src + static_cast<std::ptrdiff_t>(i) * s0;
        double* out = dst + i * ld + c0;
        if (packed) {
            std::memcpy(out, row + static_cast<std::ptrdiff_t>(c0) * s1, w * sizeof(double));
        } else {
            for (std::size_t j = 0; j < w; ++j)
                out[j] = load(row + static_cast<std::ptrdiff_t>(c0 + j) * s1);
        }
        if constexpr (Finite || Norm) scan_row<Finite, Norm>(w, out, sum, big, bad);
    }
}

}  // namespace

Scan copy_matrix(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
                 std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm) {
    finite = finite || norm;  // the largest magnitude means nothing without it
    // Tiles of at least 64 columns, a few per thread, when the copy is worth sharing.
    const std::size_t threads = kernels::workers();
    const std::size_t tiles =
        threads > 1 && rows * cols >= (std::size_t{1} << 16)
            ? std::max<std::size_t>(1, std::min(2 * threads, cols / 64))
            : 1;
    std::vector<double> sum(norm ? cols : 0), big(norm ? cols : 0), bad(finite ? cols : 0);
    kernels::run_parts(tiles, [&](std::size_t t) {
        const std::size_t c0 = cols * t / tiles, c1 = cols * (t + 1) / tiles;
        Columns c;
        c.sum.assign(norm ? c1 - c0 : 0, 0.0);
        c.big.assign(norm ? c1 - c0 : 0, 0.0);
        c.bad.assign(finite ? c1 - c0 : 0, 0.0);
        if (norm)
            copy_tile<true, true>(rows, c0, c1, src, s0, s1, dst, ld, c);
        else if (finite)
            copy_tile<true, false>(rows, c0, c1, src, s0, s1, dst, ld, c);
        else
            copy_tile<false, false>(rows, c0, c1, src, s0, s1, dst, ld, c);
        std::copy(c.sum.begin(), c.sum.end(), sum.begin() + (norm ? c0 : 0));
        std::copy(c.big.begin(), c.big.end(), big.begin() + (norm ? c0 : 0));
        std::copy(c.bad.begin(), c.bad.end(), bad.begin() + (finite ? c0 : 0));
    });
    Scan r{true, 0.0, 0.0};
    for (double z : bad) r.finite = r.finite && z == 0.0;
    for (double b : big) r.largest = r.largest < b ? b : r.largest;
    for (double s : sum)
        if (!(s <= r.norm1)) r.norm1 = s;  // a NaN column wins, as in norm1
    return r;
}

}  // namespace Tavilon::linalg
