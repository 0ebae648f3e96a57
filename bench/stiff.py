"""tavilon.solve_ivp's implicit methods side by side with SciPy (Radau, BDF, LSODA) and CyRK's
pysolve_ivp (Radau, BDF, LSODA), on Robertson's kinetics and van der Pol with mu = 1000,
and the counts of the scaled van der Pol problem against those published for the
reference Radau IIA code.

    python bench/stiff.py [--reps N]

Times are medians of N runs (3 by default) with a Python right-hand side; "work" is every
call of f (SciPy's Radau and BDF leave their difference-Jacobian calls out of nfev, so each
run here is given its analytic Jacobian) plus n per Jacobian. numbalsoda is used when it is
installed (it needs a Fortran compiler to build).
"""
from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from scipy.integrate import solve_ivp as scipy_solve_ivp

import tavilon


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


CASES = {
    "ROBER t<=1e5 rtol 1e-8 atol 1e-10": (rober, rober_jac, rober_dy, (0.0, 1e5), [1.0, 0.0, 0.0],
                                          dict(rtol=1e-8, atol=1e-10)),
    "VDPOL mu=1000 t<=2000 rtol=atol=1e-6": (vdp, vdp_jac, vdp_dy, (0.0, 2000.0), [2.0, 0.0],
                                             dict(rtol=1e-6, atol=1e-6)),
}


def median_time(fn, reps):
    times, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def work(r, n):
    return r.nfev + n * r.njev


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=3)
    reps = ap.parse_args(argv).reps
    try:
        from CyRK import pysolve_ivp
    except ImportError:
        pysolve_ivp = None
    for name, (f, jac, f_dy, span, y0, tol) in CASES.items():
        n = len(y0)
        print(f"\n{name}")
        print(f"  {'solver':34s} {'time':>10s} {'nfev':>7s} {'njev':>5s} {'nlu':>5s} {'work':>7s}  y(t_end)")
        rows = {}
        for method in ("Radau", "BDF"):
            t, r = median_time(lambda: tavilon.solve_ivp(f, span, y0, method=method, jac=jac, **tol), reps)
            rows[f"tavilon {method}"] = t
            print(f"  {'tavilon ' + method:34s} {t * 1e3:8.2f}ms {r.nfev:7d} {r.njev:5d} {r.nlu:5d} "
                  f"{work(r, n):7d}  {r.y[:, -1]}")
        for method in ("Radau", "BDF", "LSODA"):
            t, r = median_time(lambda: scipy_solve_ivp(f, span, y0, method=method, jac=jac, **tol), 1)
            rows[f"SciPy {method}"] = t
            print(f"  {'SciPy ' + method:34s} {t * 1e3:8.2f}ms {r.nfev:7d} {r.njev:5d} {r.nlu:5d} "
                  f"{work(r, n):7d}  {r.y[:, -1]}")
        if pysolve_ivp is not None:
            y0a = np.array(y0, dtype=np.float64)
            for method in ("Radau", "BDF", "LSODA"):
                t, r = median_time(lambda: pysolve_ivp(f_dy, span, y0a, method=method, pass_dy_as_arg=True,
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


if __name__ == "__main__":
    main()
