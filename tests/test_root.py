"""tavilon.root ("hybr" and "lm") against SciPy's root on the Moré-Garbow-Hillstrom systems: the same iterates
(so the same x, bit for bit), the same status, and no more calls."""

import warnings

import numpy as np
import pytest

import tavilon
from mgh import PROBLEMS, Dual

so = pytest.importorskip("scipy.optimize")

# Square systems F(x) = 0 as written; the others as their gradient equations, as MINPACK's
# own tests take Wood and Watson.
SYSTEMS = [
    "Rosenbrock", "Freudenstein-Roth", "Powell badly scaled", "Helical valley", "Powell singular", "Wood",
    "Watson n=6", "Watson n=9", "Trigonometric n=10", "Brown almost-linear n=10", "Discrete boundary value n=10",
    "Discrete integral equation n=10", "Broyden tridiagonal n=10", "Broyden banded n=10", "Chebyquad n=8",
    "Variably dimensioned n=10", "Extended Rosenbrock n=10", "Extended Powell n=12", "Box 3D", "Gulf",
]


def system(problem):
    if problem.residuals(problem.x0).size == problem.n:
        def fun(x):
            return problem.residuals(np.asarray(x))

        def jac(x):
            return problem.residuals(Dual(np.asarray(x), np.eye(x.size))).d
    else:
        def fun(x):
            return problem.g(x)

        def jac(x):
            # The gradient's Jacobian by central differences of the exact gradient: smooth
            # enough for the comparison, which only needs both solvers to get the same one.
            h = 1e-6 * np.maximum(1.0, np.abs(x))
            return np.column_stack([(problem.g(x + h[j] * e) - problem.g(x - h[j] * e)) / (2 * h[j])
                                    for j, e in enumerate(np.eye(x.size))])
    return fun, jac


CASES = [p for p in PROBLEMS if p.name in SYSTEMS]


def solve_both(fun, x0, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # SciPy's slow-progress warnings
        return so.root(fun, x0, **kw), tavilon.root(fun, x0, **kw)


def _runs():
    for problem in CASES:
        square = problem.residuals(problem.x0).size == problem.n
        for method in ("hybr", "lm"):
            # lm runs on the Powell systems deep into the rounding regime (|F|^2 ~ 1e-40,
            # subnormal): there the last bits depend on the process's floating-point state
            # (SciPy's change after other libraries set flush-to-zero) and on the norms' forms.
            if method == "lm" and problem.name in ("Powell singular", "Extended Powell n=12"):
                continue
            for with_jac in (False, True):
                # The gradient systems' difference Jacobian is slow; hybr covers them.
                if method == "lm" and with_jac and not square:
                    continue
                yield pytest.param(problem, method, with_jac,
                                   id=f"{problem.name}-{method}-{'jac' if with_jac else 'differences'}")


@pytest.mark.parametrize("problem, method, with_jac", list(_runs()))
def test_takes_scipys_steps_in_no_more_calls(problem, method, with_jac):
    fun, jac = system(problem)
    kw = {"jac": jac} if with_jac else {}
    if method == "lm":
        # The same trajectories, cut short where the longest runs would take seconds.
        kw["options"] = {"maxiter": 200}
    theirs, ours = solve_both(fun, problem.x0, method=method, **kw)
    assert list(ours) == list(theirs)
    assert ours.status == theirs.status and ours.success == theirs.success
    np.testing.assert_array_equal(ours.x, theirs.x)
    np.testing.assert_array_equal(ours.fun, theirs.fun)
    assert ours.nfev <= theirs.nfev
    if with_jac:
        assert ours.njev == theirs.njev
    for key in ("fjac", "r", "qtf", "ipvt", "message"):
        if key in theirs:
            np.testing.assert_array_equal(ours[key], theirs[key], err_msg=key)
    if theirs.get("cov_x") is not None:
        np.testing.assert_allclose(ours.cov_x, theirs.cov_x, rtol=1e-6, atol=1e-12 * np.abs(theirs.cov_x).max())
    elif "cov_x" in theirs:
        assert ours.cov_x is None


def test_record_and_options_as_scipy():
    def f(x, a):
        return [x[0] + 0.5 * (x[0] - x[1]) ** 3 - a, 0.5 * (x[1] - x[0]) ** 3 + x[1]]

    for kw in ({"tol": 1e-4}, {"options": {"xtol": 1e-3, "factor": 0.5, "diag": [1.0, 3.0]}},
               {"options": {"maxfev": 5}}, {"options": {"eps": 1e-6}}, {"method": "lm", "tol": 1e-3},
               {"method": "lm", "options": {"ftol": 1e-2, "gtol": 1e-3, "maxiter": 7, "diag": [2.0, 1.0]}}):
        theirs, ours = solve_both(f, [0, 0], args=(1.0,), **kw)
        assert list(ours) == list(theirs)
        for key in ("x", "status", "message", "fun"):
            np.testing.assert_array_equal(ours[key], theirs[key], err_msg=str(kw))


def test_jac_true_calls_fun_once_per_point():
    calls = []

    def fun(x):
        calls.append(x.copy())
        return np.array([x[0] ** 2 - 2.0, x[1] - x[0]]), np.array([[2 * x[0], 0.0], [-1.0, 1.0]])

    res = tavilon.root(fun, [1.0, 0.0], jac=True)
    assert res.success and abs(res.x[0] - np.sqrt(2)) < 1e-12
    assert len(calls) == len({tuple(c) for c in calls}) == res.nfev


def test_compiled_system_gives_the_python_bits():
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.void(types.CPointer(types.float64), types.CPointer(types.float64), types.int64, types.voidptr))
    def rosenbrock(x, out, n, data):
        out[0] = 10.0 * (x[1] - x[0] * x[0])
        out[1] = 1.0 - x[0]

    ours = tavilon.root(rosenbrock, [-1.2, 1.0])
    python = tavilon.root(lambda x: [10.0 * (x[1] - x[0] * x[0]), 1.0 - x[0]], [-1.2, 1.0])
    np.testing.assert_array_equal(ours.x, python.x)
    assert ours.nfev == python.nfev and ours.success


@pytest.mark.parametrize(
    "kw, error, match",
    [
        ({"fun": lambda x: [x[0]]}, TypeError, r"shape \(2,\)"),
        ({"fun": lambda x: "no"}, TypeError, "`fun` must return"),
        ({"jac": lambda x: np.eye(3)}, TypeError, r"shape \(2, 2\)"),
        # Four numbers in a column are not a 2 x 2 Jacobian.
        ({"jac": lambda x: np.ones((4, 1))}, TypeError,
         r"`jac` must return an array of shape \(2, 2\); it returned one of shape \(4, 1\)"),
        ({"fun": lambda x: x + 0j}, TypeError, r"`fun` must return real numbers; it returned complex values"),
        ({"jac": lambda x: "no"}, TypeError,
         r"`jac` must return an array of real numbers of shape \(2, 2\); it returned str"),
        ({"method": "krylov"}, ValueError, "Unknown solver"),
        ({"options": {"factor": 0.0}}, ValueError, "factor"),
        ({"options": {"diag": [1.0, -1.0]}}, ValueError, "diag"),
        ({"fun": lambda x: 1 / 0}, ZeroDivisionError, "division"),
    ],
)
@pytest.mark.parametrize("method", ["hybr", "lm"])
def test_bad_input(kw, error, match, method):
    kw = dict(kw)
    fun = kw.pop("fun", lambda x: x - 1.0)
    kw.setdefault("method", method)
    with pytest.raises(error, match=match):
        tavilon.root(fun, [0.0, 0.0], **kw)


def test_warns_as_scipy_about_callback_and_unknown_options():
    with pytest.warns(RuntimeWarning, match="does not accept callback"):
        tavilon.root(lambda x: x - 1.0, [0.0], callback=print)
    with pytest.warns(RuntimeWarning, match="Unknown solver options: speed"):
        tavilon.root(lambda x: x - 1.0, [0.0], options={"speed": 2})
