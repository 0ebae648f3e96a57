"""tavilon.solve_ivp: SciPy's interface over the core's steppers.

Accuracy is checked on problems with known solutions (from the classic non-stiff test set),
dense output and events against SciPy as an oracle, the RK45 bits against the core's rk45,
and every way a run can fail.
"""
import array
import math
import os
import signal
import sys
import threading

import numpy as np
import pytest
import scipy.integrate
from numpy.testing import assert_allclose

import _Tavilon as tv
import tavilon
from tavilon import solve_ivp


def lorenz(t, y, s=10.0, r=28.0, b=8.0 / 3.0):
    return [s * (y[1] - y[0]), y[0] * (r - y[2]) - y[1], y[0] * y[1] - b * y[2]]


def lotka_volterra(t, y):
    return [y[0] - 0.1 * y[0] * y[1], -1.5 * y[1] + 0.075 * y[0] * y[1]]


def van_der_pol(t, y, mu=1.0):
    return [y[1], mu * (1 - y[0] ** 2) * y[1] - y[0]]


def kepler(t, y):
    r3 = (y[0] ** 2 + y[1] ** 2) ** 1.5
    return [y[2], y[3], -y[0] / r3, -y[1] / r3]


def kepler_orbit(e, t):
    """Exact position of the two-body orbit with eccentricity e, period 2*pi, started at
    perihelion (x = 1 - e): Kepler's equation E - e sin E = t solved by Newton's method."""
    E = np.array(t, dtype=float)
    for _ in range(50):
        E = E - (E - e * np.sin(E) - t) / (1 - e * np.cos(E))
    return np.array([np.cos(E) - e, math.sqrt(1 - e * e) * np.sin(E)])


def kepler_start(e):
    return [1 - e, 0.0, 0.0, math.sqrt((1 + e) / (1 - e))]


def as_vector_f(f):
    return lambda t, y: tv.Vector([float(v) for v in f(t, list(y))])


# --- the core's bits ------------------------------------------------------------------


def core_options(**kw):
    o = tv.ode.RK45Options()
    for k, v in kw.items():
        setattr(o, k, v)
    return o


def same_options(o):
    return dict(first_step=o.dt_init, min_step=o.dt_min, max_step=o.dt_max,
                max_steps=o.max_steps, rtol=o.rtol, atol=o.atol)


@pytest.mark.parametrize("f, y0, t_span, kw", [
    (lambda t, y: [-y[0]], [1.0], (0.0, 1.0), {}),
    (lorenz, [1.0, 1.0, 1.0], (0.0, 5.0), {}),
    (lorenz, [1.0, 1.0, 1.0], (0.0, 3.0), dict(rtol=1e-9, atol=1e-12, dt_init=0.5, dt_max=10.0)),
    (van_der_pol, [2.0, 0.0], (1.0, 9.5), dict(rtol=1e-3, atol=1e-6, dt_min=1e-3, dt_max=0.2)),
    (lotka_volterra, [10.0, 5.0], (0.0, 15.0), dict(max_steps=40)),
])
def test_rk45_accepted_points_are_the_cores_bits(record, f, y0, t_span, kw):
    o = core_options(**kw)
    core = tv.ode.rk45(as_vector_f(f), *t_span, tv.Vector(y0), o)
    rec = record(f)
    r = solve_ivp(rec, t_span, y0, **same_options(o))
    assert np.array_equal(r.t, core.t_array())
    assert np.array_equal(r.y, core.y_array().T)
    # The core attempts ceil(nfev / 7) steps; the package made exactly as many calls.
    assert r.nfev == rec.count and r.nfev % 7 == 0
    assert r.status == (-1 if kw.get("max_steps") else 0)


@pytest.mark.parametrize("method, core", [("Euler", tv.ode.euler), ("RK4", tv.ode.rk4)])
@pytest.mark.parametrize("t_span, dt", [((0.0, 1.0), 0.1), ((0.0, 2.0), 0.3), ((1.0, 3.5), 1.0)])
def test_fixed_steps_are_the_cores_bits(record, method, core, t_span, dt):
    ref = core(as_vector_f(lotka_volterra), *t_span, tv.Vector([10.0, 5.0]), dt)
    rec = record(lotka_volterra)
    r = solve_ivp(rec, t_span, [10.0, 5.0], method=method, first_step=dt)
    assert np.array_equal(r.t, ref.t_array()) and np.array_equal(r.y, ref.y_array().T)
    per_step = 1 if method == "Euler" else 4
    assert r.nfev == rec.count == per_step * (len(r.t) - 1)


# --- accuracy on problems with known solutions ----------------------------------------


@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("t_span", [(0.0, 20.0), (20.0, 0.0)])
def test_growth_and_decay(sign, t_span):
    r = solve_ivp(lambda t, y: sign * y, t_span, [1.0], rtol=1e-10, atol=1e-12)
    assert r.status == 0 and r.t[-1] == t_span[1]
    exact = np.exp(sign * (r.t - t_span[0]))
    assert_allclose(r.y[0], exact, rtol=1e-8, atol=1e-11)
    assert np.all(np.diff(r.t) * (t_span[1] - t_span[0]) > 0)


@pytest.mark.parametrize("e", [0.1, 0.3, 0.5, 0.7, 0.9])
def test_two_body_orbits(e):
    t = np.linspace(0, 20, 41)
    r = solve_ivp(kepler, (0, 20), kepler_start(e), t_eval=t, rtol=1e-10, atol=1e-12)
    assert r.success
    assert_allclose(r.y[:2], kepler_orbit(e, t), atol=2e-6)


@pytest.mark.parametrize("f, y0, t_end", [
    (lotka_volterra, [10.0, 5.0], 15.0),
    (van_der_pol, [2.0, 0.0], 20.0),
])
def test_against_scipy(f, y0, t_end):
    kw = dict(rtol=1e-10, atol=1e-10, dense_output=True)
    r = solve_ivp(f, (0, t_end), y0, **kw)
    s = scipy.integrate.solve_ivp(f, (0, t_end), y0, **kw)
    t = np.linspace(0, t_end, 301)
    assert_allclose(r.sol(t), s.sol(t), rtol=1e-6, atol=1e-7)


def test_automatic_first_step_follows_the_starting_step_algorithm(record):
    # y' = -y, y0 = 1, rtol 1e-3, atol 1e-6: d0 = d1 ~ 1/1e-3, h0 = 0.01, d2 ~ 1e3 * 1
    # (the change of f over h0 divided by h0), h1 = (0.01 / d1)^(1/5).
    rec = record(lambda t, y: -y)
    r = solve_ivp(rec, (0, 1), [1.0])
    assert rec.calls[0][0] == 0.0 and rec.calls[1][0] == 0.01
    h1 = (0.01 / (1 / (1e-6 + 1e-3))) ** 0.2
    assert r.t[1] == pytest.approx(min(100 * 0.01, h1), rel=1e-3)
    assert r.nfev == rec.count == 2 + 7 * (len(r.t) - 1)


# --- the call contract ----------------------------------------------------------------


def test_fun_gets_a_float_and_a_fresh_float64_array_plus_args():
    seen = []

    def f(t, y, a, b):
        seen.append((type(t), type(y), y.dtype, y.shape, a, b))
        dydt = [-a * float(v) for v in y]
        y[0] = 1e300  # writing to it changes nothing in the run
        return dydt

    r = solve_ivp(f, (0, 1), [1.0, 2.0], args=(0.5, "x"), first_step=0.25, method="Euler")
    assert set(seen) == {(float, np.ndarray, np.dtype("float64"), (2,), 0.5, "x")}
    assert_allclose(r.y[:, 1], [1.0 - 0.125, 2.0 - 0.25])


@pytest.mark.parametrize("result", [
    lambda y: [-y[0], -y[1]],
    lambda y: (-y[0], -y[1]),
    lambda y: -y,
    lambda y: (-y).astype(">f8"),  # another byte order is converted
    lambda y: np.stack([-y, -y], axis=1)[:, 0],  # a strided view
    lambda y: (-y[::-1])[::-1],  # a view with a negative stride
    lambda y: tv.Vector([-y[0], -y[1]]),
    lambda y: [np.float64(-y[0]), -float(y[1])],  # items that are not exact floats
    lambda y: array.array("d", -y),  # anything else numpy.asarray reads
])
def test_any_1d_sequence_of_floats_is_read(result):
    r = solve_ivp(lambda t, y: result(y), (0, 1), [1.0, 2.0], rtol=1e-8)
    ref = solve_ivp(lambda t, y: [-y[0], -y[1]], (0, 1), [1.0, 2.0], rtol=1e-8)
    assert np.array_equal(r.y, ref.y)


@pytest.mark.parametrize("result", [
    lambda y: -y[0],  # a bare float
    lambda y: np.float64(-y[0]),
    lambda y: np.array(-y[0]),  # a 0-d array
    lambda y: np.array([[-y[0]]])[:, 0],
])
def test_a_one_state_fun_may_return_a_number(result):
    r = solve_ivp(lambda t, y: result(y), (0, 1), [1.0], rtol=1e-8)
    ref = solve_ivp(lambda t, y: [-y[0]], (0, 1), [1.0], rtol=1e-8)
    assert np.array_equal(r.y, ref.y) and r.nfev == ref.nfev


@pytest.mark.parametrize("value", [
    lambda t: t - 0.5,
    lambda t: np.float64(t - 0.5),
    lambda t: np.array(t - 0.5),
    lambda t: 2 * int(t >= 0.5) - 1,  # an int
])
def test_event_results_read_as_floats(value):
    r = solve_ivp(lambda t, y: [1.0], (0, 1), [0.0], events=lambda t, y: value(t))
    assert len(r.t_events[0]) == 1 and abs(r.t_events[0][0] - 0.5) < 1e-6


@pytest.mark.parametrize("result, error, text", [
    ([1.0], ValueError, "`fun` must return a 1-D sequence of length 2 (the length of y0); it returned a list of length 1"),
    ((1.0, 2.0, 3.0), ValueError, "it returned a tuple of length 3"),
    (np.zeros(3), ValueError, "it returned an array of length 3"),
    (np.zeros((2, 1)), ValueError, "it returned an array of shape (2, 1)"),
    (tv.Vector([1.0]), ValueError, "it returned a Vector of length 1"),
    (None, TypeError, "`fun` must return a 1-D sequence of 2 floats (list, tuple, ndarray or Vector); it returned NoneType"),
    (["a", 1.0], TypeError, "item 0 of the list it returned is str"),
    (3.0, TypeError, "it returned float"),
])
def test_wrong_results_name_fun(result, error, text):
    with pytest.raises(error) as e:
        solve_ivp(lambda t, y: result, (0, 1), [1.0, 2.0])
    assert text in str(e.value)


def test_a_result_list_emptied_while_read_is_refused_not_read_past(emptying_list):
    with pytest.raises(ValueError, match=r"\(the length of y0\); it returned a list of length 0"):
        solve_ivp(lambda t, y: emptying_list(-y[0], -y[1]), (0, 1), [1.0, 2.0])


def test_exception_from_fun_propagates_unchanged():
    class Boom(Exception):
        pass

    def f(t, y):
        raise Boom("inside")

    with pytest.raises(Boom, match="inside"):
        solve_ivp(f, (0, 1), [1.0])


# --- failures are reported, never silent ----------------------------------------------


def _event(t, y):
    return t - 0.5


@pytest.mark.parametrize("f, events, words", [
    (lambda t, y: np.array([1j * y[0]]), None, "`fun` must return real numbers; it returned complex values (an array of complex128)"),
    (lambda t, y: [np.complex128(y[0])], None, "`fun` must return real numbers; it returned complex values (numpy.complex128)"),
    (lambda t, y: (np.complex64(1.0),), None, "`fun` must return real numbers; it returned complex values"),
    (lambda t, y: [1.0], lambda t, y: np.complex128(t - 0.5), "`events[0]` must return real numbers"),
    (lambda t, y: [1.0], [_event, lambda t, y: np.complex64(t)], "`events[1]` must return real numbers"),
])
def test_complex_results_are_refused_not_cut_to_their_real_part(f, events, words):
    with pytest.raises(TypeError) as info:
        solve_ivp(f, (0, 1), [1.0], events=events)
    assert words in str(info.value)


@pytest.mark.parametrize("f, kw, t_span, message", [
    (lambda t, y: [-1e-6 * y[0]], dict(max_steps=50, max_step=1.0), (0, 2e6), "max_steps (50 attempted steps)"),
    (lambda t, y: [-y[0]], dict(method="RK4", first_step=0.1, max_steps=3), (0, 1), "max_steps (3 steps)"),
    (lambda t, y: [y[0] ** 2], {}, (0, 2), "too small to advance t"),
    (lambda t, y: [math.nan], {}, (0, 1), "`fun` returned values that are not finite"),
    (lambda t, y: [math.nan if t > 0.5 else 1.0], {}, (0, 1), "the error estimate is not finite"),
    # Fixed steps are never rejected: a state that stops being finite ends the run there.
    (lambda t, y: [float(y[0]) * float(y[0])], dict(method="RK4", first_step=0.01), (0, 10),
     "The state is not finite after the step from t="),
    (lambda t, y: [math.nan], dict(method="Euler", first_step=0.1), (0, 1), "The state is not finite"),
    (lambda t, y: [math.inf if t > 0.3 else 1.0], dict(method="RK4", first_step=0.1), (0, 1),
     "(does `fun` return inf or nan?)"),
])
def test_failures_end_with_status_minus_one(f, kw, t_span, message):
    r = solve_ivp(f, t_span, [1.0], **kw)
    assert (r.status, r.success) == (-1, False)
    assert message in r.message
    assert f"t={float(r.t[-1])!r}" in r.message
    assert r.t[-1] != t_span[1]
    assert np.isfinite(r.y).all()


def test_the_decay_the_core_stopped_short_on_now_reaches_the_end():
    r = solve_ivp(lambda t, y: -1e-6 * y, (0, 2e6), [1.0], rtol=1e-8, atol=1e-10)
    assert r.status == 0 and r.t[-1] == 2e6
    assert r.y[0, -1] == pytest.approx(math.exp(-2), rel=1e-6)


@pytest.mark.parametrize("kw, error, text", [
    (dict(t_span=(1.0, 1.0)), ValueError, "t_span is empty"),
    (dict(t_span=(0.0, math.inf)), ValueError, "t_span must be finite"),
    (dict(t_span=(math.nan, 1.0)), ValueError, "t_span must be finite"),
    (dict(t_span=(-1.7e308, 1.7e308)), ValueError, "t_span is too long: t_end - t0 overflows"),
    (dict(t_span=(0.0, 1.0, 2.0)), ValueError, "t_span must be a pair"),
    (dict(method="LSODA"), ValueError, "method must be one of RK45, RK23, DOP853"),
    (dict(method="RK4"), ValueError, "first_step (the step length) is required"),
    (dict(first_step=0.0), ValueError, "first_step must be positive"),
    (dict(max_step=-1.0), ValueError, "max_step must be positive"),
    (dict(min_step=-1.0), ValueError, "min_step must be finite and non-negative"),
    (dict(max_steps=0), ValueError, "max_steps must be a positive int"),
    (dict(max_steps=2**70), ValueError, f"max_steps must be at most {sys.maxsize}; got {2**70}"),
    (dict(rtol=[1e-3, 1e-3]), ValueError, "rtol must be a scalar or an array of shape (1,)"),
    (dict(atol=-1.0), ValueError, "atol must be finite and non-negative"),
    (dict(rtol=0.0, atol=0.0), ValueError, "must not both be 0"),
    (dict(y0=[[1.0]]), ValueError, "y0 must be 1-D"),
    (dict(y0=[math.nan]), ValueError, "y0 must be finite"),
    (dict(t_eval=[0.5, 2.0]), ValueError, "not within t_span"),
    (dict(t_eval=[0.5, 0.2]), ValueError, "sorted in the direction of integration"),
    (dict(method="Euler", first_step=0.1, dense_output=True), ValueError, "need method='RK45'"),
    (dict(fun=3), TypeError, "`fun` must be callable"),
])
def test_bad_arguments_are_refused_before_fun_is_called(record, kw, error, text):
    rec = record(lambda t, y: [-y[0]])
    args = dict(fun=rec, t_span=(0.0, 1.0), y0=[1.0])
    args.update(kw)
    with pytest.raises(error) as e:
        solve_ivp(**args)
    assert text in str(e.value)
    assert rec.count == 0


# --- dense output and t_eval ----------------------------------------------------------


@pytest.mark.parametrize("t_span", [(0.0, 10.0), (10.0, 0.0)])
def test_dense_output_makes_no_extra_calls_and_matches_t_eval(record, t_span):
    t = np.linspace(*t_span, 57)
    rec = record(lotka_volterra)
    plain = solve_ivp(rec, t_span, [10.0, 5.0])
    calls = rec.count
    dense = solve_ivp(lotka_volterra, t_span, [10.0, 5.0], dense_output=True, t_eval=t)
    assert dense.nfev == calls
    assert np.array_equal(dense.t, t)
    assert np.array_equal(dense.y, dense.sol(t))
    # At the step ends the quartic meets the stored points to rounding.
    assert_allclose(dense.sol(plain.t), plain.y, rtol=1e-12, atol=1e-12)
    assert dense.sol(3.0).shape == (2,) and dense.sol(t).shape == (2, 57)


def test_t_eval_reaches_t_end_when_the_last_step_ends_a_rounding_short():
    kw = dict(first_step=0.1, min_step=0.1, max_step=0.1)
    r = solve_ivp(lambda t, y: -y, (0.0, 1.0), [1.0], **kw)
    assert r.status == 0 and r.t[-1] == 0.9999999999999999
    r = solve_ivp(lambda t, y: -y, (0.0, 1.0), [1.0], t_eval=[0.5, 1.0], **kw)
    assert r.t.tolist() == [0.5, 1.0]
    assert_allclose(r.y[0], np.exp(-r.t), rtol=1e-6)


def test_dense_output_of_a_run_that_took_no_step():
    r = solve_ivp(lambda t, y: [math.nan], (0, 1), [1.0], dense_output=True)
    assert r.status == -1 and r.sol.n_segments == 0
    with pytest.raises(ValueError, match="took no step"):
        r.sol(0.5)


@pytest.mark.parametrize("t_span", [(0.0, 4.0), (4.0, 0.0)])
def test_dense_output_is_fourth_order_accurate_between_steps(t_span):
    r = solve_ivp(lambda t, y: [y[1], -y[0]], t_span, [0.0, 1.0] if t_span[0] == 0 else
                  [math.sin(4.0), math.cos(4.0)], dense_output=True, rtol=1e-9, atol=1e-12)
    t = np.linspace(0, 4, 401)
    assert_allclose(r.sol(t)[0], np.sin(t), atol=1e-8)


def test_dense_output_against_scipy():
    kw = dict(rtol=1e-8, atol=1e-10, dense_output=True)
    r = solve_ivp(lorenz, (0, 2), [1.0, 1.0, 1.0], **kw)
    s = scipy.integrate.solve_ivp(lorenz, (0, 2), [1.0, 1.0, 1.0], **kw)
    t = np.linspace(0, 2, 200)
    assert_allclose(r.sol(t), s.sol(t), rtol=1e-5, atol=1e-5)


# --- events ---------------------------------------------------------------------------


def falling(t, y):
    return [y[1], -9.81]


def hit_ground(t, y):
    return y[0]


hit_ground.terminal = True
hit_ground.direction = -1


def test_bouncing_ball_stops_at_the_ground_like_scipy():
    r = solve_ivp(falling, (0, 10), [10.0, 0.0], events=hit_ground)
    s = scipy.integrate.solve_ivp(falling, (0, 10), [10.0, 0.0], events=hit_ground)
    exact = math.sqrt(2 * 10 / 9.81)
    assert (r.status, r.message) == (1, "A termination event occurred.")
    assert r.t_events[0][0] == pytest.approx(exact, rel=1e-12)
    assert_allclose(r.t_events[0], s.t_events[0], rtol=1e-12)
    assert r.t[-1] == r.t_events[0][0] and r.y_events[0].shape == (1, 2)
    assert r.y_events[0][0, 0] == pytest.approx(0.0, abs=1e-12)
    assert_allclose(r.y[:, -1], r.y_events[0][0])


def test_bounces_restarted_from_each_event():
    t0, y0, times = 0.0, [10.0, 0.0], []
    while len(times) < 5:
        r = solve_ivp(falling, (t0, t0 + 10), y0, events=hit_ground, rtol=1e-10, atol=1e-12)
        t0, y0 = r.t[-1], [0.0, -0.9 * r.y[1, -1]]
        times.append(t0)
    first = math.sqrt(2 * 10 / 9.81)
    v = 9.81 * first
    exact = [first]
    for _ in range(4):
        v *= 0.9
        exact.append(exact[-1] + 2 * v / 9.81)
    assert_allclose(times, exact, rtol=1e-9)


@pytest.mark.parametrize("direction", [0, 1, -1])
def test_poincare_section_like_scipy(direction):
    def section(t, y):
        return y[0]

    section.direction = direction
    kw = dict(events=[section, lambda t, y: y[2] - 25.0], rtol=1e-10, atol=1e-10)
    r = solve_ivp(lorenz, (0, 10), [1.0, 1.0, 1.0], **kw)
    s = scipy.integrate.solve_ivp(lorenz, (0, 10), [1.0, 1.0, 1.0], **kw)
    assert r.status == 0 and len(r.t_events) == len(r.y_events) == 2
    for mine, theirs, ys in zip(r.t_events, s.t_events, r.y_events):
        assert_allclose(mine, theirs, rtol=1e-7)
        assert ys.shape == (len(mine), 3)
    assert_allclose(r.y_events[0][:, 0], 0.0, atol=1e-9)


@pytest.mark.parametrize("terminal, count", [(2, 2), (3, 3), (True, 1), (False, 5)])
def test_terminal_counts(terminal, count):
    def crossing(t, y):
        return y[0]

    crossing.terminal = terminal
    r = solve_ivp(lambda t, y: [y[1], -y[0]], (0, 6 * math.pi - 1), [0.1, 1.0], events=crossing,
                  rtol=1e-10, atol=1e-12)
    assert len(r.t_events[0]) == count
    assert r.status == (1 if terminal is not False else 0)


@pytest.mark.parametrize("g, direction, terminal, roots", [
    (lambda t, y: t - 0.5, 0, False, [0.5]),
    (lambda t, y: t - 0.5, 1, 2, [0.5]),  # one crossing: the second occurrence never comes
    (lambda t, y: 0.5 - t, -1, False, [0.5]),
    (lambda t, y: (t - 0.5) ** 2, 0, False, [0.5]),  # a touch, reported once
    (lambda t, y: (t - 0.5) * (t - 0.75), 0, False, [0.5, 0.75]),
])
def test_a_zero_on_a_step_boundary_is_one_event(g, direction, terminal, roots):
    # Steps of 0.25 end exactly on the zeros.
    g.direction, g.terminal = direction, terminal
    r = solve_ivp(lambda t, y: [1.0], (0, 1), [0.0], events=g, first_step=0.25, max_step=0.25)
    assert r.t.tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert r.t_events[0].tolist() == roots and r.y_events[0].shape == (len(roots), 1)
    assert r.status == 0


def test_event_results_must_be_floats():
    with pytest.raises(TypeError, match=r"`events\[0\]` must return a float; it returned str"):
        solve_ivp(falling, (0, 1), [1.0, 0.0], events=lambda t, y: "no")


def test_an_event_results_own_conversion_error_propagates():
    class Own(Exception):
        pass

    class Value:
        def __float__(self):
            raise Own("from __float__")

    with pytest.raises(Own, match="from __float__"):
        solve_ivp(falling, (0, 1), [1.0, 0.0], events=lambda t, y: Value())


# --- progress and interruption --------------------------------------------------------


def test_progress_bar(capsys):
    r = solve_ivp(lorenz, (0, 5), [1.0, 1.0, 1.0], progress=True)
    assert r.success
    assert "5/5" in capsys.readouterr().err.replace(".00", "")


def test_ctrl_c_stops_a_python_run_promptly():
    calls = []
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def f(t, y):
        calls.append(t)
        if len(calls) == 50:
            threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()
        # Every step after the first call is rejected, at a length min_step keeps from
        # shrinking: without Ctrl-C the run would go on for ever.
        return [math.nan if t > 0 else 1.0]

    try:
        with pytest.raises(KeyboardInterrupt):
            solve_ivp(f, (0, 1), [1.0], min_step=1e-3, max_steps=2**62)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(calls) < 100_000


def test_repr_lists_the_fields():
    text = repr(solve_ivp(lambda t, y: -y, (0, 1), [1.0]))
    for field in ("t", "y", "nfev", "status", "message", "success", "sol", "t_events"):
        assert f"\n{field.rjust(9)}: " in "\n" + text


# --- failing runs leave nothing behind -----------------------------------------------

from test_leaks import REPEAT, Fails, leaked_by  # noqa: E402

BIG_Y0 = np.linspace(0.0, 1.0, 1000)


def minus(t, y, *args):
    return -y


def boom(*args):
    raise KeyError("boom")


def too_short(*args):
    return [1.0]


LEAK_CASES = [
    ("fun raises", [f := Fails(10, minus, boom)], KeyError,
     lambda f=f: solve_ivp(f, (0, 1), BIG_Y0, dense_output=True)),
    ("fun returns a short list", [f := Fails(10, minus, too_short)], ValueError,
     lambda f=f: solve_ivp(f, (0, 1), BIG_Y0, t_eval=[0.5])),
    ("event raises", [g := Fails(3, lambda t, y: y[0] - 0.5, boom)], KeyError,
     lambda g=g: solve_ivp(minus, (0, 1), BIG_Y0, events=g)),
    ("max_steps used up", [BIG_Y0], None,
     lambda: solve_ivp(minus, (0, 1), BIG_Y0, max_steps=3, dense_output=True)),
]


@pytest.mark.parametrize("case", LEAK_CASES, ids=[c[0] for c in LEAK_CASES])
def test_failing_run_leaks_nothing(case):
    (heap, _, unwinding), moved = leaked_by(case, REPEAT // 4)
    assert not moved, f"reference counts moved: {moved}"
    assert heap < 256 * 1024, f"C heap grew by {heap} bytes"
    assert unwinding < 10, f"{unwinding} more exceptions, tracebacks or frames alive"
