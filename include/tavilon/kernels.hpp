#pragma once

#include <cstddef>

namespace Tavilon::kernels {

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

}  // namespace Tavilon::kernels
