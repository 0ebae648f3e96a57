#include "tavilon/linalg/copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../shared/kernels.hpp"

namespace Tavilon::linalg {

namespace {

double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Per column: the sum of magnitudes, the largest magnitude, and the sum of x - x (0.0
// exactly while every entry is finite, NaN from the first inf or NaN on). Kept lane by lane,
// one lane per column, so the loops over a row vectorise and every sum keeps its order.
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

// Columns c0 .. c1 - 1 (sum, big and bad point at column c0's): row by row, each row's
// entries copied, then scanned where they landed.
template <bool Finite, bool Norm>
void copy_tile(std::size_t rows, std::size_t c0, std::size_t c1, const char* src,
               std::ptrdiff_t s0, std::ptrdiff_t s1, double* dst, std::size_t ld, double* sum,
               double* big, double* bad) {
    const std::size_t w = c1 - c0;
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

MatrixCopy::MatrixCopy(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
                       std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm)
    : rows_(rows),
      src_(src),
      s0_(s0),
      s1_(s1),
      dst_(dst),
      ld_(ld),
      finite_(finite || norm),  // the largest magnitude means nothing without it
      norm_(norm),
      sum_(norm ? cols : 0, 0.0),
      big_(norm ? cols : 0, 0.0),
      bad_(finite_ ? cols : 0, 0.0) {}

bool MatrixCopy::columns(std::size_t c0, std::size_t c1) {
    if (c0 >= c1) return true;
    // Tiles of at least 64 columns, a few per thread, when the copy is worth sharing.
    const std::size_t cols = c1 - c0, threads = kernels::workers();
    const std::size_t tiles = threads > 1 && rows_ * cols >= (std::size_t{1} << 16)
                                  ? std::max<std::size_t>(1, std::min(2 * threads, cols / 64))
                                  : 1;
    std::vector<char> finite(tiles, 1);
    kernels::run_parts(tiles, [&](std::size_t t) {
        const std::size_t b = c0 + cols * t / tiles, e = c0 + cols * (t + 1) / tiles;
        // The tile's own lanes, stored once at the end: the threads never write one line.
        std::vector<double> sum(norm_ ? e - b : 0, 0.0), big(sum), bad(finite_ ? e - b : 0, 0.0);
        if (norm_)
            copy_tile<true, true>(rows_, b, e, src_, s0_, s1_, dst_, ld_, sum.data(),
                                  big.data(), bad.data());
        else if (finite_)
            copy_tile<true, false>(rows_, b, e, src_, s0_, s1_, dst_, ld_, sum.data(),
                                   big.data(), bad.data());
        else
            copy_tile<false, false>(rows_, b, e, src_, s0_, s1_, dst_, ld_, sum.data(),
                                    big.data(), bad.data());
        std::copy(sum.begin(), sum.end(), sum_.begin() + (norm_ ? b : 0));
        std::copy(big.begin(), big.end(), big_.begin() + (norm_ ? b : 0));
        std::copy(bad.begin(), bad.end(), bad_.begin() + (finite_ ? b : 0));
        for (double z : bad) finite[t] = finite[t] && z == 0.0;
    });
    return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

Scan MatrixCopy::scan() const {
    Scan r{true, 0.0, 0.0};
    for (double z : bad_) r.finite = r.finite && z == 0.0;
    for (double b : big_) r.largest = r.largest < b ? b : r.largest;
    for (double s : sum_)
        if (!(s <= r.norm1)) r.norm1 = s;  // a NaN column wins, as in norm1
    return r;
}

Scan copy_matrix(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
                 std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm) {
    MatrixCopy copy(rows, cols, src, s0, s1, dst, ld, finite, norm);
    copy.columns(0, cols);
    return copy.scan();
}

}  // namespace Tavilon::linalg
