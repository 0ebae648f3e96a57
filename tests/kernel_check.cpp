// Runs the blocked kernels of one build (one code path) on sizes on both sides of every block
// boundary and writes every result's raw bits to a file, so that builds for different
// instruction sets and architectures can be compared bit for bit (tests/test_blocked.py and
// `make cross-check` do). Inputs come from a counter-based generator that NumPy reproduces.
//
// usage: kernel_check OUT   writes the results to OUT and one line per case to stdout
//                           ("<case> <number of doubles>"); exits 3 when this build's
//                           instruction set is one the processor lacks, 4 when the
//                           results shared over threads differ from those of one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavilon/linalg/workers.hpp"
#include "tavilon/lu.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/solve.hpp"
#include "tavilon/vector.hpp"

namespace {

// Element i of input number seed: splitmix64 of seed + (i + 1) * gamma, as a double in [-1, 1)
// (every step exact).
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
// The results of the first run, which the run shared over threads must repeat bit for bit.
std::vector<std::vector<double>> first_run;
std::size_t compared = 0;
bool threads_differ = false;

void emit(const std::string& name, const std::vector<double>& values) {
    if (out_file == nullptr) {
        const auto& want = first_run[compared++];
        if (want.size() != values.size() ||
            std::memcmp(want.data(), values.data(), values.size() * sizeof(double)) != 0) {
            std::fprintf(stderr, "%s differs when shared over threads\n", name.c_str());
            threads_differ = true;
        }
        return;
    }
    first_run.push_back(values);
    std::fwrite(values.data(), sizeof(double), values.size(), out_file);
    std::printf("%s %zu\n", name.c_str(), values.size());
}

std::string dims(std::size_t m, std::size_t n, std::size_t p = 0) {
    return std::to_string(m) + "x" + std::to_string(n) + (p ? "x" + std::to_string(p) : "");
}

void run_cases() {
    using Tavilon::Matrix;
    using Tavilon::Vector;

    // The register tiles are 4 x 12 and 6 x 4 to 6 x 16, the cache blocks 96 x 128 or 256 x
    // 512, packing starts above 32^3.
    const std::size_t products[][3] = {
        {1, 1, 1},      {7, 9, 5},      {6, 256, 8}, {63, 64, 65}, {95, 257, 97}, {96, 255, 513},
        {97, 300, 130}, {200, 513, 17}, {6, 7, 600}, {32, 32, 32}, {33, 32, 32},  {5, 100, 100}};
    std::uint64_t seed = 1;
    for (const auto& s : products) {
        const Matrix a(s[0], s[1], inputs(seed, s[0] * s[1]));
        const Matrix b(s[1], s[2], inputs(seed + 1, s[1] * s[2]));
        seed += 2;
        emit("matmul " + dims(s[0], s[1], s[2]), a.matmul(b).data());
    }

    // LU panels are 96 wide and blocking starts at 192; substitutions take 32 columns at once.
    for (std::size_t n : {1, 7, 31, 32, 33, 65, 95, 96, 97, 191, 192, 193, 289}) {
        const Matrix a(n, n, inputs(seed, n * n));
        const Vector b(inputs(seed + 1, n));
        seed += 2;
        const auto f = Tavilon::linalg::lu(a);
        emit("lu.L " + dims(n, n), f.L.data());
        emit("lu.U " + dims(n, n), f.U.data());
        std::vector<double> perm(f.perm.begin(), f.perm.end());
        perm.push_back(f.sign);
        emit("lu.perm,sign " + dims(n, n), perm);
        emit("solve " + dims(n, n), Tavilon::linalg::solve(a, b).data());
        emit("inv " + dims(n, n), Tavilon::linalg::inv(a).data());
        emit("det " + dims(n, n), {Tavilon::linalg::det(a)});
    }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(TAVILON_KERNEL_TARGET) && defined(__x86_64__)
    if (!__builtin_cpu_supports(TAVILON_KERNEL_TARGET)) return 3;
#endif
    if (argc != 2 || (out_file = std::fopen(argv[1], "wb")) == nullptr) return 2;
    run_cases();
    if (std::fclose(out_file) != 0) return 2;
    // Again with the work shared over three threads: every bit must repeat.
    out_file = nullptr;
    {
        Tavilon::linalg::Workers shared(3);
        run_cases();
    }
    return threads_differ ? 4 : 0;
}
