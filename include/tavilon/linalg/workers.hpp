#pragma once

#include <cstddef>

namespace Tavilon::linalg {

// While one lives, the dense kernels this thread calls (products, triangular solves, and the
// LU and QR built on them) share each call's work over up to `count` threads (0 counts as 1);
// the previous count comes back when it ends. Threads only share out whole rows or columns of
// a result, each element computed by one thread with its operations in their usual order, so
// the bits are the same for every count. Without one, a thread's kernels run on that thread
// alone, as the core's always do.
class Workers {
public:
    explicit Workers(std::size_t count);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    std::size_t previous_;
};

// The code path the dense kernels run on in this process: "avx512f", "avx2" or "baseline"
// (SSE2) on x86-64, "neon" on aarch64, "vector" or "portable" elsewhere. Throws nothing.
const char* kernel_path();

}  // namespace Tavilon::linalg
