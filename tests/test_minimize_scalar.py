"""tavilon.minimize_scalar against SciPy's: the same steps, so the same x, f, nit, nfev and
message, for brent, golden and bounded."""

import math
import warnings

import numpy as np
import pytest

import tavilon

so = pytest.importorskip("scipy.optimize")

FUNCTIONS = {
    "cubic with a double root": lambda x: (x - 2) * (x + 1) ** 2,
    "cos plus quadratic": lambda x: math.cos(x) + 0.1 * x * x,
    "kink": lambda x: abs(x - 0.3),
    "exp": lambda x: math.exp(x) - 3 * x,
    "quartic": lambda x: x**4 - 3 * x**3 + 2,
}

CALLS = [
    {},
    {"bracket": (0, 1)},
    {"bracket": (-3, 1)},
    {"bracket": (-1, 0.5, 2)},
    {"method": "golden"},
    {"method": "golden", "bracket": (1, 2)},
    {"bounds": (-1, 4)},
    {"bounds": (0, 1)},
    {"method": "bounded", "bounds": (-5, 5), "options": {"xatol": 1e-9}},
    {"tol": 1e-3},
    {"options": {"maxiter": 3}},
    {"method": "golden", "options": {"maxiter": 4}},
    {"bounds": (-1, 4), "options": {"maxiter": 5}},
]


def both(f, **kw):
    out = []
    for module in (so, tavilon):
        calls = []

        def recorded(x):
            calls.append(float(x))
            return f(x)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # SciPy's overflow in a failed bracket search
            try:
                out.append((module.minimize_scalar(recorded, **kw), calls))
            except ValueError as e:  # a given bracket that is none
                out.append((str(e), calls))
    return out


@pytest.mark.parametrize("kw", CALLS, ids=[str(c) for c in CALLS])
@pytest.mark.parametrize("f", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_same_steps_as_scipy(f, kw):
    (theirs, their_calls), (ours, our_calls) = both(f, **kw)
    assert our_calls == their_calls
    if isinstance(theirs, str):
        assert ours == theirs
        return
    assert list(ours) == list(theirs)
    for key in theirs:
        np.testing.assert_equal(ours[key], theirs[key], err_msg=key)
    assert our_calls == their_calls


def test_failed_bracket_search_reports_the_best_point():
    (theirs, _), (ours, _) = both(lambda x: -x, bracket=(0, 1))
    assert not ours.success and ours.nit == 0 and "valid bracket" in ours.message
    assert (ours.x, ours.fun, ours.nfev) == (theirs.x, theirs.fun, theirs.nfev)


def test_compiled_fun_gives_the_python_bits():
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.float64(types.float64, types.voidptr))
    def f(x, data):
        return (x - 0.7) * (x - 0.7) + 0.25

    for kw in ({}, {"method": "golden"}, {"bounds": (-2, 3)}):
        ours, python = tavilon.minimize_scalar(f, **kw), tavilon.minimize_scalar(lambda x: (x - 0.7) * (x - 0.7) + 0.25, **kw)
        assert (ours.x, ours.fun, ours.nfev) == (python.x, python.fun, python.nfev)


@pytest.mark.parametrize(
    "kw, match",
    [
        ({"bracket": (0, 1, 2)}, "do not fulfill"),
        ({"bracket": (0, 1, 2, 3)}, "length 2 or 3"),
        ({"method": "bounded"}, "mandatory"),
        ({"bounds": (1, 0)}, "lower bound exceeds"),
        ({"bounds": (0, np.inf)}, "finite scalars"),
        ({"bounds": (0, 1), "method": "brent"}, "incompatible"),
        ({"method": "fancy"}, "Unknown solver"),
        ({"options": {"xtol": -1.0}}, "tolerance should be >= 0"),
    ],
)
def test_bad_input_as_scipy(kw, match):
    for module in (so, tavilon):
        with pytest.raises(ValueError, match=match):
            module.minimize_scalar(lambda x: x * x, **kw)


def test_tol_for_bounded_warns_as_scipy():
    with pytest.warns(RuntimeWarning, match="does not support relative tolerance"):
        res = tavilon.minimize_scalar(lambda x: (x - 1) ** 2, bounds=(0, 3), tol=1e-3)
    assert res.success and abs(res.x - 1) < 1e-3
