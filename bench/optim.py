"""tavilon.minimize against scipy.optimize.minimize, side by side (imported by bench.py).

Rosenbrock from the usual start (-1.2, 1, -1.2, 1, ...):
- n = 2, 10, 100 with Python callables (SciPy's own rosen and rosen_der, the same objects
  for both): tavilon "BFGS" against SciPy "BFGS". library_share is the part of Tavilon's time
  not spent inside the user's functions, which are timed where they run, inside the
  minimisation (less the cost of reading the clock).
  library_share_isolated charges the package more: there the functions are timed in a loop of
  their own on one point, warm in the caches, so a slowdown they suffer inside the run (at
  n = 100 the 80 KB inverse Hessian passes through the data cache every iteration) counts as
  the package's. See inside.py.
- n = 100 with a compiled objective and gradient (Numba cfuncs): tavilon "L-BFGS" against
  SciPy "L-BFGS-B" with the equivalent Python callables.
"""
from __future__ import annotations

import time

import numpy as np
from scipy.optimize import minimize, rosen, rosen_der

import tavilon
from inside import shares


def start(n):
    return np.tile([-1.2, 1.0], n // 2)


def compiled_rosenbrock():
    """Numba cfuncs with the objective and gradient signatures, or None without Numba."""
    try:
        import numba
        from numba import types
    except ImportError:
        return None
    sig_f = types.double(types.CPointer(types.double), types.int64, types.voidptr)
    sig_g = types.void(types.CPointer(types.double), types.CPointer(types.double), types.int64, types.voidptr)

    @numba.cfunc(sig_f)
    def f(x, n, data):
        s = 0.0
        for i in range(n - 1):
            u, v = 1.0 - x[i], x[i + 1] - x[i] * x[i]
            s += u * u + 100.0 * v * v
        return s

    @numba.cfunc(sig_g)
    def g(x, out, n, data):
        for i in range(n):
            out[i] = 0.0
        for i in range(n - 1):
            v = x[i + 1] - x[i] * x[i]
            out[i] += -2.0 * (1.0 - x[i]) - 400.0 * x[i] * v
            out[i + 1] += 200.0 * v

    return f, g


def bench_minimize(rep, median_time, reps):
    for n in (2, 10, 100):
        x0 = start(n)
        res = tavilon.minimize(rosen, x0, jac=rosen_der)  # nfev and njev are the true counts
        ref = minimize(rosen, x0, jac=rosen_der, method="BFGS")

        def alone():
            for _ in range(res.nfev):
                rosen(x0)
            for _ in range(res.njev):
                rosen_der(x0)

        share, isolated, t, p = shares(lambda fun, jac: tavilon.minimize(fun, x0, jac=jac), (rosen, rosen_der),
                                       alone, lambda: minimize(rosen, x0, jac=rosen_der, method="BFGS"), reps)
        rep.add("minimize", f"BFGS rosenbrock n={n} (Python)", t, p, "minimize BFGS",
                nfev=res.nfev, peer_nfev=int(ref.nfev), nit=res.nit, peer_nit=int(ref.nit),
                fun=res.fun, peer_fun=float(ref.fun), library_share=share,
                library_share_isolated=isolated)

    cf = compiled_rosenbrock()
    if cf is None:
        print("minimize: Numba is not installed; the compiled-objective case is skipped")
        return
    fc, gc = cf
    n = 100
    x0 = start(n)
    t0 = time.perf_counter()
    res = tavilon.minimize(fc, x0, jac=gc, method="L-BFGS")
    first = time.perf_counter() - t0
    ref = minimize(rosen, x0, jac=rosen_der, method="L-BFGS-B")
    t = median_time(lambda: tavilon.minimize(fc, x0, jac=gc, method="L-BFGS"), reps)
    p = median_time(lambda: minimize(rosen, x0, jac=rosen_der, method="L-BFGS-B"), reps)
    rep.add("minimize", f"L-BFGS rosenbrock n={n} (Numba cfunc)", t, p, "minimize L-BFGS-B (Python)",
            nfev=res.nfev, peer_nfev=int(ref.nfev), fun=res.fun, peer_fun=float(ref.fun),
            first_call_s=first)
