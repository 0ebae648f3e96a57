#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace Tavilon::kernels {

// An index-driven iterator, so that std::vector's range constructor writes each element
// once, straight from the generator, instead of zero-filling the storage first.
template <class F>
struct IndexIterator {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    std::size_t i;
    const F* f;

    double operator*() const { return (*f)(i); }
    IndexIterator& operator++() {
        ++i;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator old = *this;
        ++i;
        return old;
    }
    difference_type operator-(const IndexIterator& o) const {
        return static_cast<difference_type>(i) - static_cast<difference_type>(o.i);
    }
    bool operator==(const IndexIterator& o) const { return i == o.i; }
    bool operator!=(const IndexIterator& o) const { return i != o.i; }
};

// n values, element i being f(i), computed in ascending i. Throws what allocation throws.
template <class F>
std::vector<double> generate(std::size_t n, const F& f) {
    return std::vector<double>(IndexIterator<F>{0, &f}, IndexIterator<F>{n, &f});
}

// Dense row-major products that keep each element's operation order:
//   gemm_add: C(i, j) = C(i, j) + A(i, k) * B(k, j)   for k = 0, 1, ..., n - 1 in turn
//   gemm_sub: C(i, j) = C(i, j) - A(i, k) * B(k, j)   likewise
// Each product is rounded before it is added (never a fused multiply-add), so the result
// is bit-identical to the plain triple loop whatever blocking or SIMD width is used.
// A is m x n (row stride lda), B is n x p (ldb), C is m x p (ldc). Throws nothing.
void gemm_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc);
void gemm_sub(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc);
// gemm_add with the left operand given transposed: C(i, j) = C(i, j) + A(k, i) * B(k, j)
// for k = 0, 1, ..., n - 1 in turn, A being n x m (row stride lda). The same bits as
// gemm_add on the explicit transpose, without forming it.
void gemm_tn_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
                 const double* B, std::size_t ldb, double* C, std::size_t ldc);

// The products and the triangular solves share their work over the threads that
// linalg::Workers allows the calling thread (tavilon/linalg/workers.hpp).

// How many threads linalg::Workers allows the calling thread (1 without one). Throws nothing.
std::size_t workers();
// body(part) for part = 0, 1, ..., parts - 1, each part run whole by one of the calling thread
// and the kernels' pool threads, in no fixed order; inside a part the kernels run on that
// thread alone. Returns when every part is done, rethrowing the first exception any part threw.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& body);

// Triangular solves of n rows against m columns at once (X is n x m, row stride ldx),
// column by column the same operations as a single right-hand side:
//   forward_rows:  X(i, c) = (X(i, c) - T(i, 0) X(0, c) - ... - T(i, i-1) X(i-1, c)) / T(i, i)
//                  for i = 0, 1, ..., n - 1, T lower-triangular;
//   backward_rows: X(i, c) = (X(i, c) - T(i, i+1) X(i+1, c) - ... - T(i, n-1) X(n-1, c)) / T(i, i)
//                  for i = n - 1, ..., 0, T upper-triangular.
// The subtractions run in ascending index and the diagonal divides. Throws nothing.
void forward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                  std::size_t ldx);
void backward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                   std::size_t ldx);

// One column of an LU panel held packed (rows of w values): with the pivot at (jc, jc), for
// every row k below it f = P(k, jc) / P(jc, jc) is stored in place of P(k, jc) and
// P(k, l) = P(k, l) - f * P(jc, l) for l = jc + 1, ..., end - 1. Throws nothing.
void eliminate_column(std::size_t rows, std::size_t w, std::size_t jc, std::size_t end, double* P);

// The name of the code path the kernels run on ("avx512f", "avx2", "baseline", "neon",
// "vector" or "portable"). Throws nothing.
const char* path_name();

}  // namespace Tavilon::kernels
