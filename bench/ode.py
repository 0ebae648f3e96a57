"""tavilon.solve_ivp side by side with SciPy, the core's rk45 and CyRK (when installed).

Called from bench.py (bench_solve_ivp); ratios are peer time / tavilon time, so above 1
means tavilon is faster. CyRK and Numba are optional peers: a case whose peer is missing is
skipped with a note.
"""
from __future__ import annotations

import subprocess
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp as scipy_solve_ivp

import _Tavilon as tv
import tavilon
from inside import shares, side_by_side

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


def bench_solve_ivp(rep, median_time, reps, quick):
    t_end = 2.0 if quick else LORENZ["t_span"][1]
    span = (0.0, t_end)
    y0 = LORENZ["y0"]
    tol = dict(rtol=LORENZ["rtol"], atol=LORENZ["atol"])

    # Python right-hand side returning a list. package_share: the part of the run outside
    # fun, timed inside the run; package_share_isolated: against fun timed in a loop of its
    # own (see inside.py).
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

def peak():  # VmHWM: this process's own peak
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024

points = int(sys.argv[1])
f = lambda t, y: [y[1], -y[0]]
tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 0.0], method="Euler", first_step=0.5)
before = peak()
r = tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 0.0], method="Euler", first_step=1.0 / (points - 1))
print(len(r.t), peak() - before)
"""


def bench_solve_ivp_memory(rep, points):
    """Peak resident growth of a solve_ivp solution, in a fresh process."""
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(points)], check=True,
                         capture_output=True, text=True).stdout.split()
    elapsed = time.perf_counter() - t0
    n, growth = int(out[0]), int(out[1])
    raw = n * (2 + 1) * 8  # the times and the two-component states, as doubles
    rep.add("memory", f"solve_ivp {n} points", elapsed, elapsed, "raw data",
            raw_mb=raw / 2**20, peak_growth_mb=growth / 2**20, ratio_to_raw=growth / raw)
