"""Banded Jacobians given packed: the heat equation u_t = u_xx + 1 (tridiagonal, stiff) with
lband = uband = 1, its Jacobian by colour-grouped differences, by a Python jac returning the
band packed (3, n) or (at n = 1000) the full (n, n) matrix, and by a compiled jac with the band's signature (Numba, when installed),
beside SciPy's LSODA with the same packed Jacobian. Medians of --reps runs; the peak memory of
one packed run at n = 20,000 in a fresh process.

    python bench/band_jac.py [--reps N]
"""
from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

import numpy as np

import tavilon
from timing import median_run

TOL = dict(rtol=1e-6, atol=1e-9)
SPAN = (0.0, 1e-3)


def heat(n):
    k = float((n + 1) ** 2)

    def f(t, u):
        d = -2.0 * u
        d[1:] += u[:-1]
        d[:-1] += u[1:]
        return k * d + 1.0

    band = np.empty((3, n))
    band[0], band[1], band[2] = k, -2.0 * k, k
    return f, band, np.sin(np.pi * np.linspace(0.0, 1.0, n + 2)[1:-1])


def compiled_band_jac():
    try:
        import numba
        from numba import types
    except ImportError:
        return None
    sig = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.int64, types.int64, types.voidptr)

    @numba.cfunc(sig)
    def jac(t, y, J, n, kl, ku, data):
        k = float((n + 1) * (n + 1))
        for j in range(n):
            J[j] = k
            J[n + j] = -2.0 * k
            J[2 * n + j] = k

    return jac


PEAK = """
import resource, sys
sys.path.insert(0, {here!r})
import tavilon
from band_jac import heat
f, band, u0 = heat(20000)
for m in ("BDF", "Radau"):
    tavilon.solve_ivp(f, (0.0, 1e-4), u0, method=m, rtol=1e-4, atol=1e-6, lband=1, uband=1,
                      jac={jac})
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args(argv)
    # First, while this process is small: a child started by fork reports the larger of
    # its own peak and the one it was forked with.
    for label, jac in (("differences", "None"), ("Python, packed", "lambda t, u: band")):
        out = subprocess.run([sys.executable, "-c", PEAK.format(here=str(Path(__file__).resolve().parent), jac=jac)],
                             capture_output=True, text=True, check=True)
        print(f"  peak memory, n = 20000, BDF then Radau, {label}: {int(out.stdout.split()[-1]) / 1024:.0f} MB")
    cjac = compiled_band_jac()
    print("heat equation, t <= 1e-3, rtol 1e-6, atol 1e-9, lband = uband = 1")
    print(f"  {'method':7s} {'jac':22s} {'n':>6s} {'time':>9s} {'nfev':>6s} {'njev':>5s} {'nlu':>5s}")
    for n in (1000, 10000):
        f, band, u0 = heat(n)
        runs = {"differences": None, "Python, packed": lambda t, u: band}
        if cjac is not None:
            runs["compiled, packed"] = cjac
        if n == 1000:
            # The full form, n x n values per call, for comparison (at n = 10,000: 800 MB).
            full = np.diag(band[1]) + np.diag(band[0, 1:], 1) + np.diag(band[2, :-1], -1)
            runs["Python, full (n, n)"] = lambda t, u: full
        for method in ("Radau", "BDF"):
            for label, jac in runs.items():
                t, r = median_run(lambda: tavilon.solve_ivp(f, SPAN, u0, method=method, lband=1, uband=1,
                                                            jac=jac, **TOL), args.reps)
                print(f"  {method:7s} {label:22s} {n:6d} {t * 1e3:7.1f}ms {r.nfev:6d} {r.njev:5d} {r.nlu:5d}")
        try:
            from scipy.integrate import solve_ivp as scipy_solve_ivp
        except ImportError:
            continue
        t, r = median_run(lambda: scipy_solve_ivp(f, SPAN, u0, method="LSODA", lband=1, uband=1,
                                                  jac=lambda t, u: band, **TOL), args.reps)
        print(f"  {'SciPy LSODA':30s} {n:6d} {t * 1e3:7.1f}ms {r.nfev:6d} {r.njev:5d} {r.nlu:5d}")


if __name__ == "__main__":
    main()
