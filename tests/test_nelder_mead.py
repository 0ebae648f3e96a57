"""minimize(method="Nelder-Mead") against SciPy's: the same simplex steps, so the same x, f,
iterations, calls and record."""

import warnings

import numpy as np
import pytest
from scipy.optimize import rosen

import tavilon
from mgh import PROBLEMS

so = pytest.importorskip("scipy.optimize")


def both(f, x0, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return so.minimize(f, x0, method="Nelder-Mead", **kw), tavilon.minimize(f, x0, method="Nelder-Mead", **kw)


def assert_same(ours, theirs):
    assert list(ours) == list(theirs)
    for key in ("x", "fun", "nit", "nfev", "status", "success", "message"):
        np.testing.assert_array_equal(ours[key], theirs[key], err_msg=key)
    for a, b in zip(ours.final_simplex, theirs.final_simplex):
        np.testing.assert_array_equal(a, b)


RUNS = {
    "rosenbrock n=2": (rosen, [-1.2, 1.0], {}),
    "rosenbrock n=4": (rosen, [-1.2, 1.0, -1.2, 1.0], {}),
    "adaptive n=4": (rosen, [-1.2, 1.0, -1.2, 1.0], {"options": {"adaptive": True}}),
    "tight": (rosen, [-1.2, 1.0], {"options": {"xatol": 1e-8, "fatol": 1e-8}}),
    "tol": (rosen, [-1.2, 1.0], {"tol": 1e-6}),
    "maxfev": (rosen, [-1.2, 1.0], {"options": {"maxfev": 50}}),
    "maxiter": (rosen, [-1.2, 1.0], {"options": {"maxiter": 30}}),
    "initial simplex": (rosen, [0.0, 0.0], {"options": {"initial_simplex": [[0, 0], [1, 0], [0, 1]]}}),
    "zero start": (rosen, [0.0, 0.0, 0.0], {}),
    "args": (lambda x, a: (x[0] - a) ** 2 + x[1] ** 2, [1.0, 1.0], {"args": (3.0,)}),
}
RUNS.update({p.name: (p.f, p.x0, {}) for p in PROBLEMS if p.name in (
    "Freudenstein-Roth", "Powell badly scaled", "Beale", "Helical valley", "Powell singular", "Wood", "Bard")})


@pytest.mark.parametrize("f, x0, kw", RUNS.values(), ids=RUNS.keys())
def test_same_steps_as_scipy(f, x0, kw):
    theirs, ours = both(f, x0, **kw)
    assert_same(ours, theirs)


def test_callback_and_return_all_as_scipy():
    seen = {"theirs": [], "ours": []}

    def recording(who):
        def callback(intermediate_result):
            seen[who].append((intermediate_result.x.copy(), intermediate_result.fun))
            if len(seen[who]) == 12:
                raise StopIteration
        return callback

    theirs = so.minimize(rosen, [-1.2, 1.0], method="Nelder-Mead", callback=recording("theirs"), options={"return_all": True})
    ours = tavilon.minimize(rosen, [-1.2, 1.0], method="Nelder-Mead", callback=recording("ours"), options={"return_all": True})
    assert_same(ours, theirs)
    assert ours.status == 99 and not ours.success
    np.testing.assert_array_equal(np.array(ours.allvecs), np.array(theirs.allvecs))
    for (x, f), (y, g) in zip(seen["ours"], seen["theirs"]):
        np.testing.assert_array_equal(x, y)
        assert f == g


def test_compiled_objective_gives_the_python_bits():
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.float64(types.CPointer(types.float64), types.int64, types.voidptr))
    def f(x, n, data):
        return 100.0 * (x[1] - x[0] * x[0]) ** 2 + (1.0 - x[0]) ** 2

    ours = tavilon.minimize(f, [-1.2, 1.0], method="Nelder-Mead")
    python = tavilon.minimize(lambda x: 100.0 * (x[1] - x[0] * x[0]) ** 2 + (1.0 - x[0]) ** 2, [-1.2, 1.0],
                              method="Nelder-Mead")
    assert_same(ours, python)


@pytest.mark.parametrize(
    "kw, error, match",
    [
        ({"options": {"initial_simplex": [[0, 0], [1, 0]]}}, ValueError, r"shape \(N\+1,N\)"),
        ({"options": {"initial_simplex": [[0], [1]]}}, ValueError, "not consistent"),
        ({"fun": lambda x: x}, ValueError, "must return a scalar"),
    ],
)
def test_bad_input_as_scipy(kw, error, match):
    fun = kw.pop("fun", rosen)
    for module in (so, tavilon):
        with pytest.raises(error, match=match):
            module.minimize(fun, [1.0, 2.0], method="Nelder-Mead", **kw)


@pytest.mark.parametrize(
    "fun, error, match",
    [
        (lambda x: [1.0, 2.0], ValueError, r"^`fun` must return a scalar; it returned list$"),
        (lambda x: "a", ValueError, r"^`fun` must return a scalar; it returned str$"),
        (lambda x: 1j * x[0], TypeError, r"^`fun` must return real numbers; it returned complex values"),
    ],
)
def test_bad_results_are_refused_naming_fun(fun, error, match):
    with pytest.raises(error, match=match):
        tavilon.minimize(fun, [1.0, 2.0], method="Nelder-Mead")


def test_a_result_of_one_element_is_the_value():
    plain = tavilon.minimize(rosen, [1.3, 0.7], method="Nelder-Mead")
    boxed = tavilon.minimize(lambda x: np.array([[rosen(x)]]), [1.3, 0.7], method="Nelder-Mead")
    assert boxed.x.tolist() == plain.x.tolist() and boxed.nfev == plain.nfev
