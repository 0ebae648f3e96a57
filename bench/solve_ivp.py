"""tavilon.solve_ivp side by side with SciPy, the core's rk45, CyRK and numbalsoda (the last
two when installed).

- bench.py's cases (bench_solve_ivp, bench_solve_ivp_memory): Lorenz with a Python fun
  against SciPy's RK45, the core's rk45 and CyRK's pysolve_ivp; Lorenz and a 50-state method
  of lines with a Numba cfunc against CyRK's nbsolve2_ivp; the memory of a million-point
  solution. Ratios are peer time / tavilon time, so above 1 means tavilon is faster.
- On its own, ``python bench/solve_ivp.py [explicit] [stiff] [--reps N]`` (both by default):
  - explicit: RK23 and DOP853 beside SciPy's same methods, with a Python fun: time, calls of
    fun and the error at the end, on Lorenz and a two-body orbit (best of 3 runs each);
    then with a Numba cfunc beside CyRK's same methods (best of 20).
  - stiff: Radau and BDF beside SciPy (Radau, BDF, LSODA) and CyRK's pysolve_ivp (Radau,
    BDF, LSODA), on Robertson's kinetics and van der Pol with mu = 1000 (medians of N runs,
    3 by default, with a Python right-hand side; "work" is every call of f, SciPy's Radau and
    BDF leaving their difference-Jacobian calls out of nfev, so each run is given its
    analytic Jacobian, plus n per Jacobian), and the counts of the scaled van der Pol problem
    against those published for the reference Radau IIA code; then a compiled f and jac
    (Numba cfuncs) beside CyRK's nbsolve2_ivp LSODA, BDF and Radau on ROBER and a 100-state
    stiff method of lines (banded: run in band storage), and the time per state of a
    tridiagonal problem at n = 1000 and 10,000.
CyRK and Numba are optional peers: a case whose peer is missing is skipped with a note.
"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp as scipy_solve_ivp

import _Tavilon as tv
import tavilon
from band_jac import heat
from timing import add_memory_row, best_run, median_run, median_time, shares, side_by_side

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from compiled_rober import rober_cfuncs  # noqa: E402

LORENZ = dict(t_span=(0.0, 20.0), y0=[1.0, 1.0, 1.0], rtol=1e-6, atol=1e-8)
MOL_N = 50
MOL = dict(t_span=(0.0, 40.0), rtol=1e-6, atol=1e-8)


def lorenz_list(t, y):
    x0, x1, x2 = y[0], y[1], y[2]
    return [10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2]


def lorenz_array(t, y):
    x0, x1, x2 = y
    return np.array([10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2])


def lorenz_in_place(dy, t, y):
    dy[0] = 10.0 * (y[1] - y[0])
    dy[1] = y[0] * (28.0 - y[2]) - y[1]
    dy[2] = y[0] * y[1] - (8.0 / 3.0) * y[2]


def lorenz_vector(t, y):
    x0, x1, x2 = y[0], y[1], y[2]
    return tv.Vector([10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2])


def mol_start():
    x = np.linspace(0.0, 1.0, MOL_N)
    return np.exp(-100.0 * (x - 0.3) ** 2)


def compiled_peers():
    """The Numba cfuncs of the right-hand sides for tavilon and for CyRK, or a note why not."""
    try:
        import numba
        from numba import types
        from CyRK import cyjit, nbsolve2_ivp
    except ImportError as e:  # an optional peer
        return None, f"skipped: {e}"

    sig = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.voidptr)

    # The same bodies, compiled once per calling convention.
    def lorenz_body(t, y, dy):
        dy[0] = 10.0 * (y[1] - y[0])
        dy[1] = y[0] * (28.0 - y[2]) - y[1]
        dy[2] = y[0] * y[1] - (8.0 / 3.0) * y[2]

    def mol_body(t, y, dy):
        # Fisher-KPP: diffusion on a 50-point grid with zero-flux ends, logistic growth.
        n = 50
        k = 0.5
        for i in range(n):
            left = y[i - 1] if i > 0 else y[1]
            right = y[i + 1] if i < n - 1 else y[n - 2]
            dy[i] = k * (left - 2.0 * y[i] + right) + y[i] * (1.0 - y[i])

    lb = numba.njit(lorenz_body)
    mb = numba.njit(mol_body)

    @numba.cfunc(sig)
    def lorenz_tav(t, y, dy, n, user_data):
        lb(t, y, dy)

    @numba.cfunc(sig)
    def mol_tav(t, y, dy, n, user_data):
        mb(t, y, dy)

    @cyjit
    def lorenz_cyrk(dy, t, y, args):
        lb(t, y, dy)

    @cyjit
    def mol_cyrk(dy, t, y, args):
        mb(t, y, dy)

    return dict(lorenz=(lorenz_tav, lorenz_cyrk.address), mol=(mol_tav, mol_cyrk.address),
                nbsolve2_ivp=nbsolve2_ivp), ""


def bench_solve_ivp(rep, reps, quick):
    t_end = 2.0 if quick else LORENZ["t_span"][1]
    span = (0.0, t_end)
    y0 = LORENZ["y0"]
    tol = dict(rtol=LORENZ["rtol"], atol=LORENZ["atol"])

    # Python right-hand side returning a list. package_share: the part of the run outside
    # fun, timed inside the run; package_share_isolated: against fun timed in a loop of its
    # own (see timing.py).
    r = tavilon.solve_ivp(lorenz_list, span, y0, **tol)
    y_arg = np.array(y0)

    def f_alone():
        for _ in range(r.nfev):
            lorenz_list(0.5, y_arg)

    share, isolated, ours, sp = shares(lambda fun: tavilon.solve_ivp(fun, span, y0, **tol), (lorenz_list,),
                                       f_alone, lambda: scipy_solve_ivp(lorenz_array, span, y0, **tol), reps)
    rep.add("solve_ivp", f"lorenz t_end={t_end:g}, Python f", ours, sp, "scipy solve_ivp RK45",
            nfev=r.nfev, package_share=share, package_share_isolated=isolated)
    opts = tv.ode.RK45Options()
    opts.rtol, opts.atol = tol["rtol"], tol["atol"]
    Y0 = tv.Vector(y0)
    # Alternating batches, as for CyRK below: the two runs are close, so load must fall on both.
    ours_alt, core = side_by_side(median_time, lambda: tavilon.solve_ivp(lorenz_list, span, y0, **tol),
                                  lambda: tv.ode.rk45(lorenz_vector, *span, Y0, opts), max(reps, 9))
    rep.add("solve_ivp", f"lorenz t_end={t_end:g}, Python f", ours_alt, core, "_Tavilon rk45 Vector f")
    try:
        from CyRK import pysolve_ivp
    except ImportError as e:
        print(f"solve_ivp  CyRK pysolve_ivp skipped: {e}")
    else:
        y0a = np.array(y0)
        mine = lambda: tavilon.solve_ivp(lorenz_list, span, y0, **tol)  # noqa: E731
        o, cy = side_by_side(median_time, mine, lambda: pysolve_ivp(lorenz_array, span, y0a, **tol),
                             reps)
        rep.add("solve_ivp", f"lorenz t_end={t_end:g}, Python f", o, cy, "CyRK pysolve_ivp")
        o, cy = side_by_side(median_time, mine, lambda: pysolve_ivp(
            lorenz_in_place, span, y0a, pass_dy_as_arg=True, **tol), reps)
        rep.add("solve_ivp", f"lorenz t_end={t_end:g}, Python f", o, cy, "CyRK pysolve_ivp dy arg")

    # Compiled right-hand sides.
    peers, note = compiled_peers()
    if peers is None:
        print(f"solve_ivp  compiled cases {note}")
        return
    nbsolve2_ivp = peers["nbsolve2_ivp"]
    cases = [("lorenz", span, np.array(y0)), ("method of lines n=50", MOL["t_span"], mol_start())]
    for (name, span_c, y0_c), key in zip(cases, ("lorenz", "mol")):
        tav_f, cyrk_addr = peers[key]
        ours, cy = side_by_side(median_time,
                                lambda: tavilon.solve_ivp(tav_f, span_c, y0_c, **tol),
                                lambda: nbsolve2_ivp(cyrk_addr, span_c, y0_c, **tol), reps)
        ref = tavilon.solve_ivp(tav_f, span_c, y0_c, **tol)
        rep.add("solve_ivp", f"{name}, Numba cfunc", ours, cy, "CyRK nbsolve2_ivp",
                nfev=ref.nfev, points=len(ref.t))
        if key == "lorenz":
            sp = median_time(lambda: scipy_solve_ivp(lorenz_array, span_c, y0_c, **tol), reps)
            rep.add("solve_ivp", f"{name}, Numba cfunc", ours, sp, "scipy solve_ivp RK45 Python f")


MEMORY_PROBE = """
import sys
import numpy as np
import tavilon

points = int(sys.argv[1])
f = lambda t, y: [y[1], -y[0]]
tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 0.0], method="Euler", first_step=0.5)
before = peak()
r = tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 0.0], method="Euler", first_step=1.0 / (points - 1))
print(len(r.t), peak() - before)
"""


def bench_solve_ivp_memory(rep, points):
    """Peak resident growth of a solve_ivp solution, in a fresh process."""
    add_memory_row(rep, "solve_ivp", MEMORY_PROBE, points)


# The explicit methods beside their namesakes.
def orbit(t, y):
    r3 = (y[0] * y[0] + y[1] * y[1]) ** 1.5
    return [y[2], y[3], -y[0] / r3, -y[1] / r3]


E = 0.5
EXPLICIT = [
    ("lorenz", lorenz_list, (0.0, 20.0), [1.0, 1.0, 1.0]),
    ("orbit e=0.5", orbit, (0.0, 20.0), [1.0 - E, 0.0, 0.0, math.sqrt((1.0 + E) / (1.0 - E))]),
]
TOLERANCES = {"RK23": (1e-3, 1e-6), "DOP853": (1e-6, 1e-10)}


def explicit_methods() -> None:
    """RK23 and DOP853 with a Python fun beside SciPy's: best of 3 rounds each."""
    print(f"{'case':<14}{'method':<8}{'rtol':>8}{'tavilon ms':>12}{'SciPy ms':>10}{'ratio':>7}"
          f"{'nfev':>8}{'SciPy':>8}{'end err':>10}{'SciPy':>10}")
    for name, f, span, y0 in EXPLICIT:
        for method, tols in TOLERANCES.items():
            for rtol in tols:
                kw = dict(method=method, rtol=rtol, atol=rtol * 1e-3)
                ref = scipy_solve_ivp(f, span, y0, method="DOP853", rtol=1e-13, atol=1e-15).y[:, -1]
                ours_t, ours = best_run(lambda: tavilon.solve_ivp(f, span, y0, **kw), 3)
                theirs_t, theirs = best_run(lambda: scipy_solve_ivp(f, span, y0, **kw), 3)
                e_ours = np.abs(ours.y[:, -1] - ref).max()
                e_theirs = np.abs(theirs.y[:, -1] - ref).max()
                print(f"{name:<14}{method:<8}{rtol:>8.0e}{ours_t * 1e3:>12.2f}{theirs_t * 1e3:>10.2f}"
                      f"{theirs_t / ours_t:>7.1f}{ours.nfev:>8}{theirs.nfev:>8}{e_ours:>10.1e}{e_theirs:>10.1e}")


def explicit_methods_compiled() -> None:
    """RK23 and DOP853 with a Numba cfunc beside CyRK's nbsolve2_ivp: best of 20 runs each."""
    peers, note = compiled_peers()
    if peers is None:
        print(f"compiled cases {note}")
        return
    tav_f, cyrk_addr = peers["lorenz"]
    span, y0 = LORENZ["t_span"], np.array(LORENZ["y0"])
    print(f"{'lorenz, Numba cfunc':<22}{'method':<8}{'rtol':>8}{'tavilon us':>12}{'CyRK us':>10}{'ratio':>7}")
    for method, tols in TOLERANCES.items():
        for rtol in tols:
            kw = dict(rtol=rtol, atol=rtol * 1e-3)
            peers["nbsolve2_ivp"](cyrk_addr, span, y0, method=method, **kw)  # compile first
            ours_t, _ = best_run(lambda: tavilon.solve_ivp(tav_f, span, y0, method=method, **kw), 20)
            theirs_t, _ = best_run(lambda: peers["nbsolve2_ivp"](cyrk_addr, span, y0, method=method, **kw), 20)
            print(f"{'':<22}{method:<8}{rtol:>8.0e}{ours_t * 1e6:>12.0f}{theirs_t * 1e6:>10.0f}"
                  f"{theirs_t / ours_t:>7.1f}")


# The implicit methods on stiff problems.
def rober(t, y):
    y1, y2, y3 = y[0], y[1], y[2]
    return [-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 * y2, 3e7 * y2 * y2]


def rober_jac(t, y):
    y2, y3 = y[1], y[2]
    return [[-0.04, 1e4 * y3, 1e4 * y2], [0.04, -1e4 * y3 - 6e7 * y2, -1e4 * y2], [0.0, 6e7 * y2, 0.0]]


def rober_dy(dy, t, y):
    dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2]
    dy[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1]
    dy[2] = 3e7 * y[1] * y[1]


MU = 1000.0


def vdp(t, y):
    return [y[1], MU * (1.0 - y[0] * y[0]) * y[1] - y[0]]


def vdp_jac(t, y):
    return [[0.0, 1.0], [-2.0 * MU * y[0] * y[1] - 1.0, MU * (1.0 - y[0] * y[0])]]


def vdp_dy(dy, t, y):
    dy[0] = y[1]
    dy[1] = MU * (1.0 - y[0] * y[0]) * y[1] - y[0]


STIFF = {
    "ROBER t<=1e5 rtol 1e-8 atol 1e-10": (rober, rober_jac, rober_dy, (0.0, 1e5), [1.0, 0.0, 0.0],
                                          dict(rtol=1e-8, atol=1e-10)),
    "VDPOL mu=1000 t<=2000 rtol=atol=1e-6": (vdp, vdp_jac, vdp_dy, (0.0, 2000.0), [2.0, 0.0],
                                             dict(rtol=1e-6, atol=1e-6)),
}


def work(r, n):
    return r.nfev + n * r.njev


def stiff(reps):
    """Radau and BDF beside SciPy's and CyRK's implicit methods: medians of reps runs."""
    try:
        from CyRK import pysolve_ivp
    except ImportError:
        pysolve_ivp = None
    for name, (f, jac, f_dy, span, y0, tol) in STIFF.items():
        n = len(y0)
        print(f"\n{name}")
        print(f"  {'solver':34s} {'time':>10s} {'nfev':>7s} {'njev':>5s} {'nlu':>5s} {'work':>7s}  y(t_end)")
        rows = {}
        for method in ("Radau", "BDF"):
            t, r = median_run(lambda: tavilon.solve_ivp(f, span, y0, method=method, jac=jac, **tol), reps)
            rows[f"tavilon {method}"] = t
            print(f"  {'tavilon ' + method:34s} {t * 1e3:8.2f}ms {r.nfev:7d} {r.njev:5d} {r.nlu:5d} "
                  f"{work(r, n):7d}  {r.y[:, -1]}")
        for method in ("Radau", "BDF", "LSODA"):
            t, r = median_run(lambda: scipy_solve_ivp(f, span, y0, method=method, jac=jac, **tol), 1)
            rows[f"SciPy {method}"] = t
            print(f"  {'SciPy ' + method:34s} {t * 1e3:8.2f}ms {r.nfev:7d} {r.njev:5d} {r.nlu:5d} "
                  f"{work(r, n):7d}  {r.y[:, -1]}")
        if pysolve_ivp is not None:
            y0a = np.array(y0, dtype=np.float64)
            for method in ("Radau", "BDF", "LSODA"):
                t, r = median_run(lambda: pysolve_ivp(f_dy, span, y0a, method=method, pass_dy_as_arg=True,
                                                       **tol), reps)
                rows[f"CyRK pysolve_ivp {method}"] = t
                print(f"  {'CyRK pysolve_ivp ' + method:34s} {t * 1e3:8.2f}ms {'':7s} {'':5s} {'':5s} "
                      f"{'':7s}  {r.y[:, -1]}")
        else:
            print("  CyRK skipped: not installed")
        for method in ("Radau", "BDF"):
            mine = rows[f"tavilon {method}"]
            peers = [f"SciPy {method}", f"CyRK pysolve_ivp {method}", "CyRK pysolve_ivp LSODA"]
            ratios = ", ".join(f"{p} / tavilon = {rows[p] / mine:.1f}x" for p in peers if p in rows)
            print(f"  tavilon {method}: {ratios}")
    try:
        import numbalsoda  # noqa: F401
    except ImportError:
        print("\nnumbalsoda skipped: not installed (it builds from source with a Fortran compiler)")

    # The scaled van der Pol problem, as the reference Radau IIA code was measured on it.
    eps = 1e-6
    r = tavilon.solve_ivp(lambda t, y: [y[1], ((1 - y[0] ** 2) * y[1] - y[0]) / eps], (0.0, 2.0), [2.0, -0.66],
                          method="Radau", rtol=1e-4, atol=1e-4, first_step=1e-6,
                          jac=lambda t, y: [[0.0, 1.0], [(-2 * y[0] * y[1] - 1) / eps, (1 - y[0] ** 2) / eps]])
    print("\nVDPOL eps=1e-6, y0=(2,-0.66), t<=2, rtol=atol=1e-4, h0=1e-6, analytic Jacobian")
    print(f"  tavilon Radau: {r.nfev} f, {r.njev} J, {r.nlu} LU, {len(r.t) - 1} accepted steps")
    print("  published:     2248 f, 162 J, 253 LU, 280 steps (accepted and rejected)")


# Compiled right-hand sides and Jacobians beside CyRK's compiled LSODA (nbsolve2_ivp).
STIFF_MOL_N = 100


def stiff_compiled_peers():
    """Numba cfuncs (f and jac) of ROBER and a 100-state stiff method of lines for tavilon,
    and CyRK cyjit addresses of the same right-hand sides, or a note why not."""
    try:
        import numba
        from numba import types
        from CyRK import cyjit, nbsolve2_ivp
    except ImportError as e:  # an optional peer
        return None, f"skipped: {e}"
    sig = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.voidptr)

    def rober_body(t, y, dy):
        dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2]
        dy[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1]
        dy[2] = 3e7 * y[1] * y[1]

    def mol_body(t, y, dy):
        # u_t = u_xx + u (1 - u) on 100 interior points, u = 0 at both ends: stiff (the
        # diffusion's eigenvalues reach -4 (n + 1)^2 ~ -4e4), tridiagonal.
        n = 100
        k = (n + 1.0) * (n + 1.0)
        for i in range(n):
            left = y[i - 1] if i > 0 else 0.0
            right = y[i + 1] if i < n - 1 else 0.0
            dy[i] = k * (left - 2.0 * y[i] + right) + y[i] * (1.0 - y[i])

    rb = numba.njit(rober_body)
    mb = numba.njit(mol_body)

    rober_tav, rober_jac_tav = rober_cfuncs()

    @numba.cfunc(sig)
    def mol_tav(t, y, dy, n, user_data):
        mb(t, y, dy)

    @numba.cfunc(sig)
    def mol_jac_tav(t, y, J, n, user_data):
        k = (n + 1.0) * (n + 1.0)
        for i in range(n * n):
            J[i] = 0.0
        for i in range(n):
            J[i * n + i] = -2.0 * k + 1.0 - 2.0 * y[i]
            if i > 0:
                J[i * n + i - 1] = k
            if i < n - 1:
                J[i * n + i + 1] = k

    @cyjit
    def rober_cyrk(dy, t, y, args):
        rb(t, y, dy)

    @cyjit
    def mol_cyrk(dy, t, y, args):
        mb(t, y, dy)

    u0 = np.sin(np.pi * np.linspace(0.0, 1.0, STIFF_MOL_N + 2)[1:-1])
    return {
        "ROBER t<=1e5 rtol 1e-8 atol 1e-10": (rober_tav, rober_jac_tav, rober_cyrk.address, (0.0, 1e5),
                                              np.array([1.0, 0.0, 0.0]), dict(rtol=1e-8, atol=1e-10), {}),
        "MOL n=100 t<=1 rtol 1e-6 atol 1e-9": (mol_tav, mol_jac_tav, mol_cyrk.address, (0.0, 1.0), u0,
                                               dict(rtol=1e-6, atol=1e-9), dict(lband=1, uband=1)),
    }, nbsolve2_ivp


def stiff_compiled(reps):
    """Radau and BDF with a compiled f and jac beside CyRK's nbsolve2_ivp (LSODA, and its
    BDF and Radau): medians of 5 * reps runs, microseconds."""
    cases, nbsolve2_ivp = stiff_compiled_peers()
    if cases is None:
        print(f"\ncompiled stiff cases {nbsolve2_ivp}")
        return
    runs = 5 * reps
    for name, (f, jac, addr, span, y0, tol, band) in cases.items():
        print(f"\n{name}, Numba cfunc")
        print(f"  {'solver':40s} {'time':>10s} {'nfev':>7s} {'njev':>5s} {'nlu':>5s}")
        rows = {}
        # A banded problem is run in band storage, with its compiled jac and with differences.
        variants = [("Radau, compiled jac", "Radau", dict(jac=jac, **band)),
                    ("BDF, compiled jac", "BDF", dict(jac=jac, **band))]
        if band:
            variants += [("Radau, band differences", "Radau", band), ("BDF, band differences", "BDF", band)]
        for label, method, extra in variants:
            t, r = median_run(lambda: tavilon.solve_ivp(f, span, y0, method=method, **extra, **tol), runs)
            rows[f"tavilon {label}"] = t
            print(f"  {'tavilon ' + label:40s} {t * 1e6:8.0f}us {r.nfev:7d} {r.njev:5d} {r.nlu:5d}")
        for method in ("LSODA", "BDF", "Radau"):
            nbsolve2_ivp(addr, span, y0, method=method.upper() if method == "Radau" else method, **tol)
            t, r = median_run(lambda: nbsolve2_ivp(addr, span, y0, method=method.upper() if method == "Radau" else method,
                                                   **tol), runs)
            rows[f"CyRK nbsolve2_ivp {method}"] = t
            print(f"  {'CyRK nbsolve2_ivp ' + method:40s} {t * 1e6:8.0f}us {'':7s} {'':5s} {'':5s}")
        lsoda = rows["CyRK nbsolve2_ivp LSODA"]
        for label, _, _ in variants:
            print(f"  CyRK LSODA / tavilon {label} = {lsoda / rows['tavilon ' + label]:.1f}x")


def band_scaling(reps):
    """A tridiagonal heat equation (Python f on NumPy arrays) at n = 1000 and 10,000 with
    lband = uband = 1: held and factored in band storage, the time per state stays flat."""
    print("\nheat equation u_t = u_xx + 1, t <= 1e-3, rtol 1e-6, atol 1e-9, lband = uband = 1")
    print(f"  {'method':8s} {'n':>7s} {'time':>10s} {'us/state':>9s} {'nfev':>6s} {'njev':>5s}")
    for method in ("Radau", "BDF"):
        for n in (1000, 10000):
            f, _, u0 = heat(n)
            t, r = median_run(lambda: tavilon.solve_ivp(f, (0.0, 1e-3), u0, method=method, rtol=1e-6,
                                                        atol=1e-9, lband=1, uband=1), reps)
            print(f"  {method:8s} {n:7d} {t * 1e3:8.1f}ms {t * 1e6 / n:9.2f} {r.nfev:6d} {r.njev:5d}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tables", nargs="*", metavar="{explicit,stiff}",
                    help="the tables to print (default: both)")
    ap.add_argument("--reps", type=int, default=3, help="runs per median of the stiff table")
    args = ap.parse_args(argv)
    tables = args.tables or ["explicit", "stiff"]
    if set(tables) - {"explicit", "stiff"}:
        ap.error(f"unknown table in {tables}: choose from explicit, stiff")
    if "explicit" in tables:
        explicit_methods()
        explicit_methods_compiled()
    if "stiff" in tables:
        stiff(args.reps)
        stiff_compiled(args.reps)
        band_scaling(args.reps)


if __name__ == "__main__":
    main()
