"""tavilon.elementwise.find_root against SciPy's: the same bits, the same calls, the same
statuses, for Python and compiled functions."""

import numpy as np
import pytest

from tavilon import elementwise

scipy_elementwise = pytest.importorskip("scipy.optimize.elementwise")

FIELDS = ("x", "f_x", "nfev", "nit", "status", "success")


def assert_same(ours, theirs):
    for key in FIELDS:
        np.testing.assert_array_equal(ours[key], theirs[key], err_msg=key, strict=True)
    for key in ("bracket", "f_bracket"):
        for a, b in zip(ours[key], theirs[key]):
            np.testing.assert_array_equal(a, b, err_msg=key, strict=True)


def cubic(x, c):
    return x * x * x - c


def with_nan(x, c):
    return np.where(x > 1.5, np.nan, x - c)


CASES = {
    "many brackets": (cubic, (0.0, 2.0), (np.linspace(1, 2, 101),), {}),
    "2-D broadcast": (cubic, (np.zeros((3, 1)), np.array([1.5, 2.0, 3.0])), (np.array([[1.0], [2.0], [3.0]]),), {}),
    "scalar": (np.cos, (0.0, 3.0), (), {}),
    "root at an end": (cubic, (1.0, 2.0), (np.array([1.0, 8.0, 2.0]),), {}),
    "no sign change": (cubic, (2.0, 3.0), (np.array([1.0, 10.0]),), {}),
    "infinite end": (cubic, (np.array([-np.inf, 0.0]), 2.0), (2.0,), {}),
    "NaN inside": (with_nan, (0.0, 2.0), (np.array([0.3, 1.8]),), {}),
    "loose tolerances": (cubic, (0.0, 2.0), (np.linspace(1, 2, 7),), {"tolerances": {"xatol": 1e-3, "xrtol": 0.0}}),
    "f tolerance": (np.sinh, (-1.0, np.array([2.0, 5.0, 9.0])), (), {"tolerances": {"fatol": 1e-6, "frtol": 1e-3}}),
    "iteration limit": (cubic, (0.0, 2.0), (np.linspace(1, 2, 5),), {"maxiter": 3}),
    "no iterations": (cubic, (0.0, 2.0), (np.array([1.0, 8.0]),), {"maxiter": 0}),
    "zero tolerances": (np.sin, (-1.0, 0.5), (), {"tolerances": {"xatol": 0.0, "xrtol": 0.0, "fatol": 0.0}}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_same_bits_and_counts_as_scipy(case):
    f, init, args, kw = case
    assert_same(elementwise.find_root(f, init, args=args, **kw),
                scipy_elementwise.find_root(f, init, args=args, **kw))


def test_f_sees_only_the_active_elements_in_scipys_order():
    c = np.linspace(1, 2, 50)
    seen = {"ours": [], "theirs": []}

    def recording(who):
        def f(x, c):
            assert x.shape == c.shape
            seen[who].append((x.copy(), c.copy()))
            return x**3 - c
        return f

    elementwise.find_root(recording("ours"), (0.5, 2.0), args=(c,))
    scipy_elementwise.find_root(recording("theirs"), (0.5, 2.0), args=(c,))
    assert len(seen["ours"]) == len(seen["theirs"])
    for (x, a), (y, b) in zip(seen["ours"], seen["theirs"]):
        np.testing.assert_array_equal(x, y)
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("stop_after", [0, 2])
def test_callback_sees_each_iteration_and_can_stop(stop_after):
    c = np.linspace(1, 2, 9)
    states = {"ours": [], "theirs": []}

    def recording(who):
        def callback(res):
            states[who].append((res.x.copy(), res.status.copy(), res.nit.copy()))
            if len(states[who]) > stop_after:
                raise StopIteration
        return callback

    ours = elementwise.find_root(cubic, (0.0, 2.0), args=(c,), callback=recording("ours"))
    theirs = scipy_elementwise.find_root(cubic, (0.0, 2.0), args=(c,), callback=recording("theirs"))
    assert_same(ours, theirs)
    assert np.any(ours.status == -4) and set(np.unique(ours.status)) <= {0, -4}
    assert len(states["ours"]) == len(states["theirs"]) == stop_after + 1
    for a, b in zip(states["ours"], states["theirs"]):
        for u, v in zip(a, b):
            np.testing.assert_array_equal(u, v)


def test_compiled_f_gives_the_python_bits():
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.float64(types.float64, types.CPointer(types.float64), types.int64, types.voidptr))
    def compiled(x, p, nargs, data):
        return x * x * x - p[0]

    c = np.linspace(1, 2, 1000).reshape(10, 100)
    init = (np.zeros(100), 2.0)
    assert_same(elementwise.find_root(compiled, init, args=(c,)), elementwise.find_root(cubic, init, args=(c,)))
    # The same when a callback makes the elements advance together.
    steps = []
    assert_same(elementwise.find_root(compiled, init, args=(c,), callback=steps.append),
                elementwise.find_root(cubic, init, args=(c,)))
    assert len(steps) == int(np.max(elementwise.find_root(cubic, init, args=(c,)).nit)) + 1


def test_compiled_f_with_the_wrong_signature_is_refused():
    import ctypes

    wrong = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_void_p)(lambda x, d: x)
    with pytest.raises(ValueError, match="C signature"):
        elementwise.find_root(wrong, (0.0, 1.0))


@pytest.mark.parametrize(
    "kw, error, match",
    [
        ({"tolerances": {"xatol": -1.0}}, ValueError, "non-negative"),
        ({"tolerances": {"xatol": np.nan}}, ValueError, "non-negative"),
        ({"tolerances": {"atol": 1.0}}, ValueError, "unknown tolerance"),
        ({"maxiter": -1}, ValueError, "maxiter"),
        ({"maxiter": 2.5}, ValueError, "maxiter"),
        ({"callback": 3}, ValueError, "callback"),
        ({"init": (0.0, 1.0, 2.0)}, ValueError, "pair"),
        ({"init": (np.zeros(2), np.ones(3))}, ValueError, "broadcast"),
        ({"f": lambda x: x[:1]}, ValueError, "shape"),
        ({"f": lambda x: x - 0.3 if x.size == 4 else x[:1], "init": (np.array([0.3, 0, 0, 0]), 1.0)},
         ValueError, "shape"),
        ({"f": 3}, ValueError, "callable"),
        ({"init": (0j, 1.0)}, ValueError, "real"),
    ],
)
def test_bad_input(kw, error, match):
    f = kw.pop("f", lambda x: x - 0.3)
    init = kw.pop("init", (np.zeros(4), 1.0))
    with pytest.raises(error, match=match):
        elementwise.find_root(f, init, **kw)


def test_scalar_inputs_give_numpy_scalars():
    res = elementwise.find_root(lambda x: x - 0.25, (0.0, 1.0))
    assert res.x == 0.25 and res.success and np.ndim(res.x) == 0
    assert isinstance(res.bracket, tuple) and len(res.f_bracket) == 2
