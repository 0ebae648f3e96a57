"""tavilon.solve_ivp with compiled right-hand sides: a Numba cfunc, a LowLevelCallable and a
ctypes function pointer give the bits of the same function written in Python, get their
parameters through user_data, and are refused before any call when their signature differs.
"""
import ctypes
import math
import os
import signal
import threading

import numpy as np
import pytest
import scipy

from tavilon import solve_ivp

numba = pytest.importorskip("numba")
from numba import types  # noqa: E402

RHS_SIG = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.voidptr)
RHS_CTYPES = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                              ctypes.POINTER(ctypes.c_double), ctypes.c_int64, ctypes.c_void_p)


def lorenz_py(t, y, p):
    return [p[0] * (y[1] - y[0]), y[0] * (p[1] - y[2]) - y[1], y[0] * y[1] - p[2] * y[2]]


@numba.cfunc(RHS_SIG)
def lorenz_nb(t, y, dydt, n, user_data):
    p = numba.carray(user_data, (3,), dtype=np.float64)
    dydt[0] = p[0] * (y[1] - y[0])
    dydt[1] = y[0] * (p[1] - y[2]) - y[1]
    dydt[2] = y[0] * y[1] - p[2] * y[2]


@RHS_CTYPES
def lorenz_ct(t, y, dydt, n, user_data):
    p = ctypes.cast(user_data, ctypes.POINTER(ctypes.c_double))
    dydt[0] = p[0] * (y[1] - y[0])
    dydt[1] = y[0] * (p[1] - y[2]) - y[1]
    dydt[2] = y[0] * y[1] - p[2] * y[2]


@numba.cfunc(RHS_SIG)
def nan_rhs(t, y, dydt, n, user_data):
    for i in range(n):
        dydt[i] = math.nan if t > 0 else 1.0


PARAMS = [(10.0, 28.0, 8.0 / 3.0), (10.0, 99.96, 8.0 / 3.0), (16.0, 45.92, 4.0)]
KW = dict(rtol=1e-6, atol=1e-8, dense_output=True)


@pytest.mark.parametrize("make", [
    lambda p: (lorenz_nb, (p,)),
    lambda p: (lorenz_ct, (p,)),
    lambda p: (lorenz_nb, (p.ctypes.data,)),
    lambda p: (scipy.LowLevelCallable(lorenz_nb.ctypes), (p,)),
    lambda p: (scipy.LowLevelCallable(lorenz_nb.ctypes, ctypes.c_void_p(p.ctypes.data)), ()),
], ids=["numba", "ctypes", "address", "LowLevelCallable", "LowLevelCallable-user_data"])
@pytest.mark.parametrize("params", PARAMS)
def test_compiled_gives_the_bits_of_python(make, params):
    p = np.array(params)
    ref = solve_ivp(lorenz_py, (0, 2), [1.0, 1.0, 1.0], args=(p,), **KW)
    fun, args = make(p)
    r = solve_ivp(fun, (0, 2), [1.0, 1.0, 1.0], args=args, **KW)
    assert np.array_equal(r.t, ref.t) and np.array_equal(r.y, ref.y)
    assert r.nfev == ref.nfev and r.status == 0
    t = np.linspace(0, 2, 33)
    assert np.array_equal(r.sol(t), ref.sol(t))


def test_one_compiled_function_serves_a_sweep_of_parameters():
    ends = [solve_ivp(lorenz_nb, (0, 1), [1.0, 1.0, 1.0], args=(np.array(p),)).y[:, -1]
            for p in PARAMS]
    refs = [solve_ivp(lorenz_py, (0, 1), [1.0, 1.0, 1.0], args=(np.array(p),)).y[:, -1]
            for p in PARAMS]
    assert np.array_equal(ends, refs)
    assert len({tuple(e) for e in ends}) == len(PARAMS)


@pytest.mark.parametrize("method", ["RK4", "Euler"])
def test_compiled_fixed_steps(method):
    p = np.array(PARAMS[0])
    ref = solve_ivp(lorenz_py, (0, 1), [1.0, 1.0, 1.0], args=(p,), method=method, first_step=0.01)
    r = solve_ivp(lorenz_nb, (0, 1), [1.0, 1.0, 1.0], args=(p,), method=method, first_step=0.01)
    assert np.array_equal(r.y, ref.y) and r.nfev == ref.nfev


def void5(t, y, dydt, n, user_data):
    pass


def double5(t, y, dydt, n, user_data):
    return 0.0


def void4(a, b, c, d):
    pass


calls = []


@ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                  ctypes.POINTER(ctypes.c_double), ctypes.c_int32, ctypes.c_void_p)
def int32_n(t, y, dydt, n, user_data):
    calls.append(t)


@pytest.mark.parametrize("fun", [
    lambda: numba.cfunc(types.void(types.double, types.CPointer(types.double),
                                   types.CPointer(types.double), types.int32, types.voidptr))(void5),
    lambda: numba.cfunc(types.float64(types.double, types.CPointer(types.double),
                                      types.CPointer(types.double), types.int64, types.voidptr))(double5),
    lambda: numba.cfunc(types.void(types.CPointer(types.double), types.double,
                                   types.CPointer(types.double), types.CPointer(types.double)))(void4),
    lambda: int32_n,
    lambda: scipy.LowLevelCallable(int32_n),
    lambda: scipy.LowLevelCallable(lorenz_nb.ctypes, signature="void (double, double *, int)"),
], ids=["int32-n", "returns-double", "other-order", "ctypes-int32", "llc-int32", "llc-declared"])
def test_wrong_signatures_are_refused_before_any_call(fun):
    calls.clear()
    with pytest.raises(ValueError, match=r"`fun` is a .* with the C signature"):
        solve_ivp(fun(), (0, 1), [1.0, 1.0, 1.0])
    assert calls == []


def test_ctypes_pointer_without_declared_types_is_refused():
    f = ctypes.cast(lorenz_nb.address, ctypes.CFUNCTYPE(None))
    f.argtypes = None
    with pytest.raises(ValueError, match="signature|argument types"):
        solve_ivp(f, (0, 1), [1.0, 1.0, 1.0])


@pytest.mark.parametrize("kw", [{}, dict(method="RK4", first_step=0.1), dict(method="Euler", first_step=0.1)])
def test_non_finite_compiled_result_ends_with_status_minus_one(kw):
    r = solve_ivp(nan_rhs, (0, 1), [1.0, 2.0], **kw)
    assert r.status == -1 and "not finite" in r.message
    assert np.isfinite(r.y).all()


def test_ctrl_c_stops_a_compiled_run_promptly():
    # Every attempt after the first call is rejected at min_step: the run would never end.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, args=(os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            solve_ivp(nan_rhs, (0, 1), [1.0], min_step=1e-3, max_steps=2**62)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


def test_compiled_runs_in_threads_give_the_serial_bits():
    # The lock is released during a compiled run, so a thread pool sweeps in parallel; each
    # run has its own buffers and parameters.
    from concurrent.futures import ThreadPoolExecutor

    grid = [np.array([10.0, rho, 8.0 / 3.0]) for rho in np.linspace(20.0, 40.0, 8)]

    def run(p):
        return solve_ivp(lorenz_nb, (0, 5), [1.0, 1.0, 1.0], args=(p,), rtol=1e-8, atol=1e-10).y

    serial = [run(p) for p in grid]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(run, grid))
    assert all(np.array_equal(a, b) for a, b in zip(serial, threaded))
