#pragma once

// Reflectors and plane rotations shared by the symmetric eigensolver and the SVD (internal).

#include <cstddef>
#include <vector>

// The hot loops on the widest vectors the processor has, where the compiler can pick at run
// time; each element's operations are the same at every width (no contraction anywhere).
// As for the product kernels, TAVILON_KERNEL_TARGET=<isa> builds one copy for that
// instruction set and TAVILON_KERNEL_BASELINE the baseline copy alone, for the checks that
// run each path on its own.
#if !defined(__GNUC__) || defined(__clang__) || defined(TAVILON_PORTABLE_KERNELS) || \
    defined(TAVILON_KERNEL_BASELINE)
#define TAVILON_PLANE_CLONES
#elif defined(TAVILON_KERNEL_TARGET)
#define TAVILON_PLANE_CLONES __attribute__((target(TAVILON_KERNEL_TARGET)))
#elif defined(__x86_64__) && defined(__ELF__)
#define TAVILON_PLANE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TAVILON_PLANE_CLONES
#endif

namespace Tavilon::linalg::detail {

// sqrt(a^2 + b^2) from the correctly rounded sqrt: the plain sum where no square can
// overflow or be lost to underflow, else the same sum after an exact power-of-two scaling.
double hypot2(double a, double b);

// sqrt(head^2 + x(0)^2 + x(1)^2 + ...) (x stride apart) where the plain sum of squares may
// overflow or underflow: the sum is taken left to right from head's square after scaling
// every value by the power of two that brings the largest magnitude into [0.5, 1) (exact),
// then scaled back. That magnitude itself when it is zero, infinite or NaN.
double power_scaled_norm(double head, std::size_t len, const double* x, std::size_t stride);

// A reflector H = I - tau v v^T mapping (alpha, x) to (beta, 0), formed as the QR's are:
// beta = -sign(alpha) ||(alpha, x)||, tau = (beta - alpha) / beta, v(1..) = x / (alpha -
// beta) written over x (stride apart), alpha becomes beta. The norm is summed left to right
// from alpha's square, again after an exact power-of-two scaling where the plain sum could
// have overflowed or underflowed. tau = 0 (H = I) when x is zero. Returns tau.
double reflector(double& alpha, std::size_t len, double* x, std::size_t stride);

// Rotations gathered before a flush: enough for many sweeps, few enough to stay in cache.
constexpr std::size_t kRotationBatch = 16384;

// A sequence of rotations, each on a pair of rows (a, b) of a row-major matrix:
//   x = row a, y = row b:  x' = c x - s y,  y' = s x + c y
// applied in the order recorded. The columns go by blocks of 32 and strips of eight: every
// rotation of the sequence on one strip before the next strip, so that a block stays in
// cache and a sequence may span many sweeps (the callers flush it only when it is long).
// Where consecutive rotations share a row (the chains of a QR sweep, the fans of zero
// chasing), that row stays in registers between them. Each element sees the same
// operations in the same order as with whole rows, one rotation at a time.
struct Rotations {
    std::vector<std::size_t> a, b;
    std::vector<double> c, s;

    void clear() {
        a.clear();
        b.clear();
        c.clear();
        s.clear();
    }
    void add(std::size_t ra, std::size_t rb, double ci, double si) {
        a.push_back(ra);
        b.push_back(rb);
        c.push_back(ci);
        s.push_back(si);
    }
    std::size_t size() const { return a.size(); }
    // Applies the sequence to the matrix z with w columns (row stride ld), then clears it.
    void flush(double* z, std::size_t ld, std::size_t w);
};

}  // namespace Tavilon::linalg::detail
