"""The fast kernels are blocked and vectorised, yet must give the bits of the plain loops,
written here (and in references.py) vectorised with NumPy one step at a time."""
import os
import platform
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _Tavilon as tv
import tavilon
from references import lu_reference, matmul_reference
from stiff_problems import rober, rober_jac


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def inv_reference(low, u, perm):
    n = low.shape[0]
    x = np.zeros((n, n))
    x[np.arange(n), perm] = 1.0
    for i in range(n):
        for j in range(i):
            x[i] = x[i] - low[i, j] * x[j]
        x[i] = x[i] / low[i, i]
    for i in range(n - 1, -1, -1):
        for j in range(i + 1, n):
            x[i] = x[i] - u[i, j] * x[j]
        x[i] = x[i] / u[i, i]
    return x


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


# Sizes on both sides of the register tiles (4 or 6 rows of 4 to 16 columns) and of the cache
# blocks (96, 128, 256, 512).
@pytest.mark.parametrize("m, n, p", [
    (1, 1, 1), (7, 9, 5), (6, 256, 8), (63, 64, 65), (95, 257, 97),
    (96, 255, 513), (97, 300, 130), (200, 513, 17), (6, 7, 600),
])
def test_matmul_bits_equal_plain_loop(rng, m, n, p):
    a = rng.standard_normal((m, n))
    b = rng.standard_normal((n, p))
    got = tv.Matrix(a).matmul(tv.Matrix(b)).numpy()
    assert (bits(got) == bits(matmul_reference(a, b))).all()


def test_matmul_keeps_special_values_in_order(rng):
    a = rng.standard_normal((70, 300))
    b = rng.standard_normal((300, 70))
    a[3, 10], a[40, 290], b[299, 5] = np.inf, np.nan, -0.0
    a[50, :] = -0.0
    got = tv.Matrix(a).matmul(tv.Matrix(b)).numpy()
    ref = matmul_reference(a, b)
    assert (bits(got) == bits(ref)).all()
    assert np.signbit(got[50]).sum() == 0  # 0.0 + (-0.0) is +0.0


# Sizes on both sides of the panel (96) and of where blocking starts (192).
@pytest.mark.parametrize("n", [1, 7, 65, 191, 192, 193, 288, 289, 300])
def test_lu_bits_equal_plain_elimination(rng, n):
    a = rng.standard_normal((n, n))
    r = tv.linalg.lu(tv.Matrix(a))
    low, u, perm, sign = lu_reference(a)
    assert (bits(r.L.numpy()) == bits(low)).all()
    assert (bits(r.U.numpy()) == bits(u)).all()
    assert r.perm == perm
    assert r.sign == sign


def test_det_and_solve_use_the_same_bits(rng):
    n = 250
    a = rng.standard_normal((n, n))
    b = rng.standard_normal(n)
    low, u, perm, sign = lu_reference(a)
    d = float(sign)
    for i in range(n):
        d = d * u[i, i]
    assert tv.linalg.det(tv.Matrix(a)) == d
    y = np.zeros(n)
    pb = b[perm]
    for i in range(n):
        s = pb[i]
        for j in range(i):
            s = s - low[i, j] * y[j]
        y[i] = s / low[i, i]
    x = np.zeros(n)
    for i in range(n - 1, -1, -1):
        s = y[i]
        for j in range(i + 1, n):
            s = s - u[i, j] * x[j]
        x[i] = s / u[i, i]
    got = tv.linalg.solve(tv.Matrix(a), tv.Vector(b)).numpy()
    assert (bits(got) == bits(x)).all()


# Sizes on both sides of the column chunk (32) of the multi-column substitution, and beyond.
@pytest.mark.parametrize("n", [5, 31, 32, 33, 65, 127, 128, 129, 200, 257])
def test_inv_bits_equal_column_by_column_substitution(rng, n):
    a = rng.standard_normal((n, n))
    low, u, perm, _ = lu_reference(a)
    got = tv.linalg.inv(tv.Matrix(a)).numpy()
    assert (bits(got) == bits(inv_reference(low, u, perm))).all()


def test_singular_column_found_inside_a_later_panel(rng):
    n = 260
    a = rng.standard_normal((n, n))
    a[:, 200] = a[:, 3] * 2.0  # dependent column, met after the first panels
    with pytest.raises(RuntimeError, match=r"^matrix is singular \(pivot ~ 0\)$"):
        tv.linalg.lu(tv.Matrix(a))


# Every code path of the kernels, each built on its own from the library's sources into a
# check program (kernel_check.cpp) that writes the raw bits of its results; they must all
# equal the installed module's, whichever path the processor made it take.
ROOT = Path(__file__).resolve().parent.parent
KERNEL_PATHS = {
    "portable": ["-DTAVILON_PORTABLE_KERNELS"],
    "baseline": ["-DTAVILON_KERNEL_BASELINE"],
    "avx2": ['-DTAVILON_KERNEL_TARGET="avx2"'],
    "avx512f": ['-DTAVILON_KERNEL_TARGET="avx512f"'],
}
# The compiler and the check programs run without the sanitizer run's preloaded runtime.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
CXXFLAGS = ["-std=c++17", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wno-psabi",
            f"-I{ROOT / 'include'}", f"-I{ROOT / 'src'}"]


def compile_all(jobs):
    """Runs the compiler commands two at a time; any failure fails the test with its output."""
    running = []
    for cmd in jobs + [None]:
        while running and (cmd is None or len(running) == 2):
            proc = running.pop(0)
            out, _ = proc.communicate()
            assert proc.returncode == 0, out
        if cmd is not None:
            running.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True, env=PLAIN_ENV))


@pytest.fixture(scope="module")
def kernel_runs(tmp_path_factory):
    """Path name -> [(case, doubles)] of each check program, or None where the CPU lacks it."""
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the instruction-set paths are those of x86-64")
    cxx = shlex.split(os.environ.get("CXX", "c++"))
    if shutil.which(cxx[0]) is None:
        pytest.skip(f"no C++ compiler {cxx[0]!r} to build the check programs")
    tmp = tmp_path_factory.mktemp("kernels")
    # The core's sources, the shared ones but the kernels, and the ODE solvers'.
    others = [p for folder in (ROOT / "src", ROOT / "src" / "shared", ROOT / "src" / "ode")
              for p in sorted(folder.glob("*.cpp")) if p.name != "kernels.cpp"]
    shared = [(src, tmp / f"{src.parent.name}-{src.stem}.o") for src in others]
    # The kernels and the check's own main are built per path: main carries the processor
    # test for its path, which must run before any of that path's instructions.
    per_path = [(src, f"{src.stem}-{name}", flags) for name, flags in KERNEL_PATHS.items()
                for src in (ROOT / "src" / "shared" / "kernels.cpp",
                            ROOT / "tests" / "kernel_check.cpp")]
    compile_all([[*cxx, *CXXFLAGS, "-c", str(src), "-o", str(obj)] for src, obj in shared]
                + [[*cxx, *CXXFLAGS, *flags, "-c", str(src), "-o", str(tmp / f"{stem}.o")]
                   for src, stem, flags in per_path])
    compile_all([[*cxx, *(str(obj) for _, obj in shared), str(tmp / f"kernels-{name}.o"),
                  str(tmp / f"kernel_check-{name}.o"), "-o", str(tmp / name)]
                 for name in KERNEL_PATHS])
    runs = {}
    for name in KERNEL_PATHS:
        proc = subprocess.run([str(tmp / name), str(tmp / f"{name}.bin")], capture_output=True,
                              text=True, timeout=300, env=PLAIN_ENV)
        if proc.returncode == 3:
            runs[name] = None
            continue
        assert proc.returncode == 0, proc.stderr
        data = np.fromfile(tmp / f"{name}.bin", dtype=np.float64)
        cases, at = [], 0
        for line in proc.stdout.splitlines():
            case, count = line.rsplit(" ", 1)
            cases.append((case, data[at:at + int(count)]))
            at += int(count)
        assert at == data.size
        runs[name] = cases
    return runs


def check_inputs(seed, n):
    """The check program's inputs: splitmix64 of seed + (i + 1) * gamma, mapped to [-1, 1)."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + np.arange(1, n + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-53 * 2.0 - 1.0


def heat(t, u):
    k = float((u.size + 1) * (u.size + 1))
    padded = np.concatenate(([0.0], u, [0.0]))
    return k * ((padded[:-2] - 2.0 * u) + padded[2:]) + 1.0


def stiff_run(name):
    """The check program's stiff run `name` through the module: status, nfev, njev, nlu, then
    the times and the states of every step (the arithmetic of f in the check program's order)."""
    method, problem = name.split("/")
    if problem == "rober":
        r = tavilon.solve_ivp(rober, (0.0, 1e3), [1.0, 0.0, 0.0], method=method, jac=rober_jac,
                              rtol=1e-6, atol=1e-10)
    else:
        x = np.arange(1, 25) / 25
        r = tavilon.solve_ivp(heat, (0.0, 0.1), 4.0 * x * (1.0 - x), method=method, lband=1,
                              uband=1, rtol=1e-6, atol=1e-9)
    return np.concatenate(([r.status, r.nfev, r.njev, r.nlu], r.t, r.y.T.ravel()))


def module_results(cases):
    """The same cases computed by the installed module, in the check program's order; None
    for the stiff solvers' own LU, which the module does not expose (compared between paths)."""
    out, seed, i = [], 1, 0
    while i < len(cases):
        name, values = cases[i]
        kind, shape = name.split(" ")
        if kind.startswith("stiff_"):
            out.append(None)
            i += 1
            continue
        if kind == "ivp":
            out.append(stiff_run(shape))
            i += 1
            continue
        dims = [int(d) for d in shape.split("x")]
        if kind == "matmul":
            m, n, p = dims
            a = tv.Matrix(check_inputs(seed, m * n).reshape(m, n))
            b = tv.Matrix(check_inputs(seed + 1, n * p).reshape(n, p))
            out.append(a.matmul(b).numpy().ravel())
            i += 1
        else:
            n = dims[0]
            a = tv.Matrix(check_inputs(seed, n * n).reshape(n, n))
            b = tv.Vector(check_inputs(seed + 1, n))
            f = tv.linalg.lu(a)
            out += [f.L.numpy().ravel(), f.U.numpy().ravel(), np.array(f.perm + [f.sign], float),
                    tv.linalg.solve(a, b).numpy(), tv.linalg.inv(a).numpy().ravel(),
                    np.array([tv.linalg.det(a)])]
            i += 6
        seed += 2
    return out


@pytest.mark.parametrize("path", list(KERNEL_PATHS))
def test_every_kernel_path_gives_the_bits_of_the_installed_module(kernel_runs, path):
    cases = kernel_runs[path]
    if cases is None:
        pytest.skip(f"this processor has no {path}")
    # What the module has no counterpart for must give the portable path's bits.
    portable = [values for _, values in kernel_runs["portable"]]
    expected = [p if m is None else m for m, p in zip(module_results(cases), portable)]
    assert [name for name, _ in cases] == [name for name, _ in kernel_runs["portable"]]
    differ = [name for (name, got), want in zip(cases, expected)
              if got.shape != want.shape or not (bits(got) == bits(want)).all()]
    assert not differ, f"{path} differs from the module in: {differ}"


def test_the_stiff_solvers_lu_solves_its_systems(kernel_runs):
    # The check program's own systems (the module has none of these LU to compare with):
    # rebuilt from the generator, each solution must leave a residual at rounding level.
    seed = 1001
    for name, x in kernel_runs["portable"]:
        kind, shape = name.split(" ")
        if not kind.startswith("stiff_solve"):
            continue
        if shape.startswith("band"):
            n, kl, ku = (int(v) for v in shape[4:].split(","))
        else:
            n, kl, ku = int(shape.split("x")[0]), None, None
        i, j = np.indices((n, n))
        outside = (j < i - kl) | (j > i + ku) if kl is not None else np.zeros((n, n), bool)
        a = np.where(outside, 0.0, check_inputs(seed, n * n).reshape(n, n))
        b = check_inputs(seed + 2, n)
        if kind.endswith("complex"):
            a = a + 1j * np.where(outside, 0.0, check_inputs(seed + 1, n * n).reshape(n, n))
            b = b + 1j * check_inputs(seed + 3, n)
            x = x[:n] + 1j * x[n:]
            seed += 4  # the real and the complex system of one case share their seeds
        scale = np.abs(a).sum(axis=1).max() * np.abs(x).max()
        assert np.abs(a @ x - b).max() <= 1e-13 * n * scale, name


# The module itself on each narrower path the processor has (TAVILON_KERNEL_PATH, read once
# when the kernels are first used): its QR's panel steps follow the product kernels' path and
# are not in the check programs above.
MODULE_CASES = """
import sys
import numpy as np
from tavilon import _native, linalg as la
r = np.random.default_rng(7)
a, b = r.standard_normal((150, 90)), r.standard_normal((90, 140))
s = r.standard_normal((130, 130))
out = [la.matmul(a, b, workers=2), *la.qr(a), *la.qr(a.T, pivoting=True),
       la.lstsq(a, r.standard_normal((150, 3)))[0], la.inv(s, workers=3), *la.lu_factor(s)]
np.savez(sys.argv[1], *[np.asarray(x, dtype=float) for x in out])
print(_native.kernel_path())
"""


def test_every_path_of_the_module_gives_the_same_bits(tmp_path):
    runs = {}
    for want in ["", "avx2", "baseline"]:
        out = tmp_path / f"{want or 'widest'}.npz"
        proc = subprocess.run([sys.executable, "-c", MODULE_CASES, str(out)], capture_output=True,
                              text=True, timeout=120,
                              env={**os.environ, "TAVILON_KERNEL_PATH": want})
        assert proc.returncode == 0, proc.stderr
        with np.load(out) as saved:
            runs.setdefault(proc.stdout.strip(), [saved[k] for k in sorted(saved.files)])
    widest = next(iter(runs.values()))
    for path, got in list(runs.items())[1:]:
        assert all((bits(g) == bits(w)).all() for g, w in zip(got, widest)), path
