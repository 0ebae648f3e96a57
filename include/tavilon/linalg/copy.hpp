#pragma once

#include <cstddef>

namespace Tavilon::linalg {

// What copy_matrix saw of the entries it copied.
struct Scan {
    bool finite;     // no inf or NaN among them (true when not looked for)
    double largest;  // the largest magnitude (with norm; the finite ones only), else 0.0
    double norm1;    // with norm: the largest column sum of magnitudes, as norm1 gives it
};

// Copies the rows x cols matrix whose entry (i, j) lies at src + i * s0 + j * s1 bytes (any
// strides, negative ones too) into dst, row stride ld. With finite, it also looks for infs
// and NaNs; with norm, it also sums each column's magnitudes from 0.0 in ascending row (the
// order of norm1, so the same bits) and keeps the largest magnitude. The columns are shared
// over the threads linalg::Workers allows, in tiles of whole columns: a copy, a comparison
// and a column sum in its own order come out the same on any count. Throws only what
// allocation throws.
Scan copy_matrix(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
                 std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm);

}  // namespace Tavilon::linalg
