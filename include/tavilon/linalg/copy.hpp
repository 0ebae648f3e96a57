#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon::linalg {

// What a MatrixCopy saw of the entries it copied.
struct Scan {
    bool finite;     // no inf or NaN among them (true when not looked for)
    double largest;  // with norm: the largest magnitude of the finite ones, else 0.0
    double norm1;    // with norm: the largest column sum of magnitudes, as norm1 gives it
};

// The copy of the rows x cols matrix whose entry (i, j) lies at src + i * s0 + j * s1 bytes
// (any strides, negative ones too) into dst, row stride ld, taken by ranges of columns. With
// finite, it also looks for infs and NaNs; with norm, it also sums each column's magnitudes
// from 0.0 in ascending row (the order of norm1, so the same bits) and keeps the largest
// magnitude. Whatever splits the columns, the scan comes out the same: a copy and a
// comparison round nothing, and each column sums in its own order.
class MatrixCopy {
public:
    MatrixCopy(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
               std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm);

    // Columns c0 .. c1 - 1 (again, if copied before), shared over the threads
    // linalg::Workers allows in tiles of whole columns. Calls for ranges that do not overlap
    // may run on different threads at once. Returns false when finite was asked for and
    // these columns hold an inf or a NaN. Throws only what allocation throws.
    bool columns(std::size_t c0, std::size_t c1);

    // What every column copied so far showed.
    Scan scan() const;

private:
    std::size_t rows_;
    const char* src_;
    std::ptrdiff_t s0_, s1_;
    double* dst_;
    std::size_t ld_;
    bool finite_, norm_;
    std::vector<double> sum_, big_, bad_;  // per column
};

// The whole matrix copied at once (see MatrixCopy). Throws only what allocation throws.
Scan copy_matrix(std::size_t rows, std::size_t cols, const char* src, std::ptrdiff_t s0,
                 std::ptrdiff_t s1, double* dst, std::size_t ld, bool finite, bool norm);

}  // namespace Tavilon::linalg
