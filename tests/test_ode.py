import gc
import math

import numpy as np
import pytest
from numpy.testing import assert_allclose

import _Tavilon as tv

ode = tv.ode
V = tv.Vector


# ---------------------------------------------------------------------------
# Plain-float references: the same operations in the same order, so the library
# must match them bit for bit. Each returns (times, states, calls), calls being
# the (t, state) pairs f received, in order.
# ---------------------------------------------------------------------------


def _add(a, b):
    return [x + y for x, y in zip(a, b, strict=True)]


def _scale(a, s):
    return [x * s for x in a]


def _fixed_grid(f, t0, t_end, y0, dt, step):
    calls = []

    def g(t, y):
        calls.append((t, list(y)))
        return f(t, y)

    ts, ys = [t0], [list(y0)]
    t, y = t0, list(y0)
    stop = t_end - 1e-12
    while t < stop:
        h = t_end - t if (t_end - t) < dt else dt
        t_next = t + h
        y = step(g, t, y, h, t_next)
        t = t_next
        ts.append(t)
        ys.append(y)
    return ts, ys, calls


def ref_euler(f, t0, t_end, y0, dt):
    return _fixed_grid(f, t0, t_end, y0, dt, lambda g, t, y, h, tn: _add(y, _scale(g(t, y), h)))


def _rk4_step(g, t, y, h, t_next):
    k1 = _scale(g(t, y), h)
    k2 = _scale(g(t + h * 0.5, _add(y, _scale(k1, 0.5))), h)
    k3 = _scale(g(t + h * 0.5, _add(y, _scale(k2, 0.5))), h)
    k4 = _scale(g(t_next, _add(y, k3)), h)
    s = _add(_add(_add(k1, _scale(k2, 2.0)), _scale(k3, 2.0)), k4)
    return _add(y, _scale(s, 1.0 / 6.0))


def ref_rk4(f, t0, t_end, y0, dt):
    return _fixed_grid(f, t0, t_end, y0, dt, _rk4_step)


A = [
    [],
    [1 / 5],
    [3 / 40, 9 / 40],
    [44 / 45, -56 / 15, 32 / 9],
    [19372 / 6561, -25360 / 2187, 64448 / 6561, -212 / 729],
    [9017 / 3168, -355 / 33, 46732 / 5247, 49 / 176, -5103 / 18656],
]
B = [35 / 384, 0.0, 500 / 1113, 125 / 192, -2187 / 6784, 11 / 84]
E = [71 / 57600, 0.0, -71 / 16695, 71 / 1920, -17253 / 339200, 22 / 525, -1 / 40]


def _lincomb(start, terms):
    """start + k_1*c_1 + k_2*c_2 + ..., left to right, skipping the zero weights."""
    acc = start
    for k, c in terms:
        if c == 0.0:
            continue
        p = _scale(k, c)
        acc = p if acc is None else _add(acc, p)
    return acc


def ref_rk45(f, t0, t_end, y0, rtol=1e-6, atol=1e-8, dt_init=1e-3, dt_min=1e-12, dt_max=1.0,
             max_steps=1000000):
    calls = []

    def g(t, y):
        calls.append((t, list(y)))
        return f(t, y)

    dt = dt_init
    ts, ys = [t0], [list(y0)]
    t, y = t0, list(y0)
    stop = t_end - 1e-12
    if max_steps == 0 or not t0 < stop:
        return ts, ys, calls
    attempts = 0
    while True:
        h = t_end - t if (t_end - t) < dt else dt
        times = [t, t + h / 5, t + h * 3 / 10, t + h * 4 / 5, t + h * 8 / 9, t + h]
        k = []
        for i in range(6):
            k.append(_scale(g(times[i], _lincomb(y, zip(k, A[i]))), h))
        ynew = _lincomb(y, zip(k, B))
        k.append(_scale(g(t + h, ynew), h))
        err = _lincomb(None, zip(k, E))
        n = len(y)
        if n == 0:
            en = 0.0
        else:
            s = 0.0
            for i in range(n):
                sc = atol + rtol * max(abs(y[i]), abs(ynew[i]))
                s += (err[i] / sc) * (err[i] / sc)
            en = math.sqrt(s / n)
        if en <= 1.0:
            t = t + h
            y = ynew
            ts.append(t)
            ys.append(y)
        factor = 10.0 if en == 0.0 else 0.9 * en**-0.2
        if factor > 10.0:
            factor = 10.0
        if not factor >= 0.1:
            factor = 0.1
        hnew = h * factor
        if hnew < dt_min:
            hnew = dt_min
        if dt_max < hnew:
            hnew = dt_max
        dt = hnew
        attempts += 1
        if not (attempts < max_steps and t < stop):
            return ts, ys, calls


def options(**kw):
    o = ode.RK45Options()
    for name, value in kw.items():
        setattr(o, name, value)
    return o


def states(sol):
    return [[v[i] for i in range(len(v))] for v in sol.y]


# Right-hand sides written once for the library (Vector in, Vector out) and once for
# the references (list in, list out), with the same float operations.
PROBLEMS = {
    "decay": (lambda t, y: [-y[0]], [1.0]),
    "growth": (lambda t, y: [y[0]], [1.0]),
    "oscillator": (lambda t, y: [y[1], -y[0]], [1.0, 0.0]),
    "forced": (lambda t, y: [math.cos(3.0 * t) - 0.5 * y[0]], [0.25]),
    "lotka_volterra": (
        lambda t, y: [1.5 * y[0] - y[0] * y[1], y[0] * y[1] - 3.0 * y[1]],
        [10.0, 5.0],
    ),
    "stiff": (lambda t, y: [-1000.0 * (y[0] - math.sin(t))], [2.0]),
    "empty": (lambda t, y: [], []),
    "turns_nan": (lambda t, y: [math.nan] if t > 0.05 else [-y[0]], [1.0]),
}


def lib_rhs(name):
    fn = PROBLEMS[name][0]
    return lambda t, y: V(fn(t, [y[i] for i in range(len(y))]))


def y0_of(name):
    return PROBLEMS[name][1]


def bits(x):
    """Floats as their exact hex text, so NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(x, float):
        return x.hex()
    if isinstance(x, (list, tuple)):
        return [bits(v) for v in x]
    return x


def assert_same(sol, ref):
    ts, ys, _ = ref
    assert bits(sol.t) == bits(ts)
    assert bits(states(sol)) == bits(ys)


# ---------------------------------------------------------------------------
# Registration
# ---------------------------------------------------------------------------


def test_submodule_contents_in_order():
    assert ode.__doc__ == "ODE solvers"
    public = [k for k in vars(ode) if not k.startswith("__")]
    assert public == ["ODESolution", "RK45Options", "euler", "rk4", "rk45", "extract_component"]
    assert ode.ODESolution.__module__ == "_Tavilon.ode"
    assert ode.RK45Options.__module__ == "_Tavilon.ode"


@pytest.mark.parametrize(
    "fn, doc",
    [
        (ode.euler, "Euler method"),
        (ode.rk4, "Classic 4th-order Runge-Kutta"),
        (ode.rk45, "Dormand-Prince RK45 (adaptive step)"),
    ],
)
def test_docstrings(fn, doc):
    assert fn.__doc__.strip().splitlines()[-1] == doc


def test_extract_component_has_no_docstring_and_no_keywords():
    sig = ode.extract_component.__doc__.strip()
    assert sig.startswith("extract_component(arg0: _Tavilon.ode.ODESolution, arg1: ")
    assert "\n" not in sig
    sol = ode.euler(lib_rhs("oscillator"), 0.0, 1.0, V([1.0, 0.0]), 0.5)
    with pytest.raises(TypeError):
        ode.extract_component(sol=sol, i=0)


@pytest.mark.parametrize("method", [ode.euler, ode.rk4])
def test_fixed_step_keywords(method):
    sol = method(f=lib_rhs("decay"), t0=0.0, t_end=1.0, y0=V([1.0]), dt=0.25)
    assert sol.t == [0.0, 0.25, 0.5, 0.75, 1.0]
    with pytest.raises(TypeError):
        method(lib_rhs("decay"), 0.0, 1.0, V([1.0]))  # dt has no default


def test_rk45_keywords_and_default_options():
    f = lib_rhs("decay")
    by_keyword = ode.rk45(f=f, t0=0.0, t_end=1.0, y0=V([1.0]), opts=ode.RK45Options())
    by_default = ode.rk45(f, 0.0, 1.0, V([1.0]))
    assert by_default.t == by_keyword.t
    assert states(by_default) == states(by_keyword)
    assert "opts: _Tavilon.ode.RK45Options = " in ode.rk45.__doc__


def test_solution_has_no_constructor_and_read_only_members():
    with pytest.raises(TypeError):
        ode.ODESolution()
    sol = ode.euler(lib_rhs("decay"), 0.0, 1.0, V([1.0]), 0.5)
    with pytest.raises(AttributeError):
        sol.t = [0.0]
    with pytest.raises(AttributeError):
        sol.y = []


def test_time_arguments_accept_ints_and_float_like_objects():
    class Half:
        def __float__(self):
            return 0.5

    sol = ode.euler(lib_rhs("decay"), 0, 1, V([1.0]), Half())
    assert sol.t == [0.0, 0.5, 1.0]


# ---------------------------------------------------------------------------
# Worked numbers
# ---------------------------------------------------------------------------


def test_euler_tenth_steps_on_growth():
    sol = ode.euler(lib_rhs("growth"), 0.0, 1.0, V([1.0]), 0.1)
    assert len(sol.t) == 11
    assert sol.t[-1] == 0.9999999999999999
    assert sol.y[-1][0] == pytest.approx(1.1**10, rel=1e-14)


def test_rk4_tenth_steps_on_growth():
    sol = ode.rk4(lib_rhs("growth"), 0.0, 1.0, V([1.0]), 0.1)
    assert len(sol.t) == 11
    assert sol.t[-1] == 0.9999999999999999
    assert sol.y[-1][0] == pytest.approx(math.e, rel=1e-5)


@pytest.mark.parametrize("method", [ode.euler, ode.rk4])
def test_last_step_shrinks_onto_t_end(method):
    sol = method(lib_rhs("growth"), 0.0, 1.0, V([1.0]), 0.3)
    assert sol.t == [0.0, 0.3, 0.6, 0.8999999999999999, 1.0]
    assert sol.t[-1] - sol.t[-2] == 0.10000000000000009


@pytest.mark.parametrize("method, per_step", [(ode.euler, 1), (ode.rk4, 4)])
def test_dt_beyond_interval_gives_one_step(record, method, per_step):
    f = record(lambda t, y: V([1.0]))
    sol = method(f, 0.5, 0.75, V([0.0]), 10.0)
    assert sol.t == [0.5, 0.75]
    assert sol.y[1][0] == 0.25
    assert f.count == per_step


def test_rk45_decay_with_default_options(record):
    f = record(lib_rhs("decay"))
    sol = ode.rk45(f, 0.0, 1.0, V([1.0]))
    assert len(sol.t) == 8
    assert sol.t[:4] == [0.0, 0.001, 0.011, 0.111]
    assert sol.t[-1] == 1.0
    assert f.count == 49
    assert sol.y[-1][0] == pytest.approx(0.3678795, abs=5e-8)


def test_rk45_max_steps_stops_silently(record):
    f = record(lib_rhs("decay"))
    sol = ode.rk45(f, 0.0, 1.0, V([1.0]), options(max_steps=3))
    assert sol.t == [0.0, 0.001, 0.011, 0.111]
    assert f.count == 21


# ---------------------------------------------------------------------------
# Bit-for-bit agreement with the plain-float references, calls included
# ---------------------------------------------------------------------------

FIXED_CASES = [
    ("decay", 0.0, 1.0, 0.1),
    ("growth", 0.0, 1.0, 0.3),
    ("oscillator", 0.0, 6.5, 0.05),
    ("forced", -1.0, 2.0, 0.07),
    ("lotka_volterra", 0.0, 2.0, 0.01),
    ("empty", 0.0, 1.0, 0.25),
]


@pytest.mark.parametrize("method, ref", [(ode.euler, ref_euler), (ode.rk4, ref_rk4)])
@pytest.mark.parametrize("name, t0, t_end, dt", FIXED_CASES)
def test_fixed_step_matches_reference(record, method, ref, name, t0, t_end, dt):
    f = record(lib_rhs(name))
    sol = method(f, t0, t_end, V(y0_of(name)), dt)
    expected = ref(PROBLEMS[name][0], t0, t_end, y0_of(name), dt)
    assert_same(sol, expected)
    assert bits(f.calls) == bits(expected[2])


RK45_CASES = [
    ("decay", 0.0, 1.0, {}),
    ("oscillator", 0.0, 20.0, {}),
    ("oscillator", 0.0, 20.0, {"rtol": 1e-10, "atol": 1e-12}),
    ("forced", -1.0, 3.0, {"rtol": 1e-3, "atol": 1e-3, "dt_init": 0.5}),
    ("lotka_volterra", 0.0, 5.0, {"rtol": 1e-8}),
    ("stiff", 0.0, 0.5, {"dt_init": 0.1}),
    ("decay", 0.0, 2.0, {"dt_init": 5.0, "dt_max": 0.2}),
    ("decay", 0.0, 2.0, {"dt_min": 0.3, "dt_max": 0.2}),
    ("decay", 0.0, 1.0, {"dt_init": 0.0}),
    ("decay", 0.0, 1.0, {"dt_init": -0.01}),
    ("decay", 0.0, 0.1115, {"dt_min": 1e-3}),
    ("stiff", 0.0, 1.0, {"dt_min": 0.01, "max_steps": 40}),
    ("empty", 0.0, 3.0, {}),
    ("turns_nan", 0.0, 1.0, {"max_steps": 30}),
]


@pytest.mark.parametrize("name, t0, t_end, kw", RK45_CASES)
def test_rk45_matches_reference(record, name, t0, t_end, kw):
    f = record(lib_rhs(name))
    sol = ode.rk45(f, t0, t_end, V(y0_of(name)), options(**kw))
    expected = ref_rk45(PROBLEMS[name][0], t0, t_end, y0_of(name), **kw)
    assert_same(sol, expected)
    assert bits(f.calls) == bits(expected[2])


def test_reference_tableau_is_the_published_pair():
    # An independent check of the coefficients the references (and so the library) use.
    scipy_integrate = pytest.importorskip("scipy.integrate")
    rk = scipy_integrate.RK45
    for i in range(1, 6):
        assert A[i] == list(rk.A[i][:i])
    assert B == list(rk.B)
    assert E == [-x for x in rk.E]
    assert list(rk.C) == [0.0, 1 / 5, 3 / 10, 4 / 5, 8 / 9, 1.0]


# ---------------------------------------------------------------------------
# Calls of f: order, count and times
# ---------------------------------------------------------------------------


def test_euler_calls_once_per_step_at_t(record):
    f = record(lib_rhs("decay"))
    sol = ode.euler(f, 0.0, 1.0, V([1.0]), 0.25)
    assert [c[0] for c in f.calls] == sol.t[:-1]
    assert [c[1] for c in f.calls] == states(sol)[:-1]


def test_rk4_calls_four_times_per_step(record):
    f = record(lib_rhs("decay"))
    sol = ode.rk4(f, 0.0, 1.0, V([1.0]), 0.3)
    times = [c[0] for c in f.calls]
    assert f.count == 4 * (len(sol.t) - 1)
    for step, (t, t_next) in enumerate(zip(sol.t, sol.t[1:])):
        h = 0.3 if step < 3 else 1.0 - t
        assert times[4 * step : 4 * step + 4] == [t, t + h * 0.5, t + h * 0.5, t_next]
        assert f.calls[4 * step][1] == states(sol)[step]


def test_rk45_calls_seven_times_per_attempt(record):
    f = record(lib_rhs("decay"))
    ode.rk45(f, 0.0, 1.0, V([1.0]), options(max_steps=1))
    h = 0.001
    assert [c[0] for c in f.calls] == [0.0, h / 5, h * 3 / 10, h * 4 / 5, h * 8 / 9, h, h]


def test_rk45_first_attempt_uses_dt_init_unclamped(record):
    f = record(lib_rhs("decay"))
    ode.rk45(f, 0.0, 10.0, V([1.0]), options(dt_init=3.0, dt_max=0.5, max_steps=1))
    assert f.calls[5][0] == 3.0


def test_rk45_rejected_attempt_retries_from_same_time(record):
    f = record(lib_rhs("stiff"))
    sol = ode.rk45(f, 0.0, 1.0, V([2.0]), options(dt_init=0.1, max_steps=2))
    assert sol.t == [0.0]  # the first attempt was rejected and appended nothing
    assert f.count == 14
    first, second = f.calls[:7], f.calls[7:]
    assert second[0] == first[0]  # same time, same state
    h2 = second[5][0]  # t + h with t = 0
    assert 0.1 * 0.1 <= h2 <= 0.9 * 0.1


def test_rk45_dt_init_zero_repeats_first_point():
    sol = ode.rk45(lib_rhs("decay"), 0.0, 1.0, V([1.0]), options(dt_init=0.0, max_steps=2))
    assert sol.t == [0.0, 0.0, 1e-12]
    assert states(sol)[:2] == [[1.0], [1.0]]


def test_rk45_last_step_may_be_shorter_than_dt_min():
    sol = ode.rk45(lib_rhs("decay"), 0.0, 0.1115, V([1.0]), options(dt_min=1e-3))
    assert sol.t[-2:] == [0.111, 0.1115]


@pytest.mark.parametrize(
    "call",
    [
        lambda f: ode.euler(f, 1.0, 1.0, V([1.0]), 0.1),
        lambda f: ode.euler(f, 1.0 - 1e-13, 1.0, V([1.0]), 0.1),
        lambda f: ode.rk4(f, 2.0, 1.0, V([1.0]), 0.1),
        lambda f: ode.rk45(f, 1.0 - 1e-13, 1.0, V([1.0])),
        lambda f: ode.rk45(f, 2.0, 1.0, V([1.0])),
        lambda f: ode.rk45(f, 0.0, 1.0, V([1.0]), options(max_steps=0)),
    ],
)
def test_no_step_returns_initial_point_without_calling_f(record, call):
    f = record(lib_rhs("decay"))
    sol = call(f)
    assert len(sol.t) == 1
    assert states(sol) == [[1.0]]
    assert f.count == 0


def test_f_gets_a_copy_of_the_state():
    def meddling(t, y):
        out = V([-y[0]])
        y[0] = 1e6
        return out

    for method in (ode.euler, ode.rk4):
        got = method(meddling, 0.0, 1.0, V([1.0]), 0.1)
        clean = method(lib_rhs("decay"), 0.0, 1.0, V([1.0]), 0.1)
        assert states(got) == states(clean)
    got = ode.rk45(meddling, 0.0, 1.0, V([1.0]))
    assert states(got) == states(ode.rk45(lib_rhs("decay"), 0.0, 1.0, V([1.0])))


def test_y0_is_not_changed():
    y0 = V([1.0, 0.0])
    for method in (ode.euler, ode.rk4):
        method(lib_rhs("oscillator"), 0.0, 1.0, y0, 0.1)
    ode.rk45(lib_rhs("oscillator"), 0.0, 1.0, y0)
    assert [y0[0], y0[1]] == [1.0, 0.0]


# ---------------------------------------------------------------------------
# Accuracy
# ---------------------------------------------------------------------------


def _global_error(method, dt):
    sol = method(lib_rhs("decay"), 0.0, 1.0, V([1.0]), dt)
    return abs(sol.y[-1][0] - math.exp(-1.0))


@pytest.mark.parametrize("method, order", [(ode.euler, 1), (ode.rk4, 4)])
def test_fixed_step_order(method, order):
    ratio = _global_error(method, 0.1) / _global_error(method, 0.05)
    assert ratio == pytest.approx(2.0**order, rel=0.1)


def test_rk45_tracks_harmonic_oscillator():
    sol = ode.rk45(lib_rhs("oscillator"), 0.0, 20.0, V([1.0, 0.0]))
    t = sol.t_array()
    assert t[-1] == 20.0
    assert_allclose(sol.y_array(), np.column_stack([np.cos(t), -np.sin(t)]), atol=1e-5)


def test_rk45_tighter_tolerance_is_more_accurate():
    def worst(**kw):
        sol = ode.rk45(lib_rhs("oscillator"), 0.0, 20.0, V([1.0, 0.0]), options(**kw))
        t = sol.t_array()
        return np.max(np.abs(sol.y_array()[:, 0] - np.cos(t)))

    assert worst(rtol=1e-10, atol=1e-12) < 1e-8 < worst()


# ---------------------------------------------------------------------------
# The solution record: lists, views and copies
# ---------------------------------------------------------------------------


@pytest.fixture
def sol():
    return ode.rk4(lib_rhs("oscillator"), 0.0, 1.0, V([1.0, 0.0]), 0.25)


def test_t_is_a_new_list(sol):
    t = sol.t
    assert isinstance(t, list) and all(isinstance(x, float) for x in t)
    t[0] = 99.0
    assert sol.t[0] == 0.0
    assert sol.t is not sol.t


def test_y_elements_are_views_that_write_through(sol):
    ys = sol.y
    assert isinstance(ys, list) and all(isinstance(v, V) for v in ys)
    assert sol.y is not ys
    ys[0][0] = 5.0
    assert sol.y[0][0] == 5.0
    assert sol.y_array()[0, 0] == 5.0
    assert ode.extract_component(sol, 0)[0] == 5.0


def test_y_view_keeps_solution_alive():
    s = ode.rk4(lib_rhs("oscillator"), 0.0, 1.0, V([1.0, 0.0]), 0.25)
    expected = states(s)[-1]
    last = s.y[-1]
    del s
    gc.collect()
    assert [last[0], last[1]] == expected
    last[1] = 3.0
    assert last[1] == 3.0


def test_arrays_are_owned_copies(sol):
    t, y = sol.t_array(), sol.y_array()
    assert t.dtype == np.float64 and y.dtype == np.float64
    assert t.shape == (len(sol.t),)
    assert y.shape == (len(sol.t), 2)
    assert y.flags.c_contiguous and y.flags.owndata and t.flags.owndata
    assert y.flags.writeable and t.flags.writeable
    assert list(t) == sol.t
    assert y.tolist() == states(sol)
    t[0] = 7.0
    y[0, 0] = 7.0
    assert sol.t[0] == 0.0 and sol.y[0][0] == 1.0
    assert sol.t_array() is not t


def test_arrays_of_an_empty_state():
    s = ode.euler(lib_rhs("empty"), 0.0, 1.0, V([]), 0.5)
    assert s.y_array().shape == (3, 0)
    assert s.t_array().tolist() == [0.0, 0.5, 1.0]


def test_extract_component(sol):
    assert ode.extract_component(sol, 0) == [y[0] for y in states(sol)]
    assert ode.extract_component(sol, 1) == [y[1] for y in states(sol)]
    with pytest.raises(IndexError, match="^component index out of range$"):
        ode.extract_component(sol, 2)
    for bad in (-1, 0.0, None):
        with pytest.raises(TypeError):
            ode.extract_component(sol, bad)


# ---------------------------------------------------------------------------
# RK45Options
# ---------------------------------------------------------------------------


def test_options_defaults():
    o = ode.RK45Options()
    assert (o.rtol, o.atol, o.dt_init, o.dt_min, o.dt_max, o.max_steps) == (
        1e-6,
        1e-8,
        0.001,
        1e-12,
        1.0,
        1000000,
    )
    assert isinstance(o.max_steps, int)
    with pytest.raises(TypeError):
        ode.RK45Options(1e-3)


def test_options_are_read_write():
    o = options(rtol=1e-3, atol=2, dt_init=0.5, dt_min=1e-4, dt_max=3, max_steps=7)
    assert (o.rtol, o.atol, o.dt_init, o.dt_min, o.dt_max, o.max_steps) == (
        1e-3,
        2.0,
        0.5,
        1e-4,
        3.0,
        7,
    )
    assert isinstance(o.atol, float)


@pytest.mark.parametrize("value", [2.0, -1, "3"])
def test_max_steps_takes_non_negative_ints_only(value):
    o = ode.RK45Options()
    with pytest.raises(TypeError):
        o.max_steps = value
    assert o.max_steps == 1000000


def test_rk45_leaves_callers_options_alone():
    o = options(dt_init=0.01)
    ode.rk45(lib_rhs("decay"), 0.0, 1.0, V([1.0]), o)
    assert (o.dt_init, o.max_steps) == (0.01, 1000000)


# ---------------------------------------------------------------------------
# Bad input and failures
# ---------------------------------------------------------------------------


BAD_STEPS = [(t0, t_end, dt, "^dt must be positive$") for t0, t_end, dt in [
    (0.0, 1.0, 0.0), (0.0, 1.0, -0.1), (2.0, 1.0, 0.0), (0.0, math.inf, -1.0), (1e20, 2e20, 0.0)]]
BAD_STEPS += [(t0, math.inf, 0.1, r"^t_end must not be \+inf: the integration would never end$")
              for t0 in (0.0, math.inf, -math.inf)]
BAD_STEPS += [(1e20, 2e20, 1.0, r"dt is too small to advance t")]


@pytest.mark.parametrize("method", [ode.euler, ode.rk4])
@pytest.mark.parametrize("t0, t_end, dt, message", BAD_STEPS)
def test_bad_step_or_interval_is_rejected_before_f_is_called(record, method, t0, t_end, dt,
                                                             message):
    f = record(lib_rhs("decay"))
    with pytest.raises(ValueError, match=message):
        method(f, t0, t_end, V([1.0]), dt)
    assert f.count == 0


@pytest.mark.parametrize("method, per_step", [(ode.euler, 1), (ode.rk4, 4)])
def test_nan_dt_takes_one_step(record, method, per_step):
    f = record(lib_rhs("decay"))
    sol = method(f, 0.0, 1.0, V([1.0]), math.nan)
    assert len(sol.t) == 2 and math.isnan(sol.t[1])
    assert f.count == per_step


def test_rk45_infinite_t_end_is_bounded_by_max_steps():
    sol = ode.rk45(lib_rhs("decay"), 0.0, math.inf, V([1.0]), options(max_steps=5))
    assert len(sol.t) == 6


def test_stall_reached_after_some_steps_is_rejected(record):
    # 2**53 + 1 rounds back to 2**53: two steps advance, the third would not.
    f = record(lib_rhs("decay"))
    with pytest.raises(ValueError, match=r"dt is too small to advance t"):
        ode.euler(f, 2.0**53 - 2, 2.0**54, V([1.0]), 1.0)
    assert [c[0] for c in f.calls] == [2.0**53 - 2, 2.0**53 - 1]


def test_rk45_empty_state_reaches_t_end(record):
    f = record(lib_rhs("empty"))
    sol = ode.rk45(f, 0.0, 1.0, V([]))
    assert sol.t == [0.0, 0.001, 0.011, 0.111, 1.0]
    assert states(sol) == [[]] * 5
    assert f.count == 28


@pytest.mark.parametrize("method", [ode.euler, ode.rk4])
def test_fixed_step_empty_state(method):
    sol = method(lib_rhs("empty"), 0.0, 1.0, V([]), 0.25)
    assert sol.t == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert states(sol) == [[]] * 5


def _wrong_size(t, y):
    return V([1.0, 2.0, 3.0])


ALL_METHODS = [
    lambda f, y0: ode.euler(f, 0.0, 1.0, y0, 0.1),
    lambda f, y0: ode.rk4(f, 0.0, 1.0, y0, 0.1),
    lambda f, y0: ode.rk45(f, 0.0, 1.0, y0),
]


@pytest.mark.parametrize("run", ALL_METHODS)
def test_wrongly_sized_result(record, run):
    f = record(_wrong_size)
    with pytest.raises(ValueError, match="^vector size mismatch: 2 vs 3$"):
        run(f, V([1.0, 0.0]))
    assert f.count == 1


@pytest.mark.parametrize("run", ALL_METHODS)
def test_exception_from_f_propagates_unchanged(run):
    err = KeyError("boom")
    calls = []

    def f(t, y):
        calls.append(t)
        if len(calls) == 3:
            raise err
        return -y

    with pytest.raises(KeyError) as info:
        run(f, V([1.0]))
    assert info.value is err
    assert len(calls) == 3


@pytest.mark.parametrize("run", ALL_METHODS)
@pytest.mark.parametrize("result", [[1.0], 1.0, "x", np.array([1.0])])
def test_result_that_is_not_a_vector(run, result):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        run(lambda t, y: result, V([1.0]))


@pytest.mark.parametrize("run", ALL_METHODS)
def test_result_none_fails_like_any_other_non_vector(record, run):
    f = record(lambda t, y: None)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'NoneType'>"):
        run(f, V([1.0]))
    assert f.count == 1


@pytest.mark.parametrize("run", ALL_METHODS)
def test_f_none_fails_at_first_evaluation(run):
    with pytest.raises(RuntimeError):
        run(None, V([1.0]))


@pytest.mark.parametrize(
    "call",
    [
        lambda: ode.euler(None, 1.0, 1.0, V([1.0]), 0.1),
        lambda: ode.rk4(None, 2.0, 1.0, V([1.0]), 0.1),
        lambda: ode.rk45(None, 0.0, 1.0, V([1.0]), options(max_steps=0)),
    ],
)
def test_f_none_without_a_step_is_fine(call):
    assert len(call().t) == 1


@pytest.mark.parametrize("y0", [None, [1.0], np.array([1.0]), 1.0])
@pytest.mark.parametrize("run", ALL_METHODS)
def test_y0_must_be_a_vector(run, y0):
    with pytest.raises(TypeError):
        run(lib_rhs("decay"), y0)


@pytest.mark.parametrize("opts", [None, {}, ode.RK45Options])
def test_opts_must_be_options(opts):
    with pytest.raises(TypeError):
        ode.rk45(lib_rhs("decay"), 0.0, 1.0, V([1.0]), opts)


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_rk45_non_finite_f_rejects_every_step(record, value):
    f = record(lambda t, y: V([value]))
    sol = ode.rk45(f, 0.0, 1.0, V([1.0]), options(max_steps=20))
    assert sol.t == [0.0]
    assert f.count == 7 * 20
    # Each rejection shrinks the step tenfold until dt_min holds it.
    sixth = [f.calls[7 * a + 5][0] for a in range(20)]
    assert sixth[:3] == [0.001, 0.001 * 0.1, 0.001 * 0.1 * 0.1]
    assert sixth[-1] == 1e-12


def test_rk45_keeps_points_accepted_before_f_turns_nan():
    sol = ode.rk45(lib_rhs("turns_nan"), 0.0, 1.0, V([1.0]), options(max_steps=30))
    assert sol.t[:3] == [0.0, 0.001, 0.011]
    assert 3 < len(sol.t) < 31
    assert all(t <= 0.05 for t in sol.t)
    assert all(math.isfinite(y[0]) for y in states(sol))


class _SubVector(V):
    pass


def _lorenz_values(y):
    x0, x1, x2 = y[0], y[1], y[2]
    return [10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2]


def _returns_its_argument(t, y):
    d = _lorenz_values(y)
    for i in range(3):
        y[i] = d[i]
    return y


def _reinitialises_its_argument(t, y):
    y.__init__([9.0, 9.0, 9.0])  # ignored: the argument is a built Vector
    return V(_lorenz_values(y))


_previous = []


def _mutates_its_last_result(t, y):
    # The result of the previous call is changed after it was read: the solver kept a copy.
    if _previous:
        _previous[0][0] = math.nan
    r = V(_lorenz_values(y))
    _previous[:] = [r]
    return r


@pytest.mark.parametrize("run", ALL_METHODS)
@pytest.mark.parametrize(
    "f",
    [
        lambda t, y: _SubVector(_lorenz_values(y)),
        lambda t, y: V(tuple(_lorenz_values(y))),
        lambda t, y: V(np.array(_lorenz_values(y))),
        _returns_its_argument,
        _reinitialises_its_argument,
        _mutates_its_last_result,
    ],
    ids=["subclass", "from tuple", "from array", "its argument", "argument re-initialised",
         "last result mutated"],
)
def test_every_form_of_the_same_result_gives_the_same_bits(run, f):
    y0 = V([1.0, 1.0, 1.0])
    ref = run(lambda t, y: V(_lorenz_values(y)), y0)
    sol = run(f, y0)
    assert sol.t == ref.t
    assert sol.y_array().tobytes() == ref.y_array().tobytes()
    assert list(y0) == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("run", ALL_METHODS)
@pytest.mark.parametrize(
    "result, error, message",
    [
        (lambda: _SubVector([1.0, 2.0, 3.0]), ValueError, "^vector size mismatch: 2 vs 3$"),
        (lambda: V.__new__(V), RuntimeError, "^Unable to cast Python instance of type "),
        (lambda: _SubVector.__new__(_SubVector), RuntimeError,
         "^Unable to cast Python instance of type "),
    ],
    ids=["subclass of another size", "unbuilt", "unbuilt subclass"],
)
def test_results_refused_in_every_form(record, run, result, error, message):
    f = record(lambda t, y: result())
    with pytest.raises(error, match=message):
        run(f, V([1.0, 0.0]))
    assert f.count == 1
