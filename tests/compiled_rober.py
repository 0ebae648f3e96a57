"""Robertson's kinetics and its Jacobian as Numba cfuncs with the C signature tavilon.solve_ivp
takes for a compiled right-hand side or Jacobian,
``void f(double t, const double *y, double *out, int64 n, void *data)`` (the Jacobian row-major).

Each value is computed in the order of rober and rober_jac in stiff_problems.py, so that the
compiled and the Python functions give the same bits. bench/solve_ivp.py times the same pair.
Needs Numba: callers skip (tests) or note (bench) without it.
"""
from __future__ import annotations

import functools


@functools.cache
def rober_cfuncs():
    """(f, jac), compiled once per process."""
    import numba
    from numba import types

    sig = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.voidptr)

    @numba.cfunc(sig)
    def f(t, y, dydt, n, user_data):
        dydt[0] = -0.04 * y[0] + 1e4 * y[1] * y[2]
        dydt[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1]
        dydt[2] = 3e7 * y[1] * y[1]

    @numba.cfunc(sig)
    def jac(t, y, J, n, user_data):
        J[0] = -0.04
        J[1] = 1e4 * y[2]
        J[2] = 1e4 * y[1]
        J[3] = 0.04
        J[4] = -1e4 * y[2] - 6e7 * y[1]
        J[5] = -1e4 * y[1]
        J[6] = 0.0
        J[7] = 6e7 * y[1]
        J[8] = 0.0

    return f, jac
