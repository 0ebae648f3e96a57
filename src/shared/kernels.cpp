#include "kernels.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavilon/linalg/workers.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

// Which code the hot loops become. Every path does the same operations on each element in
// the same order (products rounded before they are added, sums in ascending index), so all
// give the same bits; only their speed differs. Each path has its own register tile, sized
// to its register file, of vectors of its own width:
//   - x86-64 with GCC or Clang: an AVX-512 (6 x 16 tile of 512-bit vectors), an AVX2 (4 x 12
//     of 256-bit) and a baseline SSE2 (6 x 4 of 128-bit) copy, each compiled for its
//     instruction set; the first call picks the widest the processor has.
//   - aarch64 with GCC or Clang: NEON, a 6 x 8 tile of 128-bit vectors (32 registers).
//   - Any other architecture with GCC or Clang: 128-bit vectors, a 4 x 4 tile.
//   - Any other C++17 compiler, or TAVILON_PORTABLE_KERNELS: plain arrays, lane by lane.
// For the checks that run each path on its own, TAVILON_KERNEL_TARGET=<isa> makes the copy
// for that instruction set ("avx2", "avx512f") the one used, and TAVILON_KERNEL_BASELINE the
// baseline copy. The environment variable TAVILON_KERNEL_PATH (baseline, avx2) picks a
// narrower path than the processor's widest, for the benches that time each path; a path
// the processor lacks is never taken.
#if defined(__GNUC__) && !defined(TAVILON_PORTABLE_KERNELS)
#define TAVILON_VECTOR_EXTENSIONS 1
#define TAVILON_INLINE inline __attribute__((always_inline))
#else
#define TAVILON_INLINE inline
#endif

#if defined(TAVILON_VECTOR_EXTENSIONS) && defined(__x86_64__)
#define TAVILON_X86_PATHS 1
#define TAVILON_AVX512 __attribute__((target("avx512f")))
#define TAVILON_AVX2 __attribute__((target("avx2")))
#endif

namespace Tavilon::kernels {

namespace {

// ---------------------------------------------------------------------------------------
// Vector values. Each operator works lane by lane; a scalar operand is the same in every
// lane, so c - a * b rounds each product, then subtracts it, in every lane.
#ifdef TAVILON_VECTOR_EXTENSIONS
typedef double d2 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));
typedef double d8 __attribute__((vector_size(64)));
#endif

template <std::size_t L>
struct Plain {
    double e[L];
};
template <std::size_t L>
TAVILON_INLINE Plain<L> operator+(const Plain<L>& x, const Plain<L>& y) {
    Plain<L> r;
    for (std::size_t i = 0; i < L; ++i) r.e[i] = x.e[i] + y.e[i];
    return r;
}
template <std::size_t L>
TAVILON_INLINE Plain<L> operator-(const Plain<L>& x, const Plain<L>& y) {
    Plain<L> r;
    for (std::size_t i = 0; i < L; ++i) r.e[i] = x.e[i] - y.e[i];
    return r;
}
template <std::size_t L>
TAVILON_INLINE Plain<L> operator*(double a, const Plain<L>& y) {
    Plain<L> r;
    for (std::size_t i = 0; i < L; ++i) r.e[i] = a * y.e[i];
    return r;
}
template <std::size_t L>
TAVILON_INLINE Plain<L> operator/(const Plain<L>& x, double d) {
    Plain<L> r;
    for (std::size_t i = 0; i < L; ++i) r.e[i] = x.e[i] / d;
    return r;
}

// A path's shapes: V holds L doubles; the register tile is MR rows by NV vectors (NR = NV L
// columns); the triangular solves keep CV vectors of a row in registers. Cache blocks: a
// KC x NR sliver of B and an MR x KC sliver of A stay in L1 (32 KB or more), an MC x KC
// block of A in L2 (512 KB or more), a KC x NC panel of B in L2 or L3. None of them changes
// an operation's order: the k-blocks run in ascending order and every tile of C is loaded
// before and stored after each block.
template <class Vec, std::size_t Lanes, std::size_t Rows, std::size_t Vecs, std::size_t Chunk,
          std::size_t Depth = 256>
struct Shape {
    using V = Vec;
    static constexpr std::size_t L = Lanes, MR = Rows, NV = Vecs, NR = Vecs * Lanes;
    static constexpr std::size_t CV = Chunk, CW = Chunk * Lanes;
    static constexpr std::size_t KC = Depth, MC = 96, NC = 512;
};

template <class T>
TAVILON_INLINE typename T::V load(const double* p) {
    typename T::V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
TAVILON_INLINE void store(double* p, const typename T::V& v) {
    std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------------------
// Products.

// One MR x NR tile of C (row stride ldc) updated by kc packed products: for each k in turn,
// every element gets c + a * b (or c - a * b), the product rounded first.
template <class T, bool Sub>
TAVILON_INLINE void micro_kernel(std::size_t kc, const double* ap, const double* bp, double* c,
                                 std::size_t ldc) {
    using V = typename T::V;
    V acc[T::MR][T::NV];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < T::MR; ++r)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < T::NV; ++v) acc[r][v] = load<T>(c + r * ldc + v * T::L);
    for (std::size_t k = 0; k < kc; ++k) {
        V b[T::NV];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < T::NV; ++v) b[v] = load<T>(bp + k * T::NR + v * T::L);
        const double* a = ap + k * T::MR;
#pragma GCC unroll 16
        for (std::size_t r = 0; r < T::MR; ++r) {
            const double x = a[r];
#pragma GCC unroll 16
            for (std::size_t v = 0; v < T::NV; ++v)
                acc[r][v] = Sub ? acc[r][v] - x * b[v] : acc[r][v] + x * b[v];
        }
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < T::MR; ++r)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < T::NV; ++v) store<T>(c + r * ldc + v * T::L, acc[r][v]);
}

template <class T, bool Sub>
TAVILON_INLINE void macro_kernel(std::size_t mc, std::size_t nc, std::size_t kc, const double* Ap,
                                 const double* Bp, double* C, std::size_t ldc) {
    for (std::size_t jr = 0; jr < nc; jr += T::NR) {
        const std::size_t nr = std::min(T::NR, nc - jr);
        const double* bp = Bp + jr * kc;
        for (std::size_t ir = 0; ir < mc; ir += T::MR) {
            const std::size_t mr = std::min(T::MR, mc - ir);
            const double* ap = Ap + ir * kc;
            double* c = C + ir * ldc + jr;
            if (mr == T::MR && nr == T::NR) {
                micro_kernel<T, Sub>(kc, ap, bp, c, ldc);
            } else {
                // Edge tile: the same kernel on a padded copy; only the valid part goes back.
                double t[T::MR * T::NR] = {};
                for (std::size_t r = 0; r < mr; ++r)
                    std::memcpy(t + r * T::NR, c + r * ldc, nr * sizeof(double));
                micro_kernel<T, Sub>(kc, ap, bp, t, T::NR);
                for (std::size_t r = 0; r < mr; ++r)
                    std::memcpy(c + r * ldc, t + r * T::NR, nr * sizeof(double));
            }
        }
    }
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
template <class T>
TAVILON_INLINE void pack_b(std::size_t kc, std::size_t nc, const double* B, std::size_t ldb,
                           double* Bp) {
    for (std::size_t jr = 0; jr < nc; jr += T::NR) {
        const std::size_t nr = std::min(T::NR, nc - jr);
        double* dst = Bp + jr * kc;
        if (nr == T::NR) {
            for (std::size_t k = 0; k < kc; ++k)
                std::memcpy(dst + k * T::NR, B + k * ldb + jr, T::NR * sizeof(double));
        } else {
            for (std::size_t k = 0; k < kc; ++k) {
                const double* src = B + k * ldb + jr;
                for (std::size_t j = 0; j < T::NR; ++j) dst[k * T::NR + j] = j < nr ? src[j] : 0.0;
            }
        }
    }
}

template <class T, bool Trans>
TAVILON_INLINE void pack_a(std::size_t mc, std::size_t kc, const double* A, std::size_t lda,
                           double* Ap) {
    for (std::size_t ir = 0; ir < mc; ir += T::MR) {
        const std::size_t mr = std::min(T::MR, mc - ir);
        double* dst = Ap + ir * kc;
        if (mr == T::MR) {
            for (std::size_t k = 0; k < kc; ++k)
#pragma GCC unroll 16
                for (std::size_t r = 0; r < T::MR; ++r)
                    dst[k * T::MR + r] = left<Trans>(A, lda, ir + r, k);
        } else {
            for (std::size_t k = 0; k < kc; ++k)
                for (std::size_t r = 0; r < T::MR; ++r)
                    dst[k * T::MR + r] = r < mr ? left<Trans>(A, lda, ir + r, k) : 0.0;
        }
    }
}

// The blocked product on one path, for m >= MR and enough work to pay for the packing.
template <class T, bool Sub, bool Trans>
TAVILON_INLINE void blocked(std::size_t m, std::size_t n, std::size_t p, const double* A,
                            std::size_t lda, const double* B, std::size_t ldb, double* C,
                            std::size_t ldc) {
    // Packing buffers, sized for the blocks this product really has; every element used is
    // written by the packing first, so they start uninitialised.
    const std::size_t kmax = std::min(T::KC, n);
    std::unique_ptr<double[]> Bp(
        new double[kmax * ((std::min(T::NC, p) + T::NR - 1) / T::NR * T::NR)]);
    std::unique_ptr<double[]> Ap(
        new double[kmax * ((std::min(T::MC, m) + T::MR - 1) / T::MR * T::MR)]);
    for (std::size_t jc = 0; jc < p; jc += T::NC) {
        const std::size_t nc = std::min(T::NC, p - jc);
        for (std::size_t pc = 0; pc < n; pc += T::KC) {
            const std::size_t kc = std::min(T::KC, n - pc);
            // B(pc .. pc+kc, jc .. jc+nc) as NR-wide slivers, k-major, zero padded.
            pack_b<T>(kc, nc, B + pc * ldb + jc, ldb, Bp.get());
            for (std::size_t ic = 0; ic < m; ic += T::MC) {
                const std::size_t mc = std::min(T::MC, m - ic);
                if (Trans)
                    pack_a<T, true>(mc, kc, A + pc * lda + ic, lda, Ap.get());
                else
                    pack_a<T, false>(mc, kc, A + ic * lda + pc, lda, Ap.get());
                macro_kernel<T, Sub>(mc, nc, kc, Ap.get(), Bp.get(), C + ic * ldc + jc, ldc);
            }
        }
    }
}

// op 0: C + A B; op 1: C - A B; op 2: C + A^T B.
template <class T>
TAVILON_INLINE void blocked_op(int op, std::size_t m, std::size_t n, std::size_t p,
                               const double* A, std::size_t lda, const double* B, std::size_t ldb,
                               double* C, std::size_t ldc) {
    if (op == 0)
        blocked<T, false, false>(m, n, p, A, lda, B, ldb, C, ldc);
    else if (op == 1)
        blocked<T, true, false>(m, n, p, A, lda, B, ldb, C, ldc);
    else
        blocked<T, false, true>(m, n, p, A, lda, B, ldb, C, ldc);
}

// ---------------------------------------------------------------------------------------
// Triangular solves work on a packed copy of CW columns at a time (rows contiguous, so the
// rows a row depends on stream past without a page change each), and keep a row's chunk in
// registers while one product at a time is subtracted in ascending index.
template <class T, bool Forward>
TAVILON_INLINE void substitute_packed(std::size_t n, const double* Tm, std::size_t ldt,
                                      double* P) {
    using V = typename T::V;
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t i = Forward ? step : n - 1 - step;
        const std::size_t j0 = Forward ? 0 : i + 1;
        const std::size_t j1 = Forward ? i : n;
        const double* Ti = Tm + i * ldt;
        double* Pi = P + i * T::CW;
        V x[T::CV];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < T::CV; ++v) x[v] = load<T>(Pi + v * T::L);
        for (std::size_t j = j0; j < j1; ++j) {
            const double t = Ti[j];
            const double* Pj = P + j * T::CW;
#pragma GCC unroll 16
            for (std::size_t v = 0; v < T::CV; ++v) x[v] = x[v] - t * load<T>(Pj + v * T::L);
        }
        const double d = Ti[i];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < T::CV; ++v) store<T>(Pi + v * T::L, x[v] / d);
    }
}

template <class T>
TAVILON_INLINE void substitute(bool forward, std::size_t n, std::size_t m, const double* Tm,
                               std::size_t ldt, double* X, std::size_t ldx) {
    std::vector<double> P(n * T::CW);
    for (std::size_t c = 0; c < m; c += T::CW) {
        // Columns past m are zero padding: computed alongside, never written back.
        const std::size_t w = std::min(T::CW, m - c);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(P.data() + i * T::CW, X + i * ldx + c, w * sizeof(double));
            std::fill(P.data() + i * T::CW + w, P.data() + (i + 1) * T::CW, 0.0);
        }
        if (forward)
            substitute_packed<T, true>(n, Tm, ldt, P.data());
        else
            substitute_packed<T, false>(n, Tm, ldt, P.data());
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(X + i * ldx + c, P.data() + i * T::CW, w * sizeof(double));
    }
}

// Columns jc + 1 .. end - 1 of an LU panel's rows below the pivot, one rounded product at a
// time (the compiler vectorises along the row; each element's operations stay as written).
TAVILON_INLINE void eliminate(std::size_t rows, std::size_t w, std::size_t jc, std::size_t end,
                              double* P) {
    const double* Pj = P + jc * w;
    const double pivot = Pj[jc];
    for (std::size_t k = jc + 1; k < rows; ++k) {
        double* Pk = P + k * w;
        const double f = Pk[jc] / pivot;
        Pk[jc] = f;
        for (std::size_t l = jc + 1; l < end; ++l) Pk[l] = Pk[l] - f * Pj[l];
    }
}

// ---------------------------------------------------------------------------------------
// The paths. Each is a set of entry points compiled for its instruction set, into which the
// templates above are inlined.
struct Path {
    const char* name;
    std::size_t mr, nr;  // register tile, for splitting work along its edges
    void (*gemm)(int, std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                 const double*, std::size_t, double*, std::size_t);
    void (*substitute)(bool, std::size_t, std::size_t, const double*, std::size_t, double*,
                       std::size_t);
    void (*eliminate)(std::size_t, std::size_t, std::size_t, std::size_t, double*);
};

#define TAVILON_DEFINE_PATH(ID, ATTR, SHAPE, NAME)                                              \
    ATTR void ID##_gemm(int op, std::size_t m, std::size_t n, std::size_t p, const double* A,    \
                        std::size_t lda, const double* B, std::size_t ldb, double* C,            \
                        std::size_t ldc) {                                                       \
        blocked_op<SHAPE>(op, m, n, p, A, lda, B, ldb, C, ldc);                                  \
    }                                                                                            \
    ATTR void ID##_substitute(bool forward, std::size_t n, std::size_t m, const double* T,       \
                              std::size_t ldt, double* X, std::size_t ldx) {                     \
        substitute<SHAPE>(forward, n, m, T, ldt, X, ldx);                                        \
    }                                                                                            \
    ATTR void ID##_eliminate(std::size_t rows, std::size_t w, std::size_t jc, std::size_t end,   \
                             double* P) {                                                        \
        eliminate(rows, w, jc, end, P);                                                          \
    }                                                                                            \
    const Path ID##_path{NAME, SHAPE::MR, SHAPE::NR, ID##_gemm, ID##_substitute, ID##_eliminate};

#if defined(TAVILON_X86_PATHS)
// AVX-512: 32 registers of 8 doubles; 12 accumulators, 2 of B, a broadcast of A. Its B
// sliver is twice as wide, so it is half as deep, to stay in L1 beside A's.
using Avx512Shape = Shape<d8, 8, 6, 2, 4, 128>;
// AVX2: 16 registers of 4 doubles; 12 accumulators, 2 of B (the third read from L1 by the
// multiplies), a broadcast of A, a product. Four rows of three vectors take one broadcast
// fewer per step than six of two, which the loads of AMD's Zen cores notice.
using Avx2Shape = Shape<d4, 4, 4, 3, 8>;
// SSE2: 16 registers of 2 doubles; 12 accumulators, 2 of B, a broadcast of A, a product.
using Sse2Shape = Shape<d2, 2, 6, 2, 8>;
TAVILON_DEFINE_PATH(avx512, TAVILON_AVX512, Avx512Shape, "avx512f")
TAVILON_DEFINE_PATH(avx2, TAVILON_AVX2, Avx2Shape, "avx2")
TAVILON_DEFINE_PATH(sse2, , Sse2Shape, "baseline")
#elif defined(TAVILON_VECTOR_EXTENSIONS) && defined(__aarch64__)
// NEON: 32 registers of 2 doubles; 24 accumulators, 4 of B, A and a product.
using NeonShape = Shape<d2, 2, 6, 4, 8>;
TAVILON_DEFINE_PATH(neon, , NeonShape, "neon")
#elif defined(TAVILON_VECTOR_EXTENSIONS)
using GenericShape = Shape<d2, 2, 4, 2, 8>;
TAVILON_DEFINE_PATH(generic, , GenericShape, "vector")
#else
using PortableShape = Shape<Plain<4>, 4, 4, 2, 8>;
TAVILON_DEFINE_PATH(portable, , PortableShape, "portable")
#endif

#if defined(TAVILON_X86_PATHS)
constexpr bool same(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same(a + 1, b + 1));
}

const Path& choose() {
#if defined(TAVILON_KERNEL_BASELINE)
    return sse2_path;
#elif defined(TAVILON_KERNEL_TARGET)
    static_assert(same(TAVILON_KERNEL_TARGET, "avx2") || same(TAVILON_KERNEL_TARGET, "avx512f"),
                  "TAVILON_KERNEL_TARGET is avx2 or avx512f");
    return same(TAVILON_KERNEL_TARGET, "avx2") ? avx2_path : avx512_path;
#else
    __builtin_cpu_init();
    const char* want = std::getenv("TAVILON_KERNEL_PATH");
    const bool baseline = want != nullptr && same(want, "baseline");
    const bool avx2 = want != nullptr && same(want, "avx2");
    if (!baseline && !avx2 && __builtin_cpu_supports("avx512f")) return avx512_path;
    if (!baseline && __builtin_cpu_supports("avx2")) return avx2_path;
    return sse2_path;
#endif
}
#else
const Path& choose() {
#if defined(TAVILON_VECTOR_EXTENSIONS) && defined(__aarch64__)
    return neon_path;
#elif defined(TAVILON_VECTOR_EXTENSIONS)
    return generic_path;
#else
    return portable_path;
#endif
}
#endif

const Path& path() {
    static const Path& chosen = choose();
    return chosen;
}

// ---------------------------------------------------------------------------------------
// Sharing one call's work over threads: each thread takes whole rows or whole columns of the
// result, so every element is computed by exactly one thread with its operations in their
// usual order, and the bits do not depend on the number of threads.
//
// The threads are a process-wide pool, started one by one the first time a call needs more
// than it has, then parked on a condition variable between calls (starting threads for every
// product cost more than the product on all but the largest). A call posts its parts as a
// job; the caller and any idle pool thread claim parts one at a time until none is left, so a
// call never waits for a pool thread to be free: when all are busy with other calls, the
// caller runs its parts itself. The pool is never destroyed, so threads parked in it at
// interpreter exit hold nothing that is torn down under them; a forked child, which has none
// of its parent's threads, starts a fresh pool of its own.

thread_local std::size_t t_workers = 1;

struct Job {
    void (*call)(const void*, std::size_t);
    const void* body;
    std::size_t parts;
    // At most this many pool threads work on the job at once, beside its caller: a call asks
    // for `workers` threads in all, however many parts it is cut into.
    std::size_t helpers;
    // Under the pool's lock: parts claimed and finished, pool threads inside a part.
    std::size_t next = 0, done = 0, helping = 0;
    std::condition_variable finished;
};

class Pool {
public:
    // Runs every part of job, on this thread and the pool's; returns when all are done.
    void run(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        grow(job.helpers);
        queue_.push_back(&job);
        for (std::size_t i = 0; i < job.helpers && i + 1 < job.parts; ++i) work_.notify_one();
        while (job.next < job.parts) run_part(lock, job);
        job.finished.wait(lock, [&] { return job.done == job.parts; });
    }

private:
    // Claims and runs the next part of job, the lock held on entry and on return.
    void run_part(std::unique_lock<std::mutex>& lock, Job& job) {
        const std::size_t part = job.next++;
        if (job.next == job.parts) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        lock.unlock();
        job.call(job.body, part);
        lock.lock();
        // The job lives on its caller's stack, which cannot leave run() before this lock is
        // released, so the notification reaches a live condition variable.
        if (++job.done == job.parts) job.finished.notify_one();
    }

    // The first job with parts left that may take one more pool thread, or null.
    Job* open_job() {
        for (Job* job : queue_)
            if (job->helping < job->helpers) return job;
        return nullptr;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Job* job = nullptr;
            work_.wait(lock, [&] { return (job = open_job()) != nullptr; });
            ++job->helping;
            run_part(lock, *job);
            if (--job->helping + 1 == job->helpers) work_.notify_one();
        }
    }

    // Starts threads until there are `want` (at most kMaxThreads); a thread that cannot be
    // started leaves its share to the callers.
    void grow(std::size_t want) {
        constexpr std::size_t kMaxThreads = 255;
        want = std::min(want, kMaxThreads);
        try {
            for (; threads_ < want; ++threads_) std::thread([this] { loop(); }).detach();
        } catch (...) {
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job*> queue_;
    std::size_t threads_ = 0;
};

std::atomic<Pool*> g_pool{nullptr};

#if defined(__unix__) || defined(__APPLE__)
// In a forked child the parent's pool threads do not exist and its lock may be held by one of
// them: the child forgets that pool (leaking it) and starts its own when it needs one.
void forget_pool() { g_pool.store(nullptr, std::memory_order_relaxed); }
#endif

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
#if defined(__unix__) || defined(__APPLE__)
    static const int registered = pthread_atfork(nullptr, nullptr, forget_pool);
    (void)registered;
#endif
    Pool* fresh = new Pool;
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *p;
}

// body(part) for part = 0 .. parts - 1 over the calling thread and the pool; returns when all
// are done. The first exception of any part is rethrown after every part ends.
template <class F>
void share(std::size_t parts, const F& body) {
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](std::size_t part) {
        try {
            body(part);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    using Run = decltype(run);
    Job job;
    job.call = [](const void* f, std::size_t part) { (*static_cast<const Run*>(f))(part); };
    job.body = &run;
    job.parts = parts;
    job.helpers = std::min(parts, t_workers) - 1;
    pool().run(job);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// [begin, end) of part `part` of `parts` over count items in steps of `unit` (the last part
// takes the rest).
struct Range {
    std::size_t begin, end;
};
Range part_of(std::size_t count, std::size_t unit, std::size_t parts, std::size_t part) {
    const std::size_t units = (count + unit - 1) / unit;
    const std::size_t b = units * part / parts * unit, e = units * (part + 1) / parts * unit;
    return {std::min(b, count), std::min(e, count)};
}

// Below this many multiply-adds packing costs more than it saves.
constexpr std::size_t kSmall = 32 * 32 * 32;
// Each part of a shared call must have at least this many multiply-adds to be worth posting.
constexpr std::size_t kPerThread = 48 * 48 * 48;

// How many parts a call of `work` multiply-adds over `units` indivisible units is cut into:
// a few per thread, claimed as threads come free, so that a thread slowed by other processes
// or by its caches holds the others up by one part at most, not by half the call.
std::size_t parts_for(std::size_t work, std::size_t units) {
    if (t_workers <= 1) return 1;
    std::size_t parts = std::min(4 * t_workers, work / kPerThread);
    return std::max<std::size_t>(1, std::min(parts, units));
}

template <bool Sub, bool Trans>
void gemm(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
          const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    if (m == 0 || n == 0 || p == 0) return;
    const Path& k = path();
    if (m * n * p <= kSmall || m < k.mr) {
        plain<Sub, Trans>(m, n, p, A, lda, B, ldb, C, ldc);
        return;
    }
    const int op = Trans ? 2 : Sub ? 1 : 0;
    const bool by_rows = m >= p;
    const std::size_t unit = by_rows ? 4 * k.mr : 4 * k.nr;
    const std::size_t parts = parts_for(m * n * p, ((by_rows ? m : p) + unit - 1) / unit);
    if (parts == 1) {
        k.gemm(op, m, n, p, A, lda, B, ldb, C, ldc);
        return;
    }
    share(parts, [&](std::size_t part) {
        const Range r = part_of(by_rows ? m : p, unit, parts, part);
        if (r.begin == r.end) return;
        const std::size_t len = r.end - r.begin;
        if (by_rows) {
            const double* Ap = Trans ? A + r.begin : A + r.begin * lda;
            double* Cp = C + r.begin * ldc;
            if (len * n * p <= kSmall || len < k.mr)
                plain<Sub, Trans>(len, n, p, Ap, lda, B, ldb, Cp, ldc);
            else
                k.gemm(op, len, n, p, Ap, lda, B, ldb, Cp, ldc);
        } else {
            k.gemm(op, m, n, len, A, lda, B + r.begin, ldb, C + r.begin, ldc);
        }
    });
}

void substitute_shared(bool forward, std::size_t n, std::size_t m, const double* T,
                       std::size_t ldt, double* X, std::size_t ldx) {
    const Path& k = path();
    constexpr std::size_t unit = 64;  // whole chunks of every path
    const std::size_t parts = parts_for(n * n * m / 2, (m + unit - 1) / unit);
    if (parts <= 1) {
        k.substitute(forward, n, m, T, ldt, X, ldx);
        return;
    }
    share(parts, [&](std::size_t part) {
        const Range r = part_of(m, unit, parts, part);
        if (r.begin < r.end) k.substitute(forward, n, r.end - r.begin, T, ldt, X + r.begin, ldx);
    });
}

}  // namespace

const char* path_name() { return path().name; }

std::size_t workers() { return t_workers; }

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& body) {
    if (parts == 0) return;
    share(parts, [&](std::size_t part) {
        const std::size_t previous = t_workers;
        t_workers = 1;
        try {
            body(part);
        } catch (...) {
            t_workers = previous;
            throw;
        }
        t_workers = previous;
    });
}

void eliminate_column(std::size_t rows, std::size_t w, std::size_t jc, std::size_t end,
                      double* P) {
    path().eliminate(rows, w, jc, end, P);
}

void forward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                  std::size_t ldx) {
    substitute_shared(true, n, m, T, ldt, X, ldx);
}

void backward_rows(std::size_t n, std::size_t m, const double* T, std::size_t ldt, double* X,
                   std::size_t ldx) {
    substitute_shared(false, n, m, T, ldt, X, ldx);
}

void gemm_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<false, false>(m, n, p, A, lda, B, ldb, C, ldc);
}

void gemm_sub(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<true, false>(m, n, p, A, lda, B, ldb, C, ldc);
}

void gemm_tn_add(std::size_t m, std::size_t n, std::size_t p, const double* A, std::size_t lda,
                 const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    gemm<false, true>(m, n, p, A, lda, B, ldb, C, ldc);
}

}  // namespace Tavilon::kernels

namespace Tavilon::linalg {

Workers::Workers(std::size_t count) : previous_(kernels::t_workers) {
    kernels::t_workers = count == 0 ? 1 : count;
}

Workers::~Workers() { kernels::t_workers = previous_; }

const char* kernel_path() { return kernels::path_name(); }

}  // namespace Tavilon::linalg
