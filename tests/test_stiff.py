"""tavilon.solve_ivp's implicit methods on the stiff problems of the Bari test set, the forms
of the Jacobian, its column grouping, the mass matrix, events and dense output, and every
way a run can fail."""
import functools
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse

import tavilon
from stiff_problems import PROBLEMS, POLLU, rober, rober_jac, vdpol, vdpol_jac

METHODS = ["Radau", "BDF"]

# E5's value at t = 1000 by SciPy's Radau at rtol 1e-13, atol 1e-30.
E5_REFERENCE = (0.0016180769999072943, 1.382237030498141e-10, 8.251573500683415e-12,
                1.299721295491469e-10)


def scaled_error(y, ref, rtol, atol):
    return float(np.max(np.abs(y - ref) / (atol + rtol * np.abs(ref))))


@pytest.mark.parametrize("rtol", [1e-4, 1e-7])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("problem", PROBLEMS, ids=[p.name for p in PROBLEMS])
def test_reaches_the_published_reference(problem, method, rtol):
    ref = problem.reference
    if ref is None:
        ref = E5_REFERENCE
    atol = rtol * problem.atol_scale
    r = tavilon.solve_ivp(problem.fun, (0.0, problem.t_end), problem.y0, method=method,
                          rtol=rtol, atol=atol, jac=problem.jac)
    assert r.status == 0, r.message
    assert r.t[-1] == problem.t_end
    # The error in units of atol + rtol |y| at the end, after hundreds of steps: Radau's
    # tightened tolerances keep it within 10; the NDF's grows as its local errors add up
    # (up to ~100 on OREGO at 1e-7, as for SciPy's BDF, which makes the same steps).
    assert scaled_error(r.y[:, -1], np.array(ref), rtol, atol) < (10.0 if method == "Radau" else 150.0)
    assert r.njev >= 1 and r.nlu >= r.njev


@pytest.mark.parametrize("problem, method, rtol", [
    # Every problem at the looser tolerance, where the margins are thin (POLLU: 380 against
    # 418, needing Radau to keep its Jacobian after two-iteration steps when n > 3).
    *[(p, "Radau", 1e-4) for p in PROBLEMS],
    (POLLU, "Radau", 1e-7), (POLLU, "BDF", 1e-4), (POLLU, "BDF", 1e-7)],
    ids=lambda v: v.name if hasattr(v, "name") else str(v))
def test_takes_no_more_work_than_scipy(problem, method, rtol):
    # Work: every call of f plus n per Jacobian (SciPy's counts are true here: jac is given).
    scipy_integrate = pytest.importorskip("scipy.integrate")
    p = problem
    kw = dict(method=method, rtol=rtol, atol=rtol * p.atol_scale, jac=p.jac)
    r = tavilon.solve_ivp(p.fun, (0.0, p.t_end), p.y0, **kw)
    s = scipy_integrate.solve_ivp(p.fun, (0.0, p.t_end), p.y0, **kw)
    n = len(p.y0)
    assert r.status == s.status == 0
    assert r.nfev + n * r.njev <= s.nfev + n * s.njev, ((r.nfev, r.njev), (s.nfev, s.njev))


@pytest.mark.parametrize("rtol", [1e-4, 1e-7])
def test_difference_jacobian_of_a_trace_species_takes_no_more_work_than_scipy(rtol):
    # ROBER's y2 falls to 1e-13 while atol is rtol * 1e-6: a step floored at 1e-5 instead of
    # at atol moved y2 a hundred times its size, made df3/dy2 (from 3e7 y2^2) far too steep,
    # and cost three times SciPy's work at 1e-4 (4523 calls against 1509).
    scipy_integrate = pytest.importorskip("scipy.integrate")
    p = PROBLEMS[0]
    kw = dict(method="Radau", rtol=rtol, atol=rtol * p.atol_scale)
    r = tavilon.solve_ivp(p.fun, (0.0, p.t_end), p.y0, **kw)
    s = scipy_integrate.solve_ivp(p.fun, (0.0, p.t_end), p.y0, **kw)
    assert r.status == s.status == 0
    assert scaled_error(r.y[:, -1], np.array(p.reference), kw["rtol"], kw["atol"]) < 10.0
    # Our nfev counts the difference calls; SciPy's leaves out its n per Jacobian.
    assert r.nfev <= s.nfev + len(p.y0) * s.njev, (r.nfev, (s.nfev, s.njev))


def test_scaled_van_der_pol_counts_match_the_published_ones():
    # eps = 1e-6, y0 = (2, -0.66), t <= 2, rtol = atol = 1e-4, h0 = 1e-6: 2248 calls of f,
    # 162 Jacobians and 253 LU decompositions published for the reference code.
    r = tavilon.solve_ivp(vdpol, (0.0, 2.0), [2.0, -0.66], method="Radau", rtol=1e-4, atol=1e-4,
                          first_step=1e-6, jac=vdpol_jac)
    assert r.status == 0
    for got, published in ((r.nfev, 2248), (r.njev, 162), (r.nlu, 253)):
        assert abs(got - published) <= 0.15 * published, (got, published)


@pytest.mark.parametrize("problem", PROBLEMS[:3], ids=[p.name for p in PROBLEMS[:3]])
def test_bdf_takes_the_steps_of_scipys_ndf(problem):
    # The same formulas, controls and Jacobian reuse: the same counts, to within the odd
    # Newton iteration that rounding tips the other way.
    scipy_integrate = pytest.importorskip("scipy.integrate")
    t_end = min(problem.t_end, 1e3)
    kw = dict(method="BDF", rtol=1e-6, atol=1e-6 * problem.atol_scale, jac=problem.jac)
    r = tavilon.solve_ivp(problem.fun, (0.0, t_end), problem.y0, **kw)
    s = scipy_integrate.solve_ivp(problem.fun, (0.0, t_end), problem.y0, **kw)
    for ours, theirs in ((r.nfev, s.nfev), (r.njev, s.njev), (r.nlu, s.nlu)):
        assert abs(ours - theirs) <= 0.02 * theirs, (ours, theirs)
    np.testing.assert_allclose(r.y[:, -1], s.y[:, -1], rtol=1e-4, atol=1e-9)


def linear_system(n=6, seed=3):
    """y' = A y with a stiff, diagonalisable A and its exact solution."""
    rng = np.random.default_rng(seed)
    lam = -np.logspace(0, 4, n)
    V = np.eye(n) + 0.1 * rng.standard_normal((n, n))
    A = V @ np.diag(lam) @ np.linalg.inv(V)
    y0 = rng.standard_normal(n)

    def exact(t):
        return V @ (np.exp(lam * t) * np.linalg.solve(V, y0))

    return A, y0, exact


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("form", ["callable", "constant", "differences", "sparse-callable"])
def test_jacobian_forms_agree_with_the_exact_solution(method, form):
    A, y0, exact = linear_system()
    calls = []

    def f(t, y):
        calls.append(t)
        return A @ y

    jac = {"callable": lambda t, y: A, "constant": A, "differences": None,
           "sparse-callable": lambda t, y: scipy.sparse.csr_matrix(A)}[form]
    r = tavilon.solve_ivp(f, (0.0, 1.0), y0, method=method, rtol=1e-8, atol=1e-10, jac=jac)
    assert r.status == 0, r.message
    np.testing.assert_allclose(r.y[:, -1], exact(1.0), rtol=1e-6, atol=1e-9)
    assert r.nfev == len(calls)
    if form == "constant":
        assert r.njev == 0
    else:
        assert r.njev >= 1


@pytest.mark.parametrize("method", METHODS)
def test_difference_jacobian_calls_are_counted_and_perturb_one_column_each(method):
    records = []

    def f(t, y):
        records.append((t, y.copy()))
        return rober(t, y)

    r = tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 0.0, 0.0], method=method, rtol=1e-6, atol=1e-10,
                          first_step=1e-4)
    assert r.status == 0
    assert r.nfev == len(records)
    # A difference Jacobian is n calls right after f(t, y), at its t, each moving one
    # component of its y, in ascending order.
    moved = difference_calls(records)
    assert moved == [(0,), (1,), (2,)] * r.njev


def difference_calls(records):
    """The components moved by each call that moves at most half the components of the last
    other call, at its time: the calls of a difference Jacobian."""
    moved = []
    anchor_t, anchor = None, None
    for t, y in records:
        if t == anchor_t:
            m = tuple(int(i) for i in np.flatnonzero(y != anchor))
            if 0 < len(m) <= len(y) // 2:
                moved.append(m)
                continue
        anchor_t, anchor = t, y
    return moved


def tridiagonal(n):
    main, off = -2.0 * np.ones(n), np.ones(n - 1)
    A = 50.0 * (np.diag(main) + np.diag(off, 1) + np.diag(off, -1))
    return A


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("how", ["jac_sparsity", "band", "sparse-matrix"])
def test_sparsity_groups_columns_into_one_call_per_colour(how, method):
    n = 12
    A = tridiagonal(n)
    records = []

    def f(t, y):
        records.append((t, y.copy()))
        return A @ y + 1.0

    pattern = (A != 0).astype(int)
    kw = {"jac_sparsity": {"jac_sparsity": pattern}, "band": {"lband": 1, "uband": 1},
          "sparse-matrix": {"jac_sparsity": scipy.sparse.csr_matrix(pattern)}}[how]
    y0 = np.linspace(1.0, 2.0, n)
    r = tavilon.solve_ivp(f, (0.0, 1.0), y0, method=method, rtol=1e-6, atol=1e-9,
                          first_step=1e-4, **kw)
    assert r.status == 0
    assert r.nfev == len(records)
    # Three colours for a tridiagonal pattern: columns 0, 3, 6, ...; 1, 4, ...; 2, 5, ...
    assert difference_calls(records) == [tuple(range(k, n, 3)) for k in range(3)] * r.njev
    dense = tavilon.solve_ivp(lambda t, y: A @ y + 1.0, (0.0, 1.0), y0, method=method,
                              rtol=1e-6, atol=1e-9, jac=A)
    np.testing.assert_allclose(r.y[:, -1], dense.y[:, -1], rtol=1e-5, atol=1e-8)


def test_band_with_a_mass_matrix_still_groups_columns():
    # With a mass matrix Radau factors dense, but the band still groups the differences.
    n = 12
    A = tridiagonal(n)
    M = np.diag(np.linspace(1.0, 2.0, n))
    records = []

    def f(t, y):
        records.append((t, y.copy()))
        return A @ y + 1.0

    y0 = np.linspace(1.0, 2.0, n)
    kw = dict(method="Radau", rtol=1e-6, atol=1e-9, first_step=1e-4, mass=M)
    r = tavilon.solve_ivp(f, (0.0, 1.0), y0, lband=1, uband=1, **kw)
    assert r.status == 0
    assert difference_calls(records) == [tuple(range(k, n, 3)) for k in range(3)] * r.njev
    dense = tavilon.solve_ivp(lambda t, y: A @ y + 1.0, (0.0, 1.0), y0, jac=A, **kw)
    np.testing.assert_allclose(r.y[:, -1], dense.y[:, -1], rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("mass, fun, exact", [
    # y1' = y2, 0 = y1 + y2: y1 = e^-t, y2 = -e^-t.
    (np.diag([1.0, 0.0]), lambda t, y: [y[1], y[0] + y[1]],
     lambda t: np.array([math.exp(-t), -math.exp(-t)])),
    # (y1 + y2)' = -2 y1, 0 = y1 - 2 y2 + sin t... with M mixing the components:
    # y2 = (y1 + sin t) / 2 and u = y1 + y2 = 1.5 y1 + 0.5 sin t, u' = -2 y1.
    (np.array([[1.0, 1.0], [0.0, 0.0]]), lambda t, y: [-2.0 * y[0], y[0] - 2.0 * y[1] + math.sin(t)],
     None),
])
def test_mass_matrix_index_one_system_matches_its_closed_form(mass, fun, exact):
    if exact is None:
        # 1.5 y1' + 0.5 cos t = -2 y1: y1 = C e^(-4t/3) + particular solution.
        def exact(t):
            a, b = -4.0 / 3.0, -1.0 / 3.0  # y1' = a y1 + b cos t
            # particular: p cos t + q sin t with -p sin + q cos = a(p cos + q sin) + b cos
            p = -a * b / (a * a + 1.0)
            q = b / (a * a + 1.0)
            c = 1.0 - p
            y1 = c * math.exp(a * t) + p * math.cos(t) + q * math.sin(t)
            return np.array([y1, (y1 + math.sin(t)) / 2.0])

    y0 = exact(0.0)
    r = tavilon.solve_ivp(fun, (0.0, 2.0), y0, method="Radau", rtol=1e-8, atol=1e-10, mass=mass,
                          dense_output=True)
    assert r.status == 0, r.message
    np.testing.assert_allclose(r.y[:, -1], exact(2.0), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(r.sol(1.234), exact(1.234), rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("method", METHODS)
def test_events_dense_output_and_t_eval_follow_the_stiff_solution(method):
    # y' = -1000 (y - cos t) - sin t: y = cos t + (y0 - 1) e^(-1000 t).
    def f(t, y):
        return [-1000.0 * (y[0] - math.cos(t)) - math.sin(t)]

    def exact(t):
        return np.cos(t) + np.exp(-1000.0 * np.asarray(t))

    def half(t, y):
        return y[0] - 0.5

    half.terminal = True
    half.direction = -1
    t_eval = np.linspace(0.0, 1.0, 11)
    r = tavilon.solve_ivp(f, (0.0, 3.0), [2.0], method=method, rtol=1e-8, atol=1e-10,
                          events=half, dense_output=True)
    assert r.status == 1
    assert r.t_events[0][0] == pytest.approx(math.pi / 3.0, abs=1e-7)
    assert r.t[-1] == r.t_events[0][0]
    ts = np.linspace(0.01, 1.0, 37)
    # The collocation cubic is accurate to third order within a step.
    np.testing.assert_allclose(r.sol(ts)[0], exact(ts), atol=2e-5)
    r2 = tavilon.solve_ivp(f, (0.0, 1.0), [2.0], method=method, rtol=1e-8, atol=1e-10,
                           t_eval=t_eval)
    np.testing.assert_array_equal(r2.t, t_eval)
    np.testing.assert_allclose(r2.y[0, 1:], exact(t_eval[1:]), atol=2e-5)


def test_backwards_integration():
    # y' = -A y from t = 1 down to 0 decays as y' = A y does forwards.
    A, y1, exact = linear_system(n=3)
    r = tavilon.solve_ivp(lambda t, y: -A @ y, (1.0, 0.0), y1, method="Radau",
                          rtol=1e-9, atol=1e-12, jac=-A)
    assert r.status == 0
    assert np.all(np.diff(r.t) < 0)
    np.testing.assert_allclose(r.y[:, -1], exact(1.0), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("method", METHODS)
def test_compiled_fun_and_jac_give_the_bits_of_python(method):
    pytest.importorskip("numba")
    from compiled_rober import rober_cfuncs

    c_rober, c_jac = rober_cfuncs()
    kw = dict(method=method, rtol=1e-8, atol=1e-10)
    py = tavilon.solve_ivp(rober, (0.0, 1e5), [1.0, 0.0, 0.0], jac=rober_jac, **kw)
    c = tavilon.solve_ivp(c_rober, (0.0, 1e5), [1.0, 0.0, 0.0], jac=c_jac, **kw)
    cfd = tavilon.solve_ivp(c_rober, (0.0, 1e5), [1.0, 0.0, 0.0], **kw)
    pyfd = tavilon.solve_ivp(rober, (0.0, 1e5), [1.0, 0.0, 0.0], **kw)
    for a, b in ((py, c), (pyfd, cfd)):
        assert a.status == b.status == 0
        np.testing.assert_array_equal(a.t, b.t)
        np.testing.assert_array_equal(a.y, b.y)
        assert (a.nfev, a.njev, a.nlu) == (b.nfev, b.njev, b.nlu)


def test_failures_end_with_status_minus_one_and_say_which_and_where():
    r = tavilon.solve_ivp(lambda t, y: [y[0] ** 2], (0.0, 2.0), [1.0], method="Radau")
    assert r.status == -1 and not r.success
    assert r.message.startswith("Radau: the step size became too small to advance t at t=1.0")
    assert r.t[-1] == pytest.approx(1.0, abs=1e-3)

    r = tavilon.solve_ivp(rober, (0.0, 1.0), [1.0, 0.0, 0.0], method="Radau",
                          jac=lambda t, y: np.full((3, 3), np.nan))
    assert r.status == -1 and "Jacobian at t=0.0" in r.message and "not finite" in r.message

    r = tavilon.solve_ivp(lambda t, y: [0.0], (0.0, 1.0), [1.0], method="Radau",
                          mass=[[0.0]], jac=[[0.0]])
    assert r.status == -1 and "singular" in r.message

    r = tavilon.solve_ivp(rober, (0.0, 1e5), [1.0, 0.0, 0.0], method="Radau", max_steps=5)
    assert r.status == -1 and r.message.startswith("max_steps (5 attempted steps)")

    r = tavilon.solve_ivp(rober, (0.0, 1e5), [1.0, 0.0, 0.0], method="Radau", min_step=1.0)
    assert r.status == -1 and "min_step" in r.message

    r = tavilon.solve_ivp(lambda t, y: [math.nan], (0.0, 1.0), [1.0], method="Radau", jac=[[-1.0]])
    assert r.status == -1 and "not finite" in r.message


@pytest.mark.parametrize("kw, error, match", [
    (dict(method="Radau", jac=lambda t, y: np.zeros(3)), ValueError, r"`jac` must return an array of shape \(3, 3\)"),
    (dict(method="Radau", jac=np.zeros((2, 2))), ValueError, r"jac must have shape \(3, 3\)"),
    (dict(method="Radau", mass=np.eye(2)), ValueError, r"mass must have shape"),
    (dict(method="Radau", jac_sparsity=np.ones((3, 2))), ValueError, r"jac_sparsity must have shape"),
    (dict(method="Radau", lband=-1), ValueError, r"lband must be a non-negative int"),
    (dict(method="BDF", mass=np.eye(3)), ValueError, r"mass .* needs method='Radau'"),
])
def test_bad_options_are_refused_before_fun_runs(kw, error, match):
    with pytest.raises(error, match=match):
        tavilon.solve_ivp(rober, (0.0, 1.0), [1.0, 0.0, 0.0], **kw)


def test_an_explicit_method_warns_that_jac_has_no_effect():
    with pytest.warns(UserWarning, match="no effect for a chosen solver: `jac`"):
        r = tavilon.solve_ivp(rober, (0.0, 1e-3), [1.0, 0.0, 0.0], method="RK45", jac=np.eye(3))
    assert r.status == 0


def test_errors_of_jac_reach_the_caller():
    def jac(t, y):
        raise ZeroDivisionError("inside jac")

    with pytest.raises(ZeroDivisionError, match="inside jac"):
        tavilon.solve_ivp(rober, (0.0, 1.0), [1.0, 0.0, 0.0], method="Radau", jac=jac)


@pytest.fixture
def band_system():
    """An unsymmetric band (two subdiagonals, one superdiagonal) whose row exchanges move
    fill-in above the band: the matrix A, y0, and f(t, y) = A y + sin t."""
    n = 30
    rng = np.random.default_rng(11)
    A = np.zeros((n, n))
    for k, scale in ((0, -200.0), (-1, 150.0), (-2, 80.0), (1, 30.0)):
        A += np.diag(scale * (1.0 + rng.random(n - abs(k))), k)
    y0 = rng.standard_normal(n)

    def f(t, y):
        return A @ y + np.sin(t)

    return A, y0, f


def test_banded_elimination_gives_the_dense_solution(band_system):
    # A narrow band (here from lband/uband) is factored within the band; row exchanges must
    # carry the fill-in above it correctly.
    A, y0, f = band_system
    runs = [tavilon.solve_ivp(f, (0.0, 0.5), y0, method="BDF", rtol=1e-8, atol=1e-10, **kw)
            for kw in (dict(lband=2, uband=1), dict(jac=A))]
    for r in runs:
        assert r.status == 0
    np.testing.assert_allclose(runs[0].y[:, -1], runs[1].y[:, -1], rtol=1e-7, atol=1e-9)


def heat(n):
    """Method-of-lines heat equation u_t = u_xx + 1 on n interior points, u = 0 at both ends:
    tridiagonal, stiff (eigenvalues down to -4 (n + 1)^2)."""
    k = float((n + 1) ** 2)

    def f(t, u):
        d = -2.0 * u
        d[1:] += u[:-1]
        d[:-1] += u[1:]
        return k * d + 1.0

    return f, np.sin(np.pi * np.linspace(0.0, 1.0, n + 2)[1:-1])


@pytest.mark.parametrize("method", METHODS)
def test_band_storage_run_agrees_with_the_dense_run(method):
    # n = 40 with lband = uband = 1 is held and factored in band storage (real and complex
    # systems for Radau); the dense run differences every column and factors 40 x 40.
    f, u0 = heat(40)
    kw = dict(method=method, rtol=1e-7, atol=1e-10)
    band = tavilon.solve_ivp(f, (0.0, 0.05), u0, lband=1, uband=1, **kw)
    dense = tavilon.solve_ivp(f, (0.0, 0.05), u0, **kw)
    assert band.status == dense.status == 0
    # The same steps and Jacobians; only the difference columns are grouped.
    assert (band.njev, band.nlu, band.t.size) == (dense.njev, dense.nlu, dense.t.size)
    assert band.nfev == dense.nfev - (40 - 3) * dense.njev
    np.testing.assert_allclose(band.y, dense.y, rtol=1e-9, atol=1e-12)
    again = tavilon.solve_ivp(f, (0.0, 0.05), u0, lband=1, uband=1, **kw)
    np.testing.assert_array_equal(again.y, band.y)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("jac_form", ["differences", "callable", "constant"])
def test_banded_complex_and_real_systems_with_pivoting(band_system, method, jac_form):
    # The band run must reproduce the dense one, however the Jacobian comes.
    A, y0, f = band_system
    jac = {"differences": None, "callable": lambda t, y: A, "constant": A}[jac_form]
    kw = dict(method=method, rtol=1e-8, atol=1e-10, jac=jac)
    band = tavilon.solve_ivp(f, (0.0, 0.5), y0, lband=2, uband=1, **kw)
    dense = tavilon.solve_ivp(f, (0.0, 0.5), y0, jac=A, method=method, rtol=1e-8, atol=1e-10)
    assert band.status == 0, band.message
    np.testing.assert_allclose(band.y[:, -1], dense.y[:, -1], rtol=1e-7, atol=1e-9)


def packed(A, kl, ku):
    """A's band of kl subdiagonals and ku superdiagonals packed, (kl + ku + 1, n): entry
    (i, j) at [ku + i - j, j], the places beyond the matrix nan (they must never be read)."""
    n = A.shape[0]
    P = np.full((kl + ku + 1, n), np.nan)
    for d in range(-kl, ku + 1):  # d = j - i
        P[ku - d, max(0, d):n + min(0, d)] = np.diagonal(A, d)
    return P


def band_jac_pointer(A):
    """A ctypes function with the band's C signature, writing A's band packed."""
    import ctypes

    def jac(t, y, J, n, kl, ku, data):
        np.ctypeslib.as_array(J, shape=((kl + ku + 1) * n,))[:] = np.nan_to_num(
            packed(A, kl, ku)).ravel()

    sig = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                           ctypes.POINTER(ctypes.c_double), ctypes.c_int64, ctypes.c_int64,
                           ctypes.c_int64, ctypes.c_void_p)
    return sig(jac)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("form", ["packed-callable", "packed-constant", "compiled-band"])
# (2, 1) is held in band storage; (2, 13) is too wide for it (dense storage, 30 states).
@pytest.mark.parametrize("lband, uband", [(2, 1), (2, 13)])
def test_packed_jacobian_gives_the_bits_of_the_full_one(band_system, method, form, lband, uband):
    A, y0, f = band_system
    P = packed(A, lband, uband)
    calls = []

    def full(t, y):
        calls.append(t)
        return A

    def packed_jac(t, y):
        calls.append(t)
        return P

    jac = {"packed-callable": packed_jac, "packed-constant": P,
           "compiled-band": band_jac_pointer(A)}[form]
    kw = dict(method=method, rtol=1e-8, atol=1e-10, lband=lband, uband=uband)
    ref = tavilon.solve_ivp(f, (0.0, 0.5), y0, jac=full, **kw)
    ref_calls, calls[:] = len(calls), []
    r = tavilon.solve_ivp(f, (0.0, 0.5), y0, jac=jac, **kw)
    assert ref.status == r.status == 0, r.message
    assert ref.njev == ref_calls
    if form == "packed-callable":
        assert len(calls) == r.njev
    if form == "packed-constant":
        assert r.njev == 0
    else:
        assert (r.nfev, r.njev, r.nlu) == (ref.nfev, ref.njev, ref.nlu)
        np.testing.assert_array_equal(r.t, ref.t)
        np.testing.assert_array_equal(r.y, ref.y)
    np.testing.assert_allclose(r.y[:, -1], ref.y[:, -1], rtol=1e-7, atol=1e-9)


@functools.cache
def heat_cfuncs():
    """heat()'s f and its packed band Jacobian as Numba cfuncs, computed in heat()'s order."""
    import numba
    from numba import types

    rhs = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                     types.int64, types.voidptr)
    band = types.void(types.double, types.CPointer(types.double), types.CPointer(types.double),
                      types.int64, types.int64, types.int64, types.voidptr)

    @numba.cfunc(rhs)
    def f(t, u, du, n, data):
        k = float((n + 1) ** 2)
        for i in range(n):
            d = -2.0 * u[i]
            if i > 0:
                d += u[i - 1]
            if i < n - 1:
                d += u[i + 1]
            du[i] = k * d + 1.0

    @numba.cfunc(band)
    def jac(t, u, J, n, kl, ku, data):
        k = float((n + 1) ** 2)
        for j in range(n):
            J[j] = k
            J[n + j] = -2.0 * k
            J[2 * n + j] = k

    return f, jac


@pytest.mark.parametrize("method", METHODS)
def test_compiled_band_jac_gives_the_bits_of_a_packed_python_one(method):
    # Both compiled: the run releases the interpreter lock and calls jac with the widths.
    pytest.importorskip("numba")
    c_f, c_jac = heat_cfuncs()
    n = 60
    f, u0 = heat(n)
    k = float((n + 1) ** 2)
    P = np.array([[k] * n, [-2.0 * k] * n, [k] * n])
    kw = dict(method=method, rtol=1e-7, atol=1e-10, lband=1, uband=1)
    py = tavilon.solve_ivp(f, (0.0, 0.05), u0, jac=lambda t, u: P, **kw)
    c = tavilon.solve_ivp(c_f, (0.0, 0.05), u0, jac=c_jac, **kw)
    assert py.status == c.status == 0
    np.testing.assert_array_equal(c.y, py.y)
    assert (c.nfev, c.njev, c.nlu) == (py.nfev, py.njev, py.nlu)


def test_a_band_as_wide_as_n_takes_a_square_result_as_the_full_matrix():
    # lband = uband = 1 with n = 3 packs into (3, 3) too; the square result is the matrix,
    # whose transpose-like packed reading would give another Jacobian (and other steps).
    A = np.array([[-50.0, 3.0, 0.0], [40.0, -900.0, 7.0], [0.0, 600.0, -2000.0]])
    kw = dict(method="Radau", rtol=1e-8, atol=1e-10)
    f = lambda t, y: A @ y  # noqa: E731
    full = tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 2.0, 3.0], jac=lambda t, y: A, **kw)
    band = tavilon.solve_ivp(f, (0.0, 1.0), [1.0, 2.0, 3.0], jac=lambda t, y: A, lband=1, uband=1, **kw)
    np.testing.assert_array_equal(band.y, full.y)
    assert (band.nfev, band.njev, band.nlu) == (full.nfev, full.njev, full.nlu)


@pytest.mark.parametrize("shape", [(4, 31), (31, 30), (30,), (3, 30), (30, 4)])
def test_a_jac_result_of_neither_shape_names_both(band_system, shape):
    A, y0, f = band_system
    with pytest.raises(ValueError, match=re.escape(
            f"`jac` must return an array of shape (30, 30) or, its band packed, (4, 30); "
            f"it returned one of shape {shape}")):
        tavilon.solve_ivp(f, (0.0, 0.5), y0, method="BDF", lband=2, uband=1,
                          jac=lambda t, y: np.zeros(shape))


@pytest.mark.parametrize("kw, match", [
    (dict(jac=np.zeros((3, 30))), "jac must have shape (30, 30) or, its band packed, (4, 30) "
                                  "(n = len(y0)); got shape (3, 30)"),
    # Row 1 is the main diagonal: its first entry is inside the band.
    (dict(jac=np.where(np.arange(30) == 0, np.nan, np.ones((4, 30)))), "jac must be finite"),
    (dict(jac="pointer", lband=None, uband=None),
     "`jac` has the band's C signature void jac(double, double *, double *, int64, int64, "
     "int64, void *): it needs lband and uband"),
])
def test_band_forms_are_refused_before_fun_runs(band_system, kw, match):
    A, y0, f = band_system
    if isinstance(kw["jac"], str):
        kw["jac"] = band_jac_pointer(A)
    kw = {"lband": 2, "uband": 1, **kw}
    with pytest.raises(ValueError, match=re.escape(match)):
        tavilon.solve_ivp(lambda t, y: pytest.fail("fun ran"), (0.0, 0.5), y0, method="Radau", **kw)


def test_a_compiled_jac_of_neither_signature_names_both():
    import ctypes

    sig = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                           ctypes.POINTER(ctypes.c_double), ctypes.c_int64, ctypes.c_int64,
                           ctypes.c_void_p)
    with pytest.raises(ValueError, match=re.escape(
            "it must be void jac(double, double *, double *, int64, void *) or void jac(double, "
            "double *, double *, int64, int64, int64, void *)")):
        tavilon.solve_ivp(rober, (0.0, 1.0), [1.0, 0.0, 0.0], method="BDF",
                          jac=sig(lambda *a: None))


@pytest.mark.parametrize("jac", ["differences", "packed"])
def test_twenty_thousand_banded_states_hold_no_n_squared_array(jac):
    # n x n doubles would be 3.2 GB; the band run's peak resident memory stays far below,
    # whether the differences or a packed Jacobian fill the band.
    code = (
        "import resource, numpy as np, tavilon\n"
        "n = 20000\n"
        "k = (n + 1.0) ** 2\n"
        "def f(t, u):\n"
        "    d = -2.0 * u\n"
        "    d[1:] += u[:-1]\n"
        "    d[:-1] += u[1:]\n"
        "    return k * d + 1.0\n"
        "P = np.empty((3, n))\n"
        "P[0], P[1], P[2] = k, -2.0 * k, k\n"
        f"jac = {'None' if jac == 'differences' else 'lambda t, u: P'}\n"
        "u0 = np.sin(np.pi * np.linspace(0.0, 1.0, n + 2)[1:-1])\n"
        "for m in ('BDF', 'Radau'):\n"
        "    r = tavilon.solve_ivp(f, (0.0, 1e-4), u0, method=m, rtol=1e-4, atol=1e-6, lband=1, uband=1,\n"
        "                          jac=jac)\n"
        "    assert r.status == 0 and r.njev > 0, r.message\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=os.environ.copy())
    # ASan's redzones, quarantine and shadow roughly double what is resident; its bound still
    # lies below the one n x n matrix (of the two the dense path holds).
    bound = 3_000_000 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1_500_000
    assert int(out.stdout.split()[-1]) < bound, out.stdout  # KiB
