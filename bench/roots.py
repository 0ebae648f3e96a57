"""Root finding side by side with SciPy: run as `python bench/roots.py`.

- elementwise.find_root: the 100,000 roots of x^3 = c, c evenly in [1, 2], bracket [0, 2],
  against scipy.optimize.elementwise.find_root with the same vectorised Python f, and with a
  compiled f (a Numba cfunc, element by element) against the same SciPy run.
- root(method="hybr"): the Moré-Garbow-Hillstrom systems, calls of F and time, against
  scipy.optimize.root with the same Python function.
Each time is the best of a few runs (the machine may be shared).
"""
from __future__ import annotations

import sys
import warnings
from pathlib import Path

import numpy as np
from scipy import optimize as so
from scipy.optimize import elementwise as scipy_elementwise

import tavilon
from timing import best_run

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))


def find_root_case():
    c = np.linspace(1.0, 2.0, 100_000)

    def f(x, c):
        return x**3 - c

    t_scipy, theirs = best_run(lambda: scipy_elementwise.find_root(f, (0.0, 2.0), args=(c,)), 3)
    t_ours, ours = best_run(lambda: tavilon.elementwise.find_root(f, (0.0, 2.0), args=(c,)), 3)
    same = all(np.array_equal(ours[k], theirs[k]) for k in ("x", "f_x", "nit", "nfev", "status"))
    print(f"find_root, 100,000 roots, Python f: scipy {t_scipy * 1e3:8.1f} ms  tavilon {t_ours * 1e3:8.1f} ms"
          f"  {t_scipy / t_ours:5.1f}x  same bits: {same}")
    try:
        import numba
        from numba import types
    except ImportError:
        return
    sig = types.double(types.double, types.CPointer(types.double), types.int64, types.voidptr)

    @numba.cfunc(sig)
    def g(x, p, n, data):
        return x * x * x - p[0]

    tavilon.elementwise.find_root(g, (0.0, 2.0), args=(c[:10],))
    t_native, native = best_run(lambda: tavilon.elementwise.find_root(g, (0.0, 2.0), args=(c,)), 5)
    print(f"find_root, 100,000 roots, compiled f: tavilon {t_native * 1e3:8.1f} ms  {t_scipy / t_native:5.1f}x"
          f" SciPy's Python run  (max |x^3 - c| = {np.max(np.abs(native.x**3 - c)):.1e})")


def hybr_case():
    import mgh
    from test_root import CASES, system

    print(f"{'root(hybr), MGH system':34s} {'scipy nfev':>10s} {'ours':>6s} {'status':>7s} {'same x':>7s} {'speed':>6s}")
    for problem in CASES:
        fun, _ = system(problem)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            t_scipy, theirs = best_run(lambda: so.root(fun, problem.x0), 3)
            t_ours, ours = best_run(lambda: tavilon.root(fun, problem.x0), 3)
        print(f"{problem.name:34s} {theirs.nfev:10d} {ours.nfev:6d} {ours.status:7d} "
              f"{str(np.array_equal(ours.x, theirs.x)):>7s} {t_scipy / t_ours:5.1f}x")
    del mgh


if __name__ == "__main__":
    find_root_case()
    hybr_case()
