"""tavilon.root_scalar against SciPy's: every method takes SciPy's steps, so the root, the
iterations, the calls and the flag are SciPy's."""

import math
import warnings

import numpy as np
import pytest

import tavilon

so = pytest.importorskip("scipy.optimize")

BRACKETING = ["bisect", "brentq", "brenth", "ridder", "toms748"]

# name: (f, f', f'', bracket, x0)
PROBLEMS = {
    "cubic": (lambda x: x**3 - 2 * x - 5, lambda x: 3 * x**2 - 2, lambda x: 6 * x, [2, 3], 2.5),
    "exp": (lambda x: math.exp(x) - 2, math.exp, math.exp, [-1, 3], 2.0),
    "cos": (lambda x: math.cos(x) - x, lambda x: -math.sin(x) - 1, lambda x: -math.cos(x), [0, 1], 1.0),
    "negative root": (lambda x: x * x - 13.7, lambda x: 2 * x, lambda x: 2.0, [-10, -1], -1.0),
    "multiple root": (lambda x: (x - 1.3) ** 5, lambda x: 5 * (x - 1.3) ** 4, lambda x: 20 * (x - 1.3) ** 3, [0, 4], 3.0),
    "steep": (lambda x: math.tanh(20 * (x - 0.3)), lambda x: 20 / math.cosh(20 * (x - 0.3)) ** 2,
              lambda x: -800 * math.tanh(20 * (x - 0.3)) / math.cosh(20 * (x - 0.3)) ** 2, [-1, 5], 0.35),
}


def solve_both(f, **kw):
    out = []
    for module in (so, tavilon):
        calls = []

        def recorded(x, *args):
            calls.append(float(x))
            return f(x, *args)

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = module.root_scalar(recorded, **kw)
        out.append((r, calls, [str(w.message) for w in caught]))
    return out


def assert_same(ours, theirs):
    assert ours.root == theirs.root
    for key in ("iterations", "function_calls", "converged", "flag", "method"):
        assert ours[key] == theirs[key], key


def method_kw(method, problem, extra):
    f, fp, fpp, bracket, x0 = problem
    kw = {"method": method.split(" ")[0], **extra}
    if method in BRACKETING:
        kw["bracket"] = bracket
    else:
        kw["x0"] = x0
    if method in ("newton", "halley"):
        kw["fprime"] = fp
    if method == "halley":
        kw["fprime2"] = fpp
    return f, kw


@pytest.mark.parametrize("extra", [{}, {"xtol": 1e-5, "rtol": 1e-6}, {"maxiter": 3}], ids=["defaults", "loose", "maxiter"])
@pytest.mark.parametrize("method", BRACKETING + ["newton", "newton without f'", "halley", "secant"])
@pytest.mark.parametrize("problem", PROBLEMS.values(), ids=PROBLEMS.keys())
def test_same_result_and_calls_as_scipy(problem, method, extra):
    if method not in BRACKETING and "rtol" in extra:
        extra = {"xtol": 1e-5, "rtol": 1e-3}
    f, kw = method_kw(method, problem, extra)
    (theirs, their_calls, their_warnings), (ours, our_calls, our_warnings) = solve_both(f, **kw)
    assert_same(ours, theirs)
    assert our_warnings == their_warnings
    if method != "newton without f'":
        assert our_calls == their_calls
    else:
        # SciPy's difference derivative calls f again at x; ours reuses that value, so each
        # iteration makes two calls where SciPy makes three (and both report two).
        assert len(our_calls) <= len(their_calls)
        assert set(our_calls) <= set(their_calls)


@pytest.mark.parametrize("k", [2, 3, 5])
def test_toms748_newton_steps_per_iteration(k):
    for f, bracket in [(lambda x: x**3 - 2, [0, 5]), (lambda x: math.tanh(9 * (x - 0.2)), [-1, 3])]:
        (theirs, their_calls, _), (ours, our_calls, _) = solve_both(f, method="toms748", bracket=bracket, options={"k": k})
        assert_same(ours, theirs)
        assert our_calls == their_calls


@pytest.mark.parametrize(
    "f, kw",
    [
        (lambda x: math.sqrt(x) - 1.5 if x >= 0 else math.nan, {"bracket": [-1.0, 5.0], "method": m})
        for m in BRACKETING
    ]
    + [
        (lambda x: x - 5.0, {"bracket": [0.0, 5.0], "method": "toms748"}),  # root at an end
        (lambda x: x * x + 1.0, {"x0": 0.0, "fprime": lambda x: 2 * x}),  # f' = 0: a warning
        (lambda x: 1.0, {"x0": 0.0, "x1": 1.0, "method": "secant"}),  # flat: a warning
        (lambda x: x - 2.0, {"bracket": [2.0, 5.0], "method": "brentq"}),  # root at an end
        (lambda x: x - 2.0, {"bracket": [0.0, 2.0], "method": "bisect"}),
        (lambda x, c: x**3 - c, {"x0": -1.0, "args": (2.0,), "method": "secant"}),
        (lambda x, c: x**3 - c, {"bracket": [0, 3], "args": 5.0}),
    ],
)
def test_failures_and_edges_as_scipy(f, kw):
    (theirs, their_calls, their_warnings), (ours, our_calls, our_warnings) = solve_both(f, **kw)
    if math.isnan(theirs.iterations):
        assert math.isnan(ours.iterations) and not ours.converged
        assert ours.root == theirs.root and ours.function_calls == theirs.function_calls
        assert "is NaN; solver cannot continue" in ours.flag
    elif theirs.root in kw.get("bracket", []):
        # A root at an end: SciPy's C solvers leave their iteration count unset there.
        assert (ours.root, ours.iterations, ours.function_calls, ours.converged) == (theirs.root, 0, theirs.function_calls, True)
    else:
        assert_same(ours, theirs)
    assert our_warnings == their_warnings
    assert our_calls == their_calls


@pytest.mark.parametrize("f_returns", ["f, f'", "f, f', f''"])
def test_f_returning_its_derivatives_counts_real_calls(f_returns):
    def f(x):
        return (x**3 - 2, 3 * x**2, 6 * x) if f_returns == "f, f', f''" else (x**3 - 2, 3 * x**2)

    kw = {"x0": 1.0, "fprime": True}
    if f_returns == "f, f', f''":
        kw.update(fprime2=True, method="halley")
    assert_same(tavilon.root_scalar(f, **kw), so.root_scalar(f, **kw))


@pytest.mark.parametrize(
    "kw, match",
    [
        ({"bracket": [1, 3]}, "different signs"),
        ({"bracket": [1, 3], "method": "toms748"}, "different signs"),
        ({"bracket": [-1, 3], "xtol": 0.0}, r"xtol too small \(0 <= 0\)"),
        ({"bracket": [-1, 3], "rtol": 1e-17}, "rtol too small"),
        ({"bracket": [3, -1], "method": "toms748"}, "not an interval"),
        ({"x0": 1.0, "xtol": -1.0}, "tol too small"),
        ({"x0": 1.0, "maxiter": 0}, "greater than 0"),
        ({"x0": 1.0, "x1": 1.0, "method": "secant"}, "must be different"),
        ({"x0": 1.0, "method": "halley", "fprime": lambda x: 2 * x}, "fprime2 must be specified"),
        ({"method": "brentq"}, "Bracket needed"),
        ({"method": "newton"}, "x0 must not be None"),
        ({}, "Unable to select a solver"),
        ({"x0": 1.0, "method": "fancy"}, "Unknown solver"),
    ],
)
def test_bad_input_as_scipy(kw, match):
    for module in (so, tavilon):
        with pytest.raises(ValueError, match=match):
            module.root_scalar(lambda x: x * x - 0.5, **kw)


def test_compiled_functions_give_the_python_bits():
    numba = pytest.importorskip("numba")
    from numba import types

    sig = types.float64(types.float64, types.voidptr)

    @numba.cfunc(sig)
    def f(x, data):
        return x * x * x - 2.0

    @numba.cfunc(sig)
    def fp(x, data):
        return 3.0 * x * x

    for kw in ({"bracket": [0, 3], "method": m} for m in BRACKETING):
        assert_same(tavilon.root_scalar(f, **kw), tavilon.root_scalar(lambda x: x * x * x - 2.0, **kw))
    assert_same(tavilon.root_scalar(f, x0=1.0, fprime=fp),
                so.root_scalar(lambda x: x * x * x - 2.0, x0=1.0, fprime=lambda x: 3.0 * x * x))


def test_f_must_return_a_number():
    with pytest.raises(TypeError, match="`f` must return a real number"):
        tavilon.root_scalar(lambda x: [x, x], bracket=[0, 1])
    with pytest.raises(ZeroDivisionError):
        tavilon.root_scalar(lambda x: 1 / 0, bracket=[0, 1])
    np.testing.assert_equal(tavilon.root_scalar(lambda x: np.float32(x - 0.5), bracket=[0, 1]).root, 0.5)
    # One element of any shape is a number, as SciPy reads it; complex values are refused.
    np.testing.assert_equal(tavilon.root_scalar(lambda x: np.array([[x - 0.5]]), bracket=[0, 1]).root, 0.5)
    with pytest.raises(TypeError, match=r"^`f` must return real numbers; it returned complex values \(complex\)$"):
        tavilon.root_scalar(lambda x: complex(x - 0.5), bracket=[0, 1])
