"""Rosenbrock's function and gradient as Numba cfuncs with the C signatures tavilon.minimize
takes for a compiled objective, ``double f(const double *x, int64 n, void *data)``, and
gradient, ``void g(const double *x, double *out, int64 n, void *data)``.

Each sum runs in the order of py_rosen and py_rosen_grad in test_minimize.py, so that the
compiled and the Python functions give the same bits. bench/minimize.py times the same pair.
Needs Numba: callers skip (tests) or note (bench) without it.
"""
from __future__ import annotations

import functools


@functools.cache
def rosenbrock_cfuncs():
    """(f, g), compiled once per process."""
    import numba
    from numba import types

    sig_f = types.double(types.CPointer(types.double), types.int64, types.voidptr)
    sig_g = types.void(types.CPointer(types.double), types.CPointer(types.double), types.int64,
                       types.voidptr)

    @numba.cfunc(sig_f)
    def f(x, n, data):
        s = 0.0
        for i in range(n - 1):
            u, v = 1.0 - x[i], x[i + 1] - x[i] * x[i]
            s = s + (u * u + 100.0 * (v * v))
        return s

    @numba.cfunc(sig_g)
    def g(x, out, n, data):
        for i in range(n):
            out[i] = 0.0
        for i in range(n - 1):
            v = x[i + 1] - x[i] * x[i]
            out[i] = out[i] + (-2.0 * (1.0 - x[i]) - 4.0 * 100.0 * x[i] * v)
            out[i + 1] = out[i + 1] + 2.0 * 100.0 * v

    return f, g
