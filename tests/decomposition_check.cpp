// Runs the decompositions of one build (one code path of their loops and of the product
// kernels) on fixed inputs and writes every result's raw bits to a file, so that builds for
// different instruction sets can be compared bit for bit (tests/test_decompositions.py
// does). Inputs come from the generator of kernel_check.cpp, which NumPy reproduces.
//
// usage: decomposition_check OUT   exits 3 when this build's instruction set is one the
//                                  processor lacks.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tavilon/linalg/cholesky.hpp"
#include "tavilon/linalg/eigh.hpp"
#include "tavilon/linalg/svd.hpp"

namespace {

std::vector<double> inputs(std::uint64_t seed, std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        out[i] = static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    }
    return out;
}

std::FILE* out_file = nullptr;

void emit(const std::vector<double>& values) {
    std::fwrite(values.data(), sizeof(double), values.size(), out_file);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(TAVILON_KERNEL_TARGET) && defined(__x86_64__)
    if (!__builtin_cpu_supports(TAVILON_KERNEL_TARGET)) return 3;
#endif
    if (argc != 2 || (out_file = std::fopen(argv[1], "wb")) == nullptr) return 2;
    namespace la = Tavilon::linalg;
    // Cholesky across its 128-column panels: inputs(1) x inputs(1)^T / n + 2 I.
    const std::size_t nc = 150;
    const std::vector<double> x = inputs(1, nc * nc);
    std::vector<double> spd(nc * nc);
    for (std::size_t i = 0; i < nc; ++i)
        for (std::size_t j = 0; j < nc; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < nc; ++k) s = s + x[i * nc + k] * x[j * nc + k];
            spd[i * nc + j] = s / nc + (i == j ? 2.0 : 0.0);
        }
    la::cholesky_in_place(nc, spd.data(), nc);
    emit(spd);
    // eigh of the lower triangle of inputs(2), 100 x 100, with vectors.
    std::vector<double> a = inputs(2, 100 * 100);
    const la::SymmetricEigen e = la::symmetric_eigen(100, a.data(), true, 0, 100);
    emit(e.w);
    emit(e.z);
    // The full SVD of inputs(3), 90 x 70, and of its 70 x 90 transpose layout inputs(4).
    for (std::uint64_t seed : {3, 4}) {
        const std::size_t m = seed == 3 ? 90 : 70, n = seed == 3 ? 70 : 90;
        std::vector<double> b = inputs(seed, m * n);
        const la::SingularValues s = la::singular_values(m, n, b.data(), true, true);
        emit(s.s);
        emit(s.u);
        emit(s.vt);
    }
    return std::fclose(out_file) == 0 ? 0 : 2;
}
