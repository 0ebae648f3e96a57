"""SciPy scripts moved over by changing the import: every keyword of solve_ivp and minimize
works or says why, RK23 and DOP853 against SciPy's, the stiffness hint, minimize's further
options, and a handful of SciPy's own documentation examples run unchanged."""
import math
import warnings

import numpy as np
import pytest
import scipy.integrate
import scipy.optimize
from scipy.optimize import rosen, rosen_der, rosen_hess

import tavilon
from tavilon import solve_ivp


def oscillator(t, y):
    return [y[1], -y[0]]


# ---------------------------------------------------------------- solve_ivp's keywords

def test_vectorized_fun_gets_one_column_as_in_scipy(record):
    def column_only(t, y):
        assert y.shape == (2, 1)
        return np.vstack([y[1], -y[0]])

    ours, theirs = record(column_only), record(column_only)
    r = solve_ivp(ours, (0, 5), [1.0, 0.0], vectorized=True, rtol=1e-8)
    s = scipy.integrate.solve_ivp(theirs, (0, 5), [1.0, 0.0], vectorized=True, rtol=1e-8)
    assert r.success and ours.count == r.nfev
    np.testing.assert_allclose(r.y[:, -1], s.y[:, -1], rtol=1e-7, atol=1e-9)
    # vectorized=False, SciPy's default written out, changes nothing.
    plain = solve_ivp(oscillator, (0, 5), [1.0, 0.0], rtol=1e-8)
    assert np.array_equal(solve_ivp(oscillator, (0, 5), [1.0, 0.0], vectorized=False, rtol=1e-8).y, plain.y)


@pytest.mark.parametrize("args, error", [
    (2.0, "Supplied 'args' cannot be unpacked. Please supply `args` as a tuple (e.g. `args=(2.0,)`)"),
    ([2.0], None),   # anything that unpacks, as SciPy takes it
    ((2.0,), None),
])
def test_args_as_scipy_checks_them(args, error):
    def decay(t, y, k):
        return [-k * y[0]]

    if error is not None:
        with pytest.raises(TypeError) as e:
            solve_ivp(decay, (0, 1), [1.0], args=args)
        assert str(e.value) == error
    else:
        r = solve_ivp(decay, (0, 1), [1.0], args=args, rtol=1e-10, atol=1e-12)
        assert abs(r.y[0, -1] - math.exp(-2.0)) < 1e-9


@pytest.mark.parametrize("value", [
    lambda y: -y[0],                       # a Python float
    lambda y: np.float64(-y[0]),
    lambda y: np.array(-y[0]),             # a 0-d array
    lambda y: -y,                          # the usual (1,) array
])
def test_one_state_fun_may_return_a_scalar(value):
    r = solve_ivp(lambda t, y: value(y), (0, 1), [1.0], rtol=1e-10, atol=1e-12)
    assert r.success and abs(r.y[0, -1] - math.exp(-1.0)) < 1e-9


def test_scalar_from_a_fun_of_two_states_is_refused():
    with pytest.raises(TypeError, match="must return a 1-D sequence of 2 floats"):
        solve_ivp(lambda t, y: 1.0, (0, 1), [1.0, 2.0])


@pytest.mark.parametrize("method", ["RK45", "RK23", "DOP853"])
def test_keywords_of_the_implicit_methods_warn_as_in_scipy(method):
    kw = dict(jac=lambda t, y: np.eye(2), jac_sparsity=np.ones((2, 2)), lband=1, uband=1)
    with pytest.warns(UserWarning) as caught:
        r = solve_ivp(oscillator, (0, 1), [1.0, 0.0], method=method, **kw)
    expected = ("The following arguments have no effect for a chosen solver: "
                "`jac`, `jac_sparsity`, `lband`, `uband`.")
    assert [str(w.message) for w in caught] == [expected]
    with pytest.warns(UserWarning) as caught_scipy:
        scipy.integrate.solve_ivp(oscillator, (0, 1), [1.0, 0.0], method=method, **kw)
    assert str(caught_scipy[0].message) == expected
    assert r.success
    # Written out as None they change nothing and say nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        solve_ivp(oscillator, (0, 1), [1.0, 0.0], jac=None, lband=None, min_step=0.0)


# ---------------------------------------------------------------- RK23 and DOP853

def _orbit(e):
    def f(t, y):
        r3 = (y[0] * y[0] + y[1] * y[1]) ** 1.5
        return [y[2], y[3], -y[0] / r3, -y[1] / r3]
    return f, [1.0 - e, 0.0, 0.0, math.sqrt((1.0 + e) / (1.0 - e))]


# Non-stiff problems of the DETEST set: (name, fun, y0, t_end).
DETEST = [
    ("A1", lambda t, y: [-y[0]], [1.0], 20.0),
    ("A3", lambda t, y: [y[0] * math.cos(t)], [1.0], 20.0),
    ("B1", lambda t, y: [2.0 * (y[0] - y[0] * y[1]), -(y[1] - y[0] * y[1])], [1.0, 3.0], 20.0),
    ("D1", *_orbit(0.1), 20.0),
    ("D5", *_orbit(0.9), 20.0),
]


@pytest.fixture(scope="module")
def reference():
    """The end state of every DETEST problem, from SciPy's DOP853 at rtol 1e-13."""
    return {name: scipy.integrate.solve_ivp(f, (0, te), y0, method="DOP853", rtol=1e-13,
                                            atol=1e-15).y[:, -1]
            for name, f, y0, te in DETEST}


@pytest.mark.parametrize("method, rtol", [("RK23", 1e-4), ("RK23", 1e-6), ("DOP853", 1e-6), ("DOP853", 1e-10)])
@pytest.mark.parametrize("problem", DETEST, ids=[p[0] for p in DETEST])
def test_error_and_calls_against_scipys_same_method(problem, method, rtol, reference):
    name, f, y0, t_end = problem
    atol = rtol * 1e-3
    r = solve_ivp(f, (0, t_end), y0, method=method, rtol=rtol, atol=atol)
    s = scipy.integrate.solve_ivp(f, (0, t_end), y0, method=method, rtol=rtol, atol=atol)
    assert r.success and r.t[-1] == t_end
    exact = reference[name]
    ours = np.abs(r.y[:, -1] - exact).max()
    theirs = np.abs(s.y[:, -1] - exact).max()
    assert ours <= max(10 * theirs, rtol * np.abs(exact).max())
    assert r.nfev <= 1.2 * s.nfev


@pytest.mark.parametrize("method, per_attempt", [("RK23", 3), ("DOP853", 12)])
def test_call_pattern_first_same_as_last(record, method, per_attempt):
    f = record(oscillator)
    r = solve_ivp(f, (0, 10), [1.0, 0.0], method=method, rtol=1e-6, first_step=0.1)
    # f at t0 once, then per attempt the stages after the first; the last stage of an
    # accepted step is at its end, where the next step starts.
    assert f.count == r.nfev and (r.nfev - 1) % per_attempt == 0
    attempts = (r.nfev - 1) // per_attempt
    assert len(r.t) - 1 <= attempts <= len(r.t) + 2
    assert f.calls[0][0] == 0.0
    assert set(r.t[1:].tolist()) <= {c[0] for c in f.calls}
    # As many calls as SciPy's same method on a smooth problem, dense output included
    # (DOP853's continuous extension costs three calls per step in both).
    for dense in (False, True):
        ours = solve_ivp(oscillator, (0, 10), [1.0, 0.0], method=method, rtol=1e-7, dense_output=dense)
        theirs = scipy.integrate.solve_ivp(oscillator, (0, 10), [1.0, 0.0], method=method, rtol=1e-7,
                                           dense_output=dense)
        assert ours.nfev == theirs.nfev


@pytest.mark.parametrize("method, tol", [("RK23", 1e-6), ("DOP853", 1e-9)])
def test_continuous_extension_events_and_t_eval(method, tol):
    def crossing(t, y):
        return y[0]

    crossing.direction = -1
    te = np.linspace(0, 10, 41)
    r = solve_ivp(oscillator, (0, 10), [1.0, 0.0], method=method, rtol=tol, atol=tol * 1e-3,
                  dense_output=True, events=crossing)
    tt = np.linspace(0, 10, 201)
    assert np.abs(r.sol(tt)[0] - np.cos(tt)).max() < 50 * tol
    # The extension ends on each step's end point.
    np.testing.assert_allclose(r.sol(r.t), r.y, rtol=1e-13, atol=1e-13)
    # cos falls through zero at pi/2 + 2 pi k.
    np.testing.assert_allclose(r.t_events[0], [math.pi / 2, 5 * math.pi / 2], atol=50 * tol)
    at = solve_ivp(oscillator, (0, 10), [1.0, 0.0], method=method, rtol=tol, atol=tol * 1e-3, t_eval=te)
    assert np.array_equal(at.t, te)
    assert np.array_equal(at.y, r.sol(te))


@pytest.mark.parametrize("method", ["RK23", "DOP853"])
def test_backwards_and_terminal_event(method):
    def ground(t, y):
        return y[0]

    ground.terminal = True
    r = solve_ivp(lambda t, y: [y[1], -9.81], (0, 10), [10.0, 0.0], method=method, events=ground, rtol=1e-8)
    assert r.status == 1 and r.t[-1] == r.t_events[0][0]
    assert abs(r.t[-1] - math.sqrt(20 / 9.81)) < 1e-9
    back = solve_ivp(oscillator, (10, 0), [math.cos(10), -math.sin(10)], method=method, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(back.y[:, -1], [1.0, 0.0], atol=1e-6)


@pytest.mark.parametrize("method", ["RK23", "DOP853"])
def test_compiled_fun_gives_the_bits_of_python(method):
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                            types.int64, types.voidptr))
    def compiled(t, y, dydt, n, user_data):
        dydt[0] = y[1]
        dydt[1] = -y[0] + math.sin(t) * y[0] * y[0]

    def python(t, y):
        return [y[1], -y[0] + math.sin(t) * y[0] * y[0]]

    kw = dict(method=method, rtol=1e-8, atol=1e-10, dense_output=True)
    a = solve_ivp(compiled, (0, 10), [0.5, 0.0], **kw)
    b = solve_ivp(python, (0, 10), [0.5, 0.0], **kw)
    assert np.array_equal(a.t, b.t) and np.array_equal(a.y, b.y) and a.nfev == b.nfev
    assert np.array_equal(a.sol(np.linspace(0, 10, 7)), b.sol(np.linspace(0, 10, 7)))


# ---------------------------------------------------------------- the stiffness hint

def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


def van_der_pol(t, y):
    return [y[1], 1000.0 * (1 - y[0] ** 2) * y[1] - y[0]]


# RK23 reaches the stiff stretch of Robertson's problem later than the other two.
@pytest.mark.parametrize("method, max_steps", [("RK45", 2000), ("RK23", 5000), ("DOP853", 2000)])
@pytest.mark.parametrize("fun, y0, t_end", [(robertson, [1.0, 0.0, 0.0], 1e5), (van_der_pol, [2.0, 0.0], 3000.0)],
                         ids=["robertson", "van der pol"])
def test_stiff_problem_failing_says_it_looks_stiff(method, max_steps, fun, y0, t_end):
    # Trial steps beyond the stability limit overflow inside fun: expected, and rejected.
    with np.errstate(all="ignore"):
        r = solve_ivp(fun, (0, t_end), y0, method=method, max_steps=max_steps)
    assert r.status == -1
    assert r.message.startswith(f"max_steps ({max_steps} attempted steps)")
    assert "looks stiff" in r.message and "'Radau' or 'BDF'" in r.message


@pytest.mark.parametrize("fun, y0, kw", [
    (oscillator, [1.0, 0.0], dict(t_span=(0, 1000), max_steps=50)),           # too few steps
    (lambda t, y: [y[0] ** 2], [1.0], dict(t_span=(0, 2))),                   # blows up at t = 1
])
@pytest.mark.parametrize("method", ["RK45", "RK23", "DOP853"])
def test_non_stiff_failure_gives_no_hint(fun, y0, kw, method):
    with np.errstate(all="ignore"):
        r = solve_ivp(fun, y0=y0, method=method, **kw)
    assert r.status == -1 and "stiff" not in r.message


# ---------------------------------------------------------------- minimize's options

def quadratic(x):
    return float((x[0] - 1.0) ** 2 + 10.0 * (x[1] + 2.0) ** 2)


def quadratic_grad(x):
    return np.array([2.0 * (x[0] - 1.0), 20.0 * (x[1] + 2.0)])


def test_unknown_option_warns_and_the_run_goes_on():
    with pytest.warns(tavilon.OptimizeWarning, match="^Unknown solver options: gtoll, foo$"):
        r = tavilon.minimize(quadratic, [0.0, 0.0], jac=quadratic_grad, options={"gtoll": 1, "foo": 2})
    assert r.success
    assert issubclass(tavilon.OptimizeWarning, UserWarning)


@pytest.mark.parametrize("method, hess, lines", [
    ("BFGS", None, 4),
    ("trust-ncg", rosen_hess, 5),
])
def test_disp_prints_scipys_summary(capsys, method, hess, lines):
    r = tavilon.minimize(rosen, [-1.2, 1.0], method=method, jac=rosen_der, hess=hess, options={"disp": True})
    out = capsys.readouterr().out.splitlines()
    assert out[0] == r.message and len(out) == 1 + lines
    assert out[1] == f"         Current function value: {r.fun:f}"
    assert out[2] == f"         Iterations: {r.nit:d}"
    assert out[3] == f"         Function evaluations: {r.nfev:d}"
    assert out[4] == f"         Gradient evaluations: {r.njev:d}"


def test_disp_on_a_failed_run_warns_as_scipy_does(capsys):
    with pytest.warns(tavilon.OptimizeWarning, match="Maximum number of iterations"):
        tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_der, options={"disp": True, "maxiter": 2})
    assert "Iterations: 2" in capsys.readouterr().out
    # L-BFGS takes disp and prints nothing, as SciPy's L-BFGS-B now does.
    tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_der, method="L-BFGS", options={"disp": True, "iprint": 1})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method", ["BFGS", "trust-ncg"])
def test_return_all_keeps_every_iterate(method):
    seen = []
    r = tavilon.minimize(rosen, [-1.2, 1.0], method=method, jac=rosen_der,
                         callback=lambda xk: seen.append(xk.copy()), options={"return_all": True})
    assert len(r.allvecs) == r.nit + 1
    assert np.array_equal(r.allvecs[0], [-1.2, 1.0]) and np.array_equal(r.allvecs[-1], r.x)
    assert all(np.array_equal(a, b) for a, b in zip(r.allvecs[1:], seen))
    assert "allvecs" not in tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_der)


def test_eps_is_an_absolute_forward_step(record):
    f = record(quadratic)
    tavilon.minimize(f, [5.0, -7.0], options={"eps": 1e-3, "maxiter": 0})
    assert [c[0].tolist() for c in f.calls] == [[5.0, -7.0], [5.0 + 1e-3, -7.0], [5.0, -7.0 + 1e-3]]
    g = record(quadratic)
    tavilon.minimize(g, [5.0, -7.0], options={"eps": [1e-2, 1e-4], "maxiter": 0})
    assert g.calls[1][0][0] == 5.01 and g.calls[2][0][1] == -7.0 + 1e-4
    # With a gradient given, eps has nothing to do (as in SciPy).
    h = record(quadratic)
    tavilon.minimize(h, [5.0, -7.0], jac=quadratic_grad, options={"eps": 1e-3, "maxiter": 0})
    assert h.count == 1


@pytest.mark.parametrize("method, options, status, message", [
    ("BFGS", {"xrtol": 1e-2}, 0, "the step is at most xrtol"),
    ("L-BFGS", {"ftol": 1e-3}, 0, "the relative reduction of f is at most ftol"),
    ("L-BFGS", {"maxfun": 10}, 1, "Maximum number of function evaluations"),
])
def test_stopping_options(method, options, status, message):
    full = tavilon.minimize(rosen, [-1.2, 1.0], method=method, jac=rosen_der)
    r = tavilon.minimize(rosen, [-1.2, 1.0], method=method, jac=rosen_der, options=options)
    assert r.status == status and r.success == (status == 0) and message in r.message
    assert r.nit < full.nit
    if "maxfun" in options:
        assert r.nfev > options["maxfun"] and r.nfev - options["maxfun"] <= 25


def test_tol_sets_ftol_of_the_limited_memory_method_as_in_scipy():
    loose = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_der, method="L-BFGS", tol=1e-3)
    assert loose.success and "ftol" in loose.message
    same = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_der, method="L-BFGS",
                            options={"gtol": 1e-3, "ftol": 1e-3})
    assert np.array_equal(loose.x, same.x)


def test_hess_inv0_is_the_first_estimate():
    # The exact inverse Hessian of a quadratic: the first step lands on the minimum.
    h0 = np.diag([0.5, 0.05])
    r = tavilon.minimize(quadratic, [0.0, 0.0], jac=quadratic_grad, options={"hess_inv0": h0})
    assert r.nit == 1 and np.allclose(r.x, [1.0, -2.0])
    with pytest.raises(ValueError, match="'hess_inv0' matrix isn't positive definite."):
        tavilon.minimize(quadratic, [0.0, 0.0], options={"hess_inv0": -h0})


@pytest.mark.parametrize("options, error, text", [
    ({"eps": [1e-3, 1e-3, 1e-3]}, ValueError, "eps must be a scalar or an array of shape (2,)"),
    ({"xrtol": -1.0}, ValueError, "xrtol must be a non-negative number"),
    ({"eps": 0.0}, ValueError, "eps must be finite and non-zero"),
    ({"hess_inv0": np.eye(3)}, ValueError, "hess_inv0 must be an array of shape (2, 2)"),
])
def test_bad_scipy_options_are_refused(options, error, text):
    with pytest.raises(error) as e:
        tavilon.minimize(quadratic, [0.0, 0.0], options=options)
    assert text in str(e.value)


@pytest.mark.parametrize("kw, text", [
    (dict(hessp=lambda x, p: p), "hessp is not supported: give hess"),
    (dict(constraints={"type": "eq", "fun": lambda x: x[0]}), "constraints are not supported"),
])
def test_scipy_keywords_without_a_counterpart_say_why(kw, text):
    with pytest.raises(ValueError, match=text):
        tavilon.minimize(quadratic, [0.0, 0.0], method="trust-ncg", **kw)
    # Empty constraints, as SciPy's default, are fine.
    assert tavilon.minimize(quadratic, [0.0, 0.0], constraints=()).success


def test_args_not_a_tuple_is_wrapped_as_scipy_does():
    r = tavilon.minimize(lambda x, a: float((x[0] - a) ** 2), [0.0], args=3.0)
    assert r.success and abs(r.x[0] - 3.0) < 1e-6


# ---------------------------------------------------------------- SciPy's documentation examples
# Copied from the examples of scipy.integrate.solve_ivp and scipy.optimize.minimize (and the
# optimisation tutorial), unchanged except that the functions come from tavilon.

def test_scipy_example_exponential_decay():
    from tavilon import solve_ivp

    def exponential_decay(t, y): return -0.5 * y
    sol = solve_ivp(exponential_decay, [0, 10], [2, 4, 8])
    assert sol.success and sol.y.shape[0] == 3
    sol = solve_ivp(exponential_decay, [0, 10], [2, 4, 8], t_eval=[0, 1, 2, 4, 10])
    np.testing.assert_allclose(sol.y[:, -1], np.array([2, 4, 8]) * np.exp(-5), rtol=1e-2)


def test_scipy_example_cannon_with_events():
    from tavilon import solve_ivp

    def upward_cannon(t, y): return [y[1], -0.5]
    def hit_ground(t, y): return y[0]
    hit_ground.terminal = True
    hit_ground.direction = -1
    sol = solve_ivp(upward_cannon, [0, 100], [0, 10], events=hit_ground)
    np.testing.assert_allclose(sol.t_events[0], [40.0], rtol=1e-6)
    assert sol.t[-1] == sol.t_events[0][0]

    def apex(t, y): return y[1]
    sol = solve_ivp(upward_cannon, [0, 100], [0, 10], events=(hit_ground, apex), dense_output=True)
    np.testing.assert_allclose(sol.t_events[1], [20.0], rtol=1e-6)
    np.testing.assert_allclose(sol.y_events[1][0], [100.0, 0.0], atol=1e-6)


def test_scipy_example_lotka_volterra_with_args():
    from tavilon import solve_ivp

    def lotkavolterra(t, z, a, b, c, d):
        x, y = z
        return [a*x - b*x*y, -c*y + d*x*y]
    sol = solve_ivp(lotkavolterra, [0, 15], [10, 5], args=(1.5, 1, 3, 1), dense_output=True)
    t = np.linspace(0, 15, 300)
    z = sol.sol(t)
    assert z.shape == (2, 300) and sol.success
    ref = scipy.integrate.solve_ivp(lotkavolterra, [0, 15], [10, 5], args=(1.5, 1, 3, 1), method="DOP853",
                                    rtol=1e-13, atol=1e-13)
    # The same with the high-order method, as the example goes on.
    sol = solve_ivp(lotkavolterra, [0, 15], [10, 5], args=(1.5, 1, 3, 1), method="DOP853",
                    rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(sol.y[:, -1], ref.y[:, -1], rtol=1e-6)


def test_scipy_example_minimize_bfgs_and_trust_ncg(capsys):
    from tavilon import minimize

    x0 = [1.3, 0.7, 0.8, 1.9, 1.2]
    res = minimize(rosen, x0, method='BFGS', jac=rosen_der, options={'gtol': 1e-6, 'disp': True})
    assert res.success and np.allclose(res.x, 1.0)
    res = minimize(rosen, x0, method='trust-ncg', jac=rosen_der, hess=rosen_hess,
                   options={'gtol': 1e-8, 'disp': True})
    assert res.success and np.allclose(res.x, 1.0)
    out = capsys.readouterr().out
    assert out.count("Current function value: 0.000000") == 2

    fun = lambda x: (x[0] - 1)**2 + (x[1] - 2.5)**2
    res = minimize(fun, (2, 0), method='BFGS')
    assert np.allclose(res.x, [1.0, 2.5], atol=1e-5)
    # minimize's own example: an objective with an extra argument, passed bare.
    res = minimize(lambda x, a: np.sum((x - a) ** 2), np.zeros(3), args=np.array([1.0, 2.0, 3.0]))
    assert np.allclose(res.x, [1.0, 2.0, 3.0], atol=1e-5)
