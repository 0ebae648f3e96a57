"""tavilon.minimize(method="L-BFGS-B", bounds=...): bounded Moré-Garbow-Hillstrom problems
against SciPy's L-BFGS-B, the forms bounds take, the call contract inside the box, and the
refusals."""

import sys
import warnings

import numpy as np
import pytest
import scipy.optimize

import tavilon
from mgh import PROBLEMS


def _box(p):
    """A box that cuts the problem off from its unconstrained minimiser: every other variable
    is bounded on one side at x0 and on the other half-way to the minimiser, so x0 lies on a
    bound and bounds are active at the solution."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        xs = scipy.optimize.minimize(p.f, p.x0, jac=p.g, method="L-BFGS-B").x
    lo, hi = np.full(p.n, -np.inf), np.full(p.n, np.inf)
    for i in range(0, p.n, 2):
        mid = p.x0[i] + 0.5 * (xs[i] - p.x0[i])
        if xs[i] > p.x0[i]:
            lo[i], hi[i] = p.x0[i], mid
        else:
            lo[i], hi[i] = mid, p.x0[i]
        if lo[i] == hi[i]:
            lo[i], hi[i] = p.x0[i] - 0.5, p.x0[i]
    return lo, hi


NAMES = ["Rosenbrock", "Freudenstein-Roth", "Beale", "Jennrich-Sampson", "Helical valley", "Bard", "Box 3D",
         "Powell singular", "Wood", "Kowalik-Osborne", "Osborne 1", "Watson n=6",
         "Extended Rosenbrock n=10", "Penalty I n=10", "Variably dimensioned n=10", "Trigonometric n=10",
         "Brown almost-linear n=10", "Discrete boundary value n=10", "Broyden tridiagonal n=10", "Chebyquad n=8"]
BOUNDED = [p for p in PROBLEMS if p.name in NAMES]
TIGHT = {"ftol": 1e-15, "gtol": 1e-6}


def projected_gradient(x, g, lo, hi):
    return np.max(np.abs(np.clip(x - g, lo, hi) - x))


@pytest.fixture(scope="module")
def runs():
    out = {}
    for p in BOUNDED:
        lo, hi = _box(p)
        bounds = list(zip(lo, hi))
        ours = tavilon.minimize(p.f, p.x0, jac=p.g, method="L-BFGS-B", bounds=bounds, options=TIGHT)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ref = scipy.optimize.minimize(p.f, p.x0, jac=p.g, method="L-BFGS-B", bounds=bounds, options=TIGHT)
        out[p.name] = (p, lo, hi, ours, ref)
    return out


@pytest.mark.parametrize("name", [p.name for p in BOUNDED])
def test_bounded_problems_reach_scipys_value_with_a_small_projected_gradient(runs, name):
    p, lo, hi, r, ref = runs[name]
    assert np.all(r.x >= lo) and np.all(r.x <= hi)
    assert np.any((r.x == lo) | (r.x == hi)), "the box was meant to be active at the solution"
    assert projected_gradient(r.x, r.jac, lo, hi) <= 1e-5, r.message
    assert r.fun <= ref.fun + 1e-8 * max(1.0, abs(ref.fun)), (r.fun, ref.fun)
    assert r.fun == p.f(r.x) and np.array_equal(r.jac, p.g(r.x))


def test_bounded_problems_need_no_more_calls_than_scipy_on_the_median(runs):
    ours = [r.nfev for _, _, _, r, _ in runs.values()]
    theirs = [ref.nfev for _, _, _, _, ref in runs.values()]
    assert np.median(ours) <= np.median(theirs), (ours, theirs)


def test_every_call_stays_inside_the_box_and_the_counts_are_true(record):
    p = next(q for q in PROBLEMS if q.name == "Rosenbrock")
    f, g = record(p.f), record(p.g)
    r = tavilon.minimize(f, [-1.2, 1.0], jac=g, bounds=[(-1.5, 0.5), (None, 2.0)])
    points = np.array([c[0] for c in f.calls])
    assert r.success and r.nfev == f.count and r.njev == g.count
    assert np.all(points[:, 0] >= -1.5) and np.all(points[:, 0] <= 0.5) and np.all(points[:, 1] <= 2.0)
    assert r.x[0] == 0.5 and r.x[1] == pytest.approx(0.25, abs=1e-5)


def test_differences_step_backwards_at_an_upper_bound(record):
    # x0 sits on its upper bound: a forward step there would leave the box.
    f = record(lambda x: float((x[0] - 3.0) ** 2 + (x[1] + 1.0) ** 2))
    r = tavilon.minimize(f, [1.0, 0.0], bounds=[(None, 1.0), (-0.5, None)])
    assert r.success and r.x[0] == 1.0 and r.x[1] == -0.5
    assert all(c[0][0] <= 1.0 and c[0][1] >= -0.5 for c in f.calls)
    ref = scipy.optimize.minimize(f.fn, [1.0, 0.0], method="L-BFGS-B", bounds=[(None, 1.0), (-0.5, None)])
    np.testing.assert_allclose(r.x, ref.x, atol=1e-8)


@pytest.mark.parametrize("bounds", [
    [(0.0, 2.0), (None, 0.5)],
    scipy.optimize.Bounds([0.0, -np.inf], [2.0, 0.5]),
    ((0.0, 2.0), (-np.inf, 0.5)),
], ids=["pairs with None", "Bounds", "tuple with inf"])
def test_bounds_forms_give_the_same_bits(bounds):
    r = tavilon.minimize(scipy.optimize.rosen, [1.5, 0.0], jac=scipy.optimize.rosen_der, method="L-BFGS-B",
                         bounds=bounds)
    ref = tavilon.minimize(scipy.optimize.rosen, [1.5, 0.0], jac=scipy.optimize.rosen_der, method="L-BFGS-B",
                           bounds=[(0.0, 2.0), (-np.inf, 0.5)])
    assert r.success and r.x.tobytes() == ref.x.tobytes() and r.nfev == ref.nfev
    assert r.x[1] == 0.5


def test_bounds_choose_l_bfgs_b_when_no_method_is_given_and_runs_repeat_bit_for_bit():
    runs = [tavilon.minimize(scipy.optimize.rosen, np.full(6, 0.5), bounds=[(0.4, 0.9)] * 6) for _ in range(3)]
    assert runs[0].message.startswith("CONVERGENCE")
    assert len({(r.x.tobytes(), r.fun, r.nfev, r.nit) for r in runs}) == 1
    assert set(runs[0]) >= {"x", "fun", "jac", "nit", "nfev", "njev", "status", "message", "success"}


def test_a_start_outside_the_box_is_clipped_with_a_warning(record):
    f = record(lambda x: float(np.sum((x - 5.0) ** 2)))
    with pytest.warns(RuntimeWarning, match="not within the specified bounds"):
        r = tavilon.minimize(f, [-3.0, 9.0], method="L-BFGS-B", bounds=[(0.0, 1.0), (2.0, 4.0)])
    assert f.calls[0][0].tolist() == [0.0, 4.0]
    assert r.success and r.x.tolist() == [1.0, 4.0]


def test_an_unconstrained_method_warns_and_ignores_bounds():
    with pytest.warns(RuntimeWarning, match="cannot handle constraints nor bounds"):
        r = tavilon.minimize(scipy.optimize.rosen, [-1.2, 1.0], method="BFGS", bounds=[(0, 0.5), (0, 0.5)])
    assert r.success and np.allclose(r.x, 1.0, atol=1e-4)


def test_limits_end_the_run_with_scipys_status():
    r = tavilon.minimize(scipy.optimize.rosen, [-1.2, 1.0], method="L-BFGS-B", bounds=[(-2, 2)] * 2,
                         options={"maxiter": 3})
    assert (r.status, r.success, r.nit) == (1, False, 3) and "ITERATIONS" in r.message
    r = tavilon.minimize(scipy.optimize.rosen, [-1.2, 1.0], method="L-BFGS-B", bounds=[(-2, 2)] * 2,
                         options={"maxfun": 10})
    assert r.status == 1 and not r.success and "EVALUATIONS" in r.message


def _f(x):
    return float(x @ x)


BAD = [
    (dict(bounds=[(1.0, 0.0), (None, None)]), ValueError, "lo <= hi; variable 0"),
    (dict(bounds=[(0.0, 1.0)]), ValueError, "one (lo, hi) pair per variable: 2; got 1"),
    (dict(bounds=[(0.0, np.nan), (0, 1)]), ValueError, "must not be NaN"),
    (dict(bounds=[(0.0, 1.0, 2.0), (0, 1)]), ValueError, "bounds[0] must be a pair"),
    (dict(bounds=5), TypeError, "bounds must be a sequence"),
    (dict(options={"maxcor": 0}), ValueError, "maxcor must be a positive int"),
    (dict(options={"maxls": 2**64}), ValueError, f"maxls must be at most {sys.maxsize}"),
    (dict(options={"maxiter": -1}), ValueError, "maxiter must be a non-negative int"),
    (dict(options={"gtol": "1e-5"}), TypeError, "option gtol must be a real number; got str"),
    (dict(options={"eps": 0.0}), ValueError, "eps must be positive"),
    (dict(options={"ftol": -1.0}), ValueError, "ftol must be non-negative"),
]


@pytest.mark.parametrize("kwargs, exc, words", BAD, ids=[b[2][:40] for b in BAD])
def test_refusals_name_what_was_wrong(kwargs, exc, words):
    with pytest.raises(exc) as info:
        tavilon.minimize(_f, [0.5, 0.5], **{"method": "L-BFGS-B", "bounds": [(0, 1)] * 2, **kwargs})
    assert words in str(info.value)


def test_an_unknown_option_warns_and_the_run_goes_on():
    with pytest.warns(tavilon.OptimizeWarning, match="Unknown solver options: c1"):
        res = tavilon.minimize(_f, [0.5, 0.5], method="L-BFGS-B", bounds=[(0, 1)] * 2, options={"c1": 0.1})
    assert res.success


def test_nelder_mead_takes_minimize_bounds_as_scipy():
    from scipy.optimize import rosen

    bounds = [(-2.0, 0.5), (None, 0.2)]
    ours = tavilon.minimize(rosen, [-1.2, 0.1], method="Nelder-Mead", bounds=bounds)
    ref = scipy.optimize.minimize(rosen, [-1.2, 0.1], method="Nelder-Mead", bounds=bounds)
    assert ours.x.tolist() == ref.x.tolist() and ours.nfev == ref.nfev
    assert ours.x[0] <= 0.5 and ours.x[1] <= 0.2


def _bfgs_model(h):
    """The direct BFGS updates of theta I by the run's pairs, oldest first: the model whose
    inverse `hess_inv` must be."""
    b = h.theta * np.eye(h.shape[0])
    for s, y in zip(h.sk, h.yk):
        bs = b @ s
        b = b - np.outer(bs, bs) / (s @ bs) + np.outer(y, y) / (y @ s)
    return b


@pytest.mark.parametrize("bounds", [None, [(-2.0, 1.0), (-2.0, 0.5)] * 2], ids=["free", "active bound"])
def test_hess_inv_is_the_inverse_of_the_runs_model(bounds):
    x0 = np.array([-1.2, 0.5, -1.2, 0.5])
    r = tavilon.minimize(scipy.optimize.rosen, x0, jac=scipy.optimize.rosen_der, method="L-BFGS-B",
                         bounds=bounds)
    h = r.hess_inv
    assert h.shape == (4, 4) and h.sk.shape == h.yk.shape and 1 <= len(h.sk) <= 10
    dense = h.todense()
    np.testing.assert_allclose(dense @ _bfgs_model(h), np.eye(4), atol=1e-8)
    np.testing.assert_allclose(dense, dense.T, rtol=0, atol=1e-12 * np.abs(dense).max())
    assert np.all(np.linalg.eigvalsh(dense) > 0)
    v = np.arange(1.0, 5.0)
    for product in (h @ v, h.dot(v), h.matvec(v), h(v), h.matmat(v[:, None])[:, 0]):
        np.testing.assert_array_equal(product, h.matvec(v))
    np.testing.assert_allclose(h @ v, dense @ v, rtol=1e-12)
    with pytest.raises(ValueError, match="dimension mismatch"):
        h @ np.ones(3)


def test_hess_inv_of_a_run_that_keeps_no_pair_is_the_identity():
    r = tavilon.minimize(lambda x: float(x @ x), np.zeros(3), method="L-BFGS-B", bounds=[(-1, 1)] * 3)
    assert r.nit == 0 and r.hess_inv.sk.shape == (0, 3)
    np.testing.assert_array_equal(r.hess_inv.todense(), np.eye(3))
