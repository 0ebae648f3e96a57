"""tavilon.minimize: the Moré-Garbow-Hillstrom problems against SciPy's BFGS, the call
contract, saddles and curvature, the core's methods by name, compiled objectives, and every
way a call can be refused."""

import ctypes
import functools
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.optimize

import _Tavilon as core
import tavilon
from mgh import LARGE, PROBLEMS, Problem


@functools.lru_cache(maxsize=None)
def scipy_bfgs(name):
    p = next(q for q in PROBLEMS + LARGE if q.name == name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return scipy.optimize.minimize(p.f, p.x0, jac=p.g, method="BFGS")


# The fixture is trusted only after its data reproduce the published minima.
@pytest.mark.parametrize("p", [p for p in PROBLEMS + LARGE[:2] if p.xstar is not None], ids=lambda p: p.name)
def test_problem_data_give_the_published_minimum_at_the_published_minimiser(p):
    xstar = np.asarray(p.xstar, dtype=float)
    assert p.f(xstar) == pytest.approx(p.fstar, abs=1e-20)
    assert np.max(np.abs(p.g(xstar))) <= 1e-10 * max(1.0, np.max(np.abs(xstar)))


@pytest.mark.parametrize("p", PROBLEMS + LARGE[:2], ids=lambda p: p.name)
def test_problem_gradients_agree_with_central_differences(p):
    x = p.x0 + 0.1 * np.cos(np.arange(p.n))  # off the start's special values
    g = p.g(x)
    fd = np.array([(p.f(x + h * e) - p.f(x - h * e)) / (2 * h)
                   for e, h in ((e, 1e-6 * max(1.0, abs(xi))) for e, xi in zip(np.eye(p.n), x))])
    np.testing.assert_allclose(g, fd, rtol=1e-4, atol=1e-6 * max(1.0, np.max(np.abs(g))))


def test_problems_with_only_a_published_value_are_reached_by_the_oracle():
    # Where the paper gives only f*, SciPy's BFGS reaching it checks the data.
    reached = [p.name for p in PROBLEMS if p.xstar is None and p.reached(scipy_bfgs(p.name).fun)]
    assert {"Jennrich-Sampson", "Bard", "Gaussian", "Meyer", "Kowalik-Osborne", "Brown-Dennis",
            "Osborne 1", "Osborne 2", "Watson n=6", "Chebyquad n=8", "Trigonometric n=10"} <= set(reached)


@pytest.mark.parametrize("method", ["BFGS", "trust-ncg"])
@pytest.mark.parametrize("p", PROBLEMS + LARGE[:2], ids=lambda p: p.name)
def test_reaches_the_minimum_wherever_scipy_bfgs_does(method, p):
    ref = scipy_bfgs(p.name)
    if not p.reached(ref.fun):
        pytest.skip("SciPy's BFGS does not reach it either")
    r = tavilon.minimize(p.f, p.x0, jac=p.g, method=method)
    assert p.reached(r.fun), (r.fun, r.message)
    assert r.status in (0, 2) and r.success == (r.status == 0)
    assert r.fun == p.f(r.x)
    np.testing.assert_array_equal(r.jac, p.g(r.x))


def test_bfgs_needs_no_more_calls_than_scipy_on_the_median_problem():
    ours = [tavilon.minimize(p.f, p.x0, jac=p.g).nfev for p in PROBLEMS]
    theirs = [scipy_bfgs(p.name).nfev for p in PROBLEMS]
    assert np.median(ours) <= np.median(theirs), (ours, theirs)
    assert sum(ours) <= sum(theirs)


@pytest.mark.parametrize("n", [10, 100])
def test_bfgs_needs_no_more_calls_than_scipy_on_rosenbrock(n):
    # The bench's problem: SciPy's own objective and gradient, from (-1.2, 1, -1.2, 1, ...).
    x0 = np.tile([-1.2, 1.0], n // 2)
    r = tavilon.minimize(scipy.optimize.rosen, x0, jac=scipy.optimize.rosen_der)
    ref = scipy.optimize.minimize(scipy.optimize.rosen, x0, jac=scipy.optimize.rosen_der, method="BFGS")
    assert r.success and r.fun <= 1e-10
    assert r.nfev <= ref.nfev, (r.nfev, ref.nfev)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS"])
@pytest.mark.parametrize("name", ["Freudenstein-Roth", "Jennrich-Sampson"])
def test_a_tight_gtol_is_reached_where_f_changes_less_than_its_rounding(method, name):
    # Near these minima f (about 49 and 124) changes by less than its rounding while the
    # gradient still exceeds 1e-8: the search must decide on the slope, not on f.
    p = next(q for q in PROBLEMS if q.name == name)
    r = tavilon.minimize(p.f, p.x0, jac=p.g, method=method, options={"gtol": 1e-8})
    assert r.success and np.max(np.abs(r.jac)) <= 1e-8 and p.reached(r.fun), r.message


def _third_draw():
    rng = np.random.default_rng(0)
    rng.uniform(-2, 2, 3), rng.uniform(-2, 2, 4)
    return rng.uniform(-2, 2, 5)


@pytest.mark.parametrize("x0", [np.array([-1.2, 1.0, -1.2, 1.0, -1.2]), _third_draw()], ids=["usual", "random"])
def test_difference_gradient_stops_at_its_noise_instead_of_crawling(record, x0):
    # Near the minimum a forward-difference gradient is off by about h f''/2 ~ 1e-5, so f no
    # longer confirms the decrease its slope promises; the run still ends, and succeeds.
    f = record(scipy.optimize.rosen)
    r = tavilon.minimize(f, x0)
    ref = scipy.optimize.minimize(scipy.optimize.rosen, x0, method="BFGS")
    assert r.success and r.fun < 1e-9 and r.nfev == f.count
    assert r.nfev <= 3 * ref.nfev, (r.nfev, ref.nfev)


def test_a_difference_gradient_at_its_rounding_floor_says_so():
    # f is about 8.6e4, so forward differences carry an error near eps f / h ~ 1e-3 per
    # component: gtol = 1e-5 cannot be confirmed, and the message must say why.
    # Pairs measured there change the gradient by its rounding alone; learning from them
    # filled the estimate with noise and doubled the calls before the run gave up.
    p = next(q for q in PROBLEMS if q.name == "Brown-Dennis")
    r = tavilon.minimize(p.f, p.x0)
    assert r.status == 2 and not r.success and "within its own error" in r.message
    assert p.reached(r.fun)
    ref = scipy.optimize.minimize(p.f, p.x0, method="BFGS")
    assert r.nfev <= 2 * ref.nfev, (r.nfev, ref.nfev)


# Standard starts where forward differences once cost many times SciPy's calls. On Watson
# (n = 9) the truncation error h f''/2 of the steep directions turned the slope along flat
# ones: bounding it by the newest pair's curvature accepted steps of 1e-9 on a decrease of
# f within its noise, and their pairs wrecked the estimate.
@pytest.mark.parametrize("name", [
    "Watson n=9",
    pytest.param("Penalty I n=4", marks=pytest.mark.xfail(
        strict=True, reason="the first search ends in the far well of the quartic term; the exact "
                            "gradient takes 3x SciPy's calls too")),
    pytest.param("Brown-Dennis", marks=pytest.mark.xfail(
        strict=True, reason="SciPy succeeds where its absolute steps round every difference to 0; "
                            "our relative steps stop at one rounding of f over the step")),
])
def test_difference_gradient_needs_at_most_three_times_scipys_calls(name):
    p = next(q for q in PROBLEMS if q.name == name)
    r = tavilon.minimize(p.f, p.x0)
    ref = scipy.optimize.minimize(p.f, p.x0, method="BFGS")
    assert r.nfev <= 3 * ref.nfev, (r.nfev, ref.nfev)
    assert r.success or not ref.success, r.message


@pytest.mark.parametrize("p", LARGE, ids=lambda p: p.name)
def test_lbfgs_solves_the_large_extended_problems(p):
    r = tavilon.minimize(p.f, p.x0, jac=p.g, method="L-BFGS", options={"gtol": 1e-6})
    assert r.fun <= 1e-8 and r.success, r.message


def rosen(x):
    return (1.0 - x[0]) ** 2 + 100.0 * (x[1] - x[0] ** 2) ** 2


def rosen_grad(x):
    return [-2.0 * (1.0 - x[0]) - 400.0 * x[0] * (x[1] - x[0] ** 2), 200.0 * (x[1] - x[0] ** 2)]


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS"])
def test_line_search_methods_call_fun_then_jac_at_every_point(record, method):
    f, g = record(rosen), record(rosen_grad)
    r = tavilon.minimize(f, [-1.2, 1.0], jac=g, method=method)
    assert r.success and r.nfev == f.count == r.njev == g.count
    assert [c[0].tolist() for c in f.calls] == [c[0].tolist() for c in g.calls]
    assert f.calls[0][0].tolist() == [-1.2, 1.0]
    assert all(type(c[0]) is np.ndarray and c[0].dtype == np.float64 for c in f.calls)


@pytest.mark.parametrize("keep", [True, False], ids=["kept", "dropped"])
def test_each_call_gets_a_fresh_array_that_the_run_never_changes(keep):
    # An array the function drops may be refilled for the next call; one it keeps never is.
    seen, points = [], []

    def f(x):
        points.append(x.tolist())
        if keep:
            seen.append(x)
        value = rosen(x)
        x[:] = 1e9  # the caller's scribbles must not reach the minimiser
        return value

    r = tavilon.minimize(f, [-1.2, 1.0], jac=rosen_grad)
    assert r.success and len({id(x) for x in seen}) == len(seen)
    reference = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad)
    assert r.x.tobytes() == reference.x.tobytes()
    assert 1e9 not in np.ravel(points) and points[0] == [-1.2, 1.0]
    if keep:
        assert all(x.tolist() == [1e9, 1e9] for x in seen)


def test_jac_may_return_its_argument():
    r = tavilon.minimize(lambda x: 0.5 * float(x @ x), [3.0, -4.0], jac=lambda x: x)
    assert r.success and np.all(np.abs(r.x) <= 1e-5) and r.jac.tolist() == r.x.tolist()


def test_a_result_list_emptied_while_read_is_refused_not_read_past(emptying_list):
    with pytest.raises(ValueError, match="`jac` must return a 1-D array of length 2; it returned a list of length 0"):
        tavilon.minimize(_f, [1.0, 2.0], jac=lambda x: emptying_list(2.0 * x[0], 2.0 * x[1]))


def test_a_pair_emptied_while_f_converts_still_yields_its_gradient(emptying_list):
    # The pair is read as returned: f's conversion cannot take g away.
    r = tavilon.minimize(lambda x: emptying_list(_f(x), _g(x)), [1.0, 2.0], jac=True)
    apart = tavilon.minimize(_f, [1.0, 2.0], jac=_g)
    assert r.success and r.x.tobytes() == apart.x.tobytes() and r.nfev == apart.nfev


def test_forward_differences_step_each_component_once_after_the_point_itself(record):
    f = record(rosen)
    x0 = [-1.2, 1.0]
    r = tavilon.minimize(f, x0, method="BFGS", options={"maxiter": 0})
    assert r.nfev == f.count == 3 and r.njev == 0
    points = np.array([c[0] for c in f.calls])
    h = np.sqrt(np.finfo(float).eps) * np.array([1.2, 1.0])
    np.testing.assert_array_equal(points[0], x0)
    # Steps go away from zero, and what was added is exactly what divides.
    np.testing.assert_allclose(points[1] - x0, [-h[0], 0.0], rtol=1e-8)
    np.testing.assert_allclose(points[2] - x0, [0.0, h[1]], rtol=1e-8)
    np.testing.assert_allclose(r.jac, rosen_grad(x0), rtol=1e-6)


def test_central_differences_call_plus_then_minus_per_component(record):
    f = record(rosen)
    tavilon.minimize(f, [-1.2, 1.0], jac="3-point", options={"maxiter": 0})
    steps = np.array([c[0] for c in f.calls]) - [-1.2, 1.0]
    assert f.count == 5
    assert (np.sign(steps[1:]) == [[-1, 0], [1, 0], [0, 1], [0, -1]]).all()


def test_jac_true_takes_f_and_g_from_one_call(record):
    fg = record(lambda x: (rosen(x), np.array(rosen_grad(x))))
    r = tavilon.minimize(fg, [-1.2, 1.0], jac=True)
    apart = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad)
    assert r.nfev == fg.count == r.njev == apart.nfev
    assert r.x.tobytes() == apart.x.tobytes()


def test_trust_ncg_calls_hess_once_per_accepted_point(record):
    def hess(x):
        return [[2.0 - 400.0 * (x[1] - 3.0 * x[0] ** 2), -400.0 * x[0]], [-400.0 * x[0], 200.0]]

    h = record(hess)
    r = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad, hess=h, method="trust-ncg")
    assert r.success and r.nhev == h.count <= r.nit + 1
    assert np.allclose(r.x, 1.0)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS", "trust-ncg"])
def test_same_bits_every_run_and_for_every_kind_of_result(method):
    def as_tuple(x):
        return tuple(rosen_grad(x))

    def as_array(x):
        return np.array(rosen_grad(x))

    runs = [tavilon.minimize(rosen, [-1.2, 1.0], jac=j, method=method) for j in (rosen_grad, as_tuple, as_array, rosen_grad)]
    assert len({(r.x.tobytes(), r.fun, r.nfev) for r in runs}) == 1


# A saddle of x^2 - y^2 + y^4 at the origin; its minima are (0, +-1/sqrt(2)) with f = -1/4.
def saddle(x):
    return x[0] ** 2 - x[1] ** 2 + x[1] ** 4


def saddle_grad(x):
    return [2.0 * x[0], -2.0 * x[1] + 4.0 * x[1] ** 3]


@pytest.mark.parametrize("x0", [[0.0, 0.0], [1.0, 0.0], [1e-9, 0.0]])
def test_trust_ncg_leaves_a_saddle_instead_of_reporting_success_there(x0):
    r = tavilon.minimize(saddle, x0, jac=saddle_grad, method="trust-ncg")
    assert r.success and r.fun == pytest.approx(-0.25, abs=1e-12)
    assert abs(r.x[1]) == pytest.approx(1 / math.sqrt(2), abs=1e-6)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS"])
def test_line_search_methods_go_downhill_off_a_saddle(method):
    r = tavilon.minimize(saddle, [1.0, 1e-3], jac=saddle_grad, method=method)
    assert r.success and r.fun == pytest.approx(-0.25, abs=1e-10)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS", "trust-ncg"])
def test_negative_curvature_on_the_way_does_not_spoil_the_estimate(method):
    # From 0.5 the first step crosses the region where cos is concave; a method that
    # applies updates with s.y < 0 stops short of the minimum at pi.
    r = tavilon.minimize(lambda x: math.cos(x[0]), 0.5, jac=lambda x: [-math.sin(x[0])], method=method)
    assert r.success and r.x[0] == pytest.approx(math.pi, abs=1e-5)


def test_overflow_on_a_trial_step_is_a_step_too_far():
    # exp overflows to inf on long trial steps; the search backs off instead of failing.
    p = next(q for q in PROBLEMS if q.name == "Jennrich-Sampson")
    with np.errstate(over="ignore"):
        r = tavilon.minimize(p.f, p.x0, jac=p.g, options={"maxiter": 200})
    assert p.reached(r.fun)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS", "trust-ncg"])
def test_nan_beyond_an_edge_is_never_taken(method):
    # The minimum of the finite part lies beyond x = 3, where f is NaN.
    def f(x):
        return (x[0] - 5.0) ** 2 if x[0] < 3.0 else math.nan

    r = tavilon.minimize(f, [0.0], jac=lambda x: [2.0 * (x[0] - 5.0)], method=method)
    assert math.isfinite(r.fun) and r.x[0] < 3.0 and r.x[0] > 2.9
    assert r.status == 2 and not r.success and r.nfev < 300


def test_no_decrease_to_be_found_stalls_with_a_message_instead_of_running_to_maxiter(record):
    # A gradient that promises a decrease f never delivers.
    f = record(lambda x: 1.0)
    r = tavilon.minimize(f, [0.5], jac=lambda x: [1.0], options={"maxiter": 10000})
    assert r.status == 2 and not r.success and "line search" in r.message
    assert r.x.tolist() == [0.5] and f.count <= 21


def test_callback_forms_and_stop_iteration():
    xs, results = [], []
    tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad, callback=lambda xk: xs.append(xk))

    def cb(intermediate_result):
        results.append(intermediate_result)
        if intermediate_result.nit == 3:
            raise StopIteration

    r = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad, callback=cb)
    assert len(xs) > 3 and r.status == 99 and not r.success and r.nit == 3
    assert isinstance(results[0], tavilon.OptimizeResult)
    assert list(results[0]) == ["x", "fun", "jac", "nit"]
    assert results[0].fun == rosen(results[0].x) and results[0].jac.tolist() == list(rosen_grad(results[0].x))
    np.testing.assert_array_equal(results[2].x, xs[2])
    np.testing.assert_array_equal(results[-1].x, r.x)


@pytest.mark.parametrize("method", ["BFGS", "L-BFGS", "trust-ncg"])
def test_intermediate_result_may_be_keyword_only(method):
    # SciPy passes it by keyword, so callback(*, intermediate_result) is a form it takes.
    seen = []
    r = tavilon.minimize(rosen, [-1.2, 1.0], jac=rosen_grad, method=method,
                         callback=lambda *, intermediate_result: seen.append(intermediate_result.nit))
    assert r.success and seen == list(range(1, r.nit + 1))


def test_args_reach_fun_and_jac():
    r = tavilon.minimize(lambda x, a: (x[0] - a) ** 2, [0.0], args=(3.0,), jac=lambda x, a: [2 * (x[0] - a)])
    assert r.x[0] == pytest.approx(3.0)


CORE = [
    ("gradient-descent", core.optim.gradient_descent, core.optim.GDOptions, {"lr": 1e-3, "maxiter": 300}),
    ("adam", core.optim.adam, core.optim.AdamOptions, {"lr": 0.05, "maxiter": 300}),
    ("damped-newton", None, core.optim.NewtonOptions, {"maxiter": 20}),
    ("bfgs-armijo", core.optim.bfgs, core.optim.BFGSOptions, {"maxiter": 40}),
]


@pytest.mark.parametrize("method, fn, options_class, options", CORE, ids=[c[0] for c in CORE])
def test_core_methods_give_the_cores_bits_and_calls(record, method, fn, options_class, options):
    f, g = record(rosen), record(rosen_grad)
    if fn is None:
        r = tavilon.minimize(f, [-1.2, 1.0], method=method, options=options)
    else:
        r = tavilon.minimize(f, [-1.2, 1.0], jac=g, method=method, options=options)
    opts = options_class()
    for k, v in options.items():
        setattr(opts, "max_iter" if k == "maxiter" else k, v)
    cf = record(lambda v: rosen([v[0], v[1]]))
    cg = record(lambda v: core.Vector(rosen_grad([v[0], v[1]])))
    start = core.Vector([-1.2, 1.0])
    ref = core.optim.newton(cf, start, opts) if fn is None else fn(cf, cg, start, opts)
    assert r.x.tobytes() == np.array([ref.x[0], ref.x[1]]).tobytes()
    assert (r.fun, r.nit, r.success, r.message) == (ref.f_val, ref.iterations, ref.converged, ref.message)
    assert (r.nfev, r.njev) == (cf.count, cg.count if fn is not None else 0)
    assert [c[0].tolist() for c in f.calls] == [list(c[0]) for c in cf.calls]


# Refusals: (arguments, exception, words the message must hold).
def _f(x):
    return float(x @ x)


def _g(x):
    return 2 * x


BAD = [
    (dict(fun=_f, x0=[[1.0, 2.0]]), ValueError, "x0 must be 1-D"),
    (dict(fun=_f, x0=[]), ValueError, "x0 must not be empty"),
    (dict(fun=_f, x0=[1.0, 2j]), TypeError, "x0 must be a 1-D array of real numbers; it holds complex values"),
    (dict(fun=_f, x0=[1.0, math.nan]), ValueError, "x0 must be finite"),
    (dict(fun=_f, x0=["a"]), TypeError, "x0"),
    (dict(fun=_f, x0=[1.0], method="COBYLA"), ValueError, "unknown method 'COBYLA'"),
    (dict(fun=_f, x0=[1.0], options={"gtol": -1.0}), ValueError, "gtol must be non-negative"),
    (dict(fun=_f, x0=[1.0], options={"maxiter": -1}), ValueError, "maxiter must be a non-negative int"),
    (dict(fun=_f, x0=[1.0], options={"maxiter": 2.5}), ValueError, "maxiter"),
    (dict(fun=_f, x0=[1.0], options={"maxiter": 2**64}), ValueError, f"maxiter must be at most {sys.maxsize}"),
    (dict(fun=_f, x0=[1.0], method="adam", jac=_g, options={"maxiter": 2**64}), ValueError, "maxiter must be at most"),
    (dict(fun=_f, x0=[1.0], options={"maxls": 2**63}), ValueError, "maxls must be at most"),
    (dict(fun=_f, x0=[1.0], method="L-BFGS", options={"maxcor": 2**64}), ValueError, "maxcor must be at most"),
    (dict(fun=_f, x0=[1.0], options={"c1": 0.6}), ValueError, "c1 must lie in (0, 0.5)"),
    (dict(fun=_f, x0=[1.0], options={"c2": 1e-5}), ValueError, "c2 must lie in (c1, 1)"),
    (dict(fun=_f, x0=[1.0], options={"maxls": 0}), ValueError, "maxls must be a positive int"),
    (dict(fun=_f, x0=[1.0], options={"norm": 1}), ValueError, "norm must be inf"),
    (dict(fun=_f, x0=[1.0], options={"gtol": None}), TypeError, "option gtol must be a real number; got NoneType"),
    (dict(fun=_f, x0=[1.0], method="trust-ncg", options={"eta": "0.1"}), TypeError, "option eta must be a real number"),
    (dict(fun=_f, x0=[1.0], method="L-BFGS", options={"maxcor": 0}), ValueError, "maxcor must be a positive int"),
    (dict(fun=_f, x0=[1.0], method="trust-ncg", options={"eta": 0.3}), ValueError, "eta must lie in [0, 0.25)"),
    (dict(fun=_f, x0=[1.0], method="trust-ncg", options={"initial_trust_radius": 0}), ValueError,
     "initial_trust_radius must be positive"),
    (dict(fun=_f, x0=[1.0], method="trust-ncg", options={"max_trust_radius": 0.5}), ValueError,
     "max_trust_radius must be finite and at least initial_trust_radius"),
    (dict(fun=_f, x0=[1.0], hess=lambda x: [[2.0]]), ValueError, "only trust-ncg"),
    (dict(fun=_f, x0=[1.0], jac="cs"), ValueError, "jac must be"),
    (dict(fun=_f, x0=[1.0], method="adam"), ValueError, "needs jac"),
    (dict(fun=_f, x0=[1.0], method="adam", jac=_g, callback=print), ValueError, "takes no callback"),
    (dict(fun=lambda x: "1", x0=[1.0]), TypeError, "`fun` must return a real number; it returned str"),
    (dict(fun=lambda x: x, x0=[1.0, 2.0]), TypeError, "`fun` must return a scalar; it returned an array of shape (2,)"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: [1.0, 2.0, 3.0]), ValueError,
     "`jac` must return a 1-D array of length 2; it returned a list of length 3"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: np.ones((2, 1))), ValueError,
     "`jac` must return a 1-D array of length 2; it returned an array of shape (2, 1)"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: [1.0, "b"]), TypeError, "`jac` must return real numbers; element 1 is str"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: None), TypeError, "`jac` must return a 1-D array of 2 real numbers; it returned NoneType"),
    (dict(fun=_f, x0=[1.0], jac=True), TypeError, "`fun` must return a pair (f, g) when jac=True; it returned float"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=_g, method="trust-ncg", hess=lambda x: np.eye(3)), ValueError,
     "`hess` must return an array of shape (2, 2); it returned one of shape (3, 3)"),
    # Complex results are refused, not cut to their real parts with a warning.
    (dict(fun=lambda x: np.complex128(_f(x)), x0=[1.0]), TypeError,
     "`fun` must return real numbers; it returned complex values (numpy.complex128)"),
    (dict(fun=lambda x: np.array(_f(x) + 1j), x0=[1.0]), TypeError, "`fun` must return real numbers; it returned complex"),
    (dict(fun=lambda x: np.complex64(_f(x)), x0=[1.0], method="adam", jac=_g), TypeError,
     "`fun` must return real numbers; it returned complex values"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: _g(x) + 0j), TypeError,
     "`jac` must return real numbers; it returned complex values (an array of complex128)"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: [np.complex64(1.0), 2.0]), TypeError, "`jac` must return real numbers"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=lambda x: _g(x) + 0j, method="bfgs-armijo"), TypeError,
     "`jac` must return real numbers; it returned complex values"),
    (dict(fun=lambda x: (_f(x), _g(x).astype(complex)), x0=[1.0, 2.0], jac=True), TypeError, "must return real numbers"),
    (dict(fun=_f, x0=[1.0, 2.0], jac=_g, method="trust-ncg", hess=lambda x: 2j * np.eye(2)), TypeError,
     "`hess` must return real numbers; it returned complex values"),
]


@pytest.mark.parametrize("kwargs, exc, words", BAD, ids=[b[2][:40] for b in BAD])
def test_refusals_name_what_was_wrong(kwargs, exc, words):
    with pytest.raises(exc) as info:
        tavilon.minimize(**kwargs)
    assert words in str(info.value)


# Numbers in option messages read as Python writes them: the shortest text that reads back
# as the value given, never rounded to a few digits.
OPTION_MESSAGES = [
    ("BFGS", {"gtol": -1.0}, "gtol must be non-negative; got -1.0"),
    ("BFGS", {"c1": 0.1234567, "c2": 0.1}, "c2 must lie in (c1, 1) = (0.1234567, 1); got 0.1"),
    ("L-BFGS", {"finite_diff_rel_step": 1.0000001},
     "finite_diff_rel_step must lie in [0, 1) (0: the default); got 1.0000001"),
    ("trust-ncg", {"initial_trust_radius": 2.0, "max_trust_radius": 1.5},
     "max_trust_radius must be finite and at least initial_trust_radius (2.0); got 1.5"),
    ("L-BFGS-B", {"ftol": -1e-300}, "ftol must be non-negative; got -1e-300"),
    ("L-BFGS-B", {"eps": 0.0}, "eps must be positive and finite; got 0.0"),
]


@pytest.mark.parametrize("method, options, message", OPTION_MESSAGES)
def test_option_messages_write_numbers_exactly(method, options, message):
    with pytest.raises(ValueError) as info:
        tavilon.minimize(_f, [1.0, 2.0], method=method, jac=_g, options=options)
    assert str(info.value) == message


class Refusing:
    """A result whose conversion raises the caller's own exception."""

    class Own(Exception):
        pass

    def __array__(self, *args, **kwargs):
        raise Refusing.Own("from __array__")


@pytest.mark.parametrize("kwargs", [
    dict(jac=lambda x: Refusing()),
    dict(jac=True, fun=lambda x: (_f(x), Refusing())),
    dict(jac=_g, hess=lambda x: Refusing(), method="trust-ncg"),
], ids=["jac", "jac=True", "hess"])
def test_an_exception_raised_while_reading_a_result_is_the_callers_own(kwargs):
    # Only NumPy's "cannot read this" errors become our messages; anything else is re-raised.
    with pytest.raises(Refusing.Own, match="from __array__"):
        tavilon.minimize(**{"fun": _f, "x0": [1.0, 2.0], **kwargs})


def test_options_are_checked_before_any_call(record):
    f = record(_f)
    with pytest.raises(ValueError):
        tavilon.minimize(f, [1.0], options={"c2": 2.0})
    assert f.count == 0


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_start_without_a_finite_value_is_reported_not_raised(value):
    r = tavilon.minimize(lambda x: value, [1.0], jac=lambda x: [0.0])
    assert r.status == 3 and not r.success and r.nfev == 1 and "not finite at x0" in r.message


def test_an_exception_in_fun_reaches_the_caller_unchanged():
    class Boom(Exception):
        pass

    calls = []

    def f(x):
        calls.append(1)
        if len(calls) == 5:
            raise Boom("fifth")
        return rosen(x)

    with pytest.raises(Boom, match="fifth"):
        tavilon.minimize(f, [-1.2, 1.0], jac=rosen_grad)


# Compiled objectives: a C library built here with ctypes, and a Numba cfunc.
C_SOURCE = r"""
#include <math.h>
#include <stdint.h>
double edge(const double *x, int64_t n, void *data) {
    return x[0] < 3.0 ? (x[0] - 5.0) * (x[0] - 5.0) : NAN;
}
void edge_grad(const double *x, double *g, int64_t n, void *data) { g[0] = 2.0 * (x[0] - 5.0); }
double rosen(const double *x, int64_t n, void *data) {
    const double *p = (const double *)data;
    double a = p ? p[0] : 1.0, b = p ? p[1] : 100.0, s = 0.0;
    for (int64_t i = 0; i + 1 < n; ++i) {
        double u = a - x[i], v = x[i + 1] - x[i] * x[i];
        s = s + (u * u + b * (v * v));
    }
    return s;
}
void rosen_grad(const double *x, double *g, int64_t n, void *data) {
    const double *p = (const double *)data;
    double a = p ? p[0] : 1.0, b = p ? p[1] : 100.0;
    for (int64_t i = 0; i < n; ++i) g[i] = 0.0;
    for (int64_t i = 0; i + 1 < n; ++i) {
        double v = x[i + 1] - x[i] * x[i];
        g[i] = g[i] + (-2.0 * (a - x[i]) - 4.0 * b * x[i] * v);
        g[i + 1] = g[i + 1] + 2.0 * b * v;
    }
}
"""


def py_rosen(x, a=1.0, b=100.0):
    s = 0.0
    for i in range(len(x) - 1):
        u, v = a - x[i], x[i + 1] - x[i] * x[i]
        s = s + (u * u + b * (v * v))
    return s


def py_rosen_grad(x, a=1.0, b=100.0):
    g = [0.0] * len(x)
    for i in range(len(x) - 1):
        v = x[i + 1] - x[i] * x[i]
        g[i] = g[i] + (-2.0 * (a - x[i]) - 4.0 * b * x[i] * v)
        g[i + 1] = g[i + 1] + 2.0 * b * v
    return g


@pytest.fixture(scope="module")
def clib(tmp_path_factory):
    d = tmp_path_factory.mktemp("clib")
    (d / "rosen.c").write_text(C_SOURCE)
    subprocess.run(["cc", "-O2", "-ffp-contract=off", "-shared", "-fPIC", "-o", str(d / "rosen.so"), str(d / "rosen.c")],
                   check=True)
    lib = ctypes.CDLL(str(d / "rosen.so"))
    dp = ctypes.POINTER(ctypes.c_double)
    fun = ctypes.CFUNCTYPE(ctypes.c_double, dp, ctypes.c_int64, ctypes.c_void_p)(("rosen", lib))
    jac = ctypes.CFUNCTYPE(None, dp, dp, ctypes.c_int64, ctypes.c_void_p)(("rosen_grad", lib))
    return lib, fun, jac


def test_a_compiled_nan_is_a_step_too_far_as_in_python(clib):
    lib = clib[0]
    dp = ctypes.POINTER(ctypes.c_double)
    fun = ctypes.CFUNCTYPE(ctypes.c_double, dp, ctypes.c_int64, ctypes.c_void_p)(("edge", lib))
    jac = ctypes.CFUNCTYPE(None, dp, dp, ctypes.c_int64, ctypes.c_void_p)(("edge_grad", lib))
    native = tavilon.minimize(fun, [0.0], jac=jac)
    python = tavilon.minimize(lambda x: (x[0] - 5.0) ** 2 if x[0] < 3.0 else math.nan, [0.0],
                              jac=lambda x: [2.0 * (x[0] - 5.0)])
    assert native.status == python.status == 2 and math.isfinite(native.fun)
    assert (native.x.tobytes(), native.nfev) == (python.x.tobytes(), python.nfev)


X0 = np.tile([-1.2, 1.0], 5)


@pytest.mark.parametrize("method, low_level", [("BFGS", False), ("L-BFGS", False), ("trust-ncg", False), ("BFGS", True)])
def test_a_compiled_objective_gives_the_bits_of_the_same_python_function(clib, method, low_level):
    _, fun, jac = clib
    if low_level:
        fun, jac = scipy.LowLevelCallable(fun), scipy.LowLevelCallable(jac)
    native = tavilon.minimize(fun, X0, jac=jac, method=method)
    python = tavilon.minimize(py_rosen, X0, jac=py_rosen_grad, method=method)
    assert native.success
    assert native.x.tobytes() == python.x.tobytes()
    assert (native.fun, native.nit, native.nfev, native.njev) == (python.fun, python.nit, python.nfev, python.njev)
    # A compiled fun with differences for the gradient, too.
    assert tavilon.minimize(fun, X0).x.tobytes() == tavilon.minimize(py_rosen, X0).x.tobytes()


def test_user_data_carries_the_parameters(clib):
    _, fun, jac = clib
    params = np.array([2.0, 10.0])
    r = tavilon.minimize(fun, X0, args=(params,), jac=jac)
    ref = tavilon.minimize(py_rosen, X0, args=(2.0, 10.0), jac=py_rosen_grad)
    assert r.x.tobytes() == ref.x.tobytes()
    assert r.success and r.x.tobytes() != tavilon.minimize(fun, X0, jac=jac).x.tobytes()


def test_a_wrong_signature_is_refused_before_anything_runs(clib):
    lib = clib[0]
    wrong = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_int32, ctypes.c_void_p)(("rosen", lib))
    with pytest.raises(ValueError, match="`fun` is a ctypes function pointer with the C signature"):
        tavilon.minimize(wrong, X0)
    with pytest.raises(ValueError, match="`jac`"):
        tavilon.minimize(clib[1], X0, jac=clib[1])


def test_a_numba_cfunc_gives_the_bits_of_the_python_function():
    pytest.importorskip("numba")
    from compiled_rosenbrock import rosenbrock_cfuncs

    f, g = rosenbrock_cfuncs()
    native = tavilon.minimize(f, X0, jac=g, method="L-BFGS")
    python = tavilon.minimize(py_rosen, X0, jac=py_rosen_grad, method="L-BFGS")
    assert native.success and native.x.tobytes() == python.x.tobytes()


def test_compiled_runs_in_threads_match_the_sequential_runs(clib):
    # Compiled functions run without the GIL: a sweep over parameters on threads.
    from concurrent.futures import ThreadPoolExecutor

    _, fun, jac = clib
    sweep = [np.array([a, 100.0]) for a in (0.5, 1.0, 1.5, 2.0)]

    def run(params):
        return tavilon.minimize(fun, X0, args=(params,), jac=jac, method="L-BFGS").x.tobytes()

    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(run, sweep))
    assert threaded == [run(p) for p in sweep]
