// Runs the blocked kernels of one build (one code path) on sizes on both sides of every block
// boundary, and the stiff solvers' loops (their real and complex LU, dense and banded, and
// short Radau and BDF runs), and writes every result's raw bits to a file, so that builds for
// different instruction sets and architectures can be compared bit for bit
// (tests/test_blocked.py and `make cross-check` do). Inputs come from a counter-based generator that NumPy reproduces.
//
// usage: kernel_check OUT   writes the results to OUT and one line per case to stdout
//                           ("<case> <number of doubles>"); exits 3 when this build's
//                           instruction set is one the processor lacks, 4 when the
//                           results shared over threads differ from those of one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavilon/linalg/workers.hpp"
#include "tavilon/lu.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/ode/solve_ivp.hpp"
#include "tavilon/ode/stiff.hpp"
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

// The stiff solvers' real and complex LU on a dense or banded layout (kl, ku < 0: dense), the
// matrix and right-hand side from the generator: the factors as held, then the solution.
void stiff_lu_cases(std::uint64_t& seed, std::size_t n, long kl, long ku) {
    using Tavilon::ode::ComplexLu;
    using Tavilon::ode::RealLu;
    const Tavilon::ode::JacLayout l = Tavilon::ode::jac_layout(n, kl, ku);
    const std::string shape = l.banded ? "band" + std::to_string(n) + "," + std::to_string(kl) +
                                             "," + std::to_string(ku)
                                       : dims(n, n);
    const std::vector<double> are = inputs(seed, n * n), aim = inputs(seed + 1, n * n);
    std::vector<double> bre = inputs(seed + 2, n), bim = inputs(seed + 3, n);
    seed += 4;

    RealLu r(l);
    ComplexLu c(l);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = l.first(i); j <= l.last(i); ++j) {
            r.at(i, j) = are[i * n + j];
            c.re()[c.at(i, j)] = are[i * n + j];
            c.im()[c.at(i, j)] = aim[i * n + j];
        }
    const std::size_t held = n * (l.banded ? 2 * l.kl + l.ku + 1 : n);
    std::vector<double> x = bre;
    const bool real_ok = r.factor();
    if (real_ok) r.solve(x.data());
    std::vector<double> factors(r.matrix(), r.matrix() + held);
    factors.push_back(real_ok ? 1.0 : 0.0);
    emit("stiff_lu.real " + shape, factors);
    emit("stiff_solve.real " + shape, x);

    const bool complex_ok = c.factor();
    if (complex_ok) c.solve(bre.data(), bim.data());
    factors.assign(c.re(), c.re() + held);
    factors.insert(factors.end(), c.im(), c.im() + held);
    factors.push_back(complex_ok ? 1.0 : 0.0);
    emit("stiff_lu.complex " + shape, factors);
    bre.insert(bre.end(), bim.begin(), bim.end());
    emit("stiff_solve.complex " + shape, bre);
}

// Robertson's kinetics, and the heat equation u_t = u_xx + 1 on n interior points (u = 0 at
// both ends, u0 = 4x(1 - x)): each sum in the order of the Python functions test_blocked.py
// hands the module.
void rober(double, const double* y, double* dy) {
    dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    dy[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    dy[2] = 3e7 * y[1] * y[1];
}

void rober_jac(double, const double* y, const double*, double* J) {
    const double rows[9] = {-0.04, 1e4 * y[2], 1e4 * y[1],  0.04, -1e4 * y[2] - 6e7 * y[1],
                            -1e4 * y[1], 0.0, 6e7 * y[1], 0.0};
    std::memcpy(J, rows, sizeof rows);
}

// One run through the library's solve_ivp as the package makes it: the status and counts,
// then the times and the states of every step.
void stiff_run(const std::string& name, Tavilon::ode::Method method, std::size_t n,
               double t_end, double rtol, double atol, long band, bool analytic_jac) {
    using namespace Tavilon::ode;
    IvpProblem p;
    p.method = method;
    p.t_end = t_end;
    p.end_tol = 1e-12 * std::min(1.0, t_end);
    p.rtol.assign(n, rtol);
    p.atol.assign(n, atol);
    p.lband = p.uband = band;
    const bool is_rober = n == 3;
    if (is_rober) {
        p.y0 = {1.0, 0.0, 0.0};
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(i + 1) / static_cast<double>(n + 1);
            p.y0.push_back(4.0 * x * (1.0 - x));
        }
    }
    const double k = static_cast<double>(n + 1) * static_cast<double>(n + 1);
    auto f = [&](double t, const double* y, double* dy) {
        if (is_rober) return rober(t, y, dy);
        for (std::size_t i = 0; i < n; ++i) {
            const double left = i > 0 ? y[i - 1] : 0.0;
            const double right = i + 1 < n ? y[i + 1] : 0.0;
            dy[i] = k * ((left - 2.0 * y[i]) + right) + 1.0;
        }
    };
    auto jac = [](double t, const double* y, const double* f0, double* J) {
        rober_jac(t, y, f0, J);
    };
    if (analytic_jac) p.jac = JacSource::callable;
    auto tick = [](double) {};
    const IvpResult r = solve_ivp(f, p, JacFn(jac), tick);
    std::vector<double> out = {static_cast<double>(r.status), static_cast<double>(r.nfev),
                               static_cast<double>(r.njev), static_cast<double>(r.nlu)};
    out.insert(out.end(), r.record.ts.begin(), r.record.ts.end());
    out.insert(out.end(), r.record.ys.begin(), r.record.ys.end());
    emit("ivp " + name, out);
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

    // The stiff solvers' systems: dense (the real one through the core's LU), and banded
    // from a diagonal to bands wider than the matrix, with row exchanges that carry fill-in.
    std::uint64_t stiff_seed = 1001;
    for (std::size_t n : {1, 3, 8, 33}) stiff_lu_cases(stiff_seed, n, -1, -1);
    const long bands[][3] = {{1, 0, 0}, {6, 0, 0}, {9, 1, 1}, {20, 2, 1}, {17, 0, 3},
                             {25, 4, 2}, {5, 6, 7}};
    for (const auto& b : bands)
        stiff_lu_cases(stiff_seed, static_cast<std::size_t>(b[0]), b[1], b[2]);

    // Short stiff runs: Robertson with its Jacobian (dense systems), the heat equation with a
    // difference Jacobian grouped by its band (banded systems).
    using Tavilon::ode::Method;
    stiff_run("Radau/rober", Method::radau, 3, 1e3, 1e-6, 1e-10, -1, true);
    stiff_run("BDF/rober", Method::bdf, 3, 1e3, 1e-6, 1e-10, -1, true);
    stiff_run("Radau/heat", Method::radau, 24, 0.1, 1e-6, 1e-9, 1, false);
    stiff_run("BDF/heat", Method::bdf, 24, 0.1, 1e-6, 1e-9, 1, false);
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
