"""least_squares and curve_fit: SciPy's answers and records, the call contract, the compiled
forms, and every way a fit can be refused or go wrong."""

import ctypes
import warnings

import numpy as np
import pytest
import scipy.optimize as so

import tavilon

X = np.linspace(0.0, 4.0, 40)
Y = 2.5 * np.exp(-1.3 * X) + 0.5 + 0.02 * np.sin(7.0 * X)


def residuals(p):
    return p[0] * np.exp(-p[1] * X) + p[2] - Y


def jacobian(p):
    e = np.exp(-p[1] * X)
    return np.column_stack([e, -p[0] * X * e, np.ones_like(X)])


def model(x, a, b, c):
    return a * np.exp(-b * x) + c


BOX = ([0.0, 0.0, 0.0], [10.0, 1.2, 10.0])  # the rate bound is active at the solution


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"jac": jacobian},
        {"jac": "3-point"},
        {"method": "lm"},
        {"method": "lm", "jac": jacobian},
        {"method": "lm", "x_scale": "jac"},
        {"bounds": BOX},
        {"bounds": BOX, "jac": jacobian, "x_scale": "jac"},
        {"bounds": BOX, "jac": "3-point"},
        {"loss": "soft_l1"},
        {"loss": "huber", "f_scale": 0.01},
        {"loss": "cauchy", "f_scale": 0.02, "jac": jacobian},
        {"loss": "arctan", "bounds": BOX},
        {"x_scale": [1.0, 0.5, 2.0]},
    ],
    ids=lambda options: repr(options).replace(repr(jacobian), "jacobian"),
)
def test_agrees_with_scipy(options):
    ours = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], **options)
    ref = so.least_squares(residuals, [1.0, 1.0, 0.0], **options)
    assert ours.success and ref.success
    np.testing.assert_allclose(ours.x, ref.x, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(ours.cost, ref.cost, rtol=1e-8)
    np.testing.assert_array_equal(ours.active_mask, ref.active_mask)
    np.testing.assert_allclose(ours.fun, residuals(ours.x), rtol=0, atol=0)
    assert ours.jac.shape == (X.size, 3) and ours.grad.shape == (3,)
    assert ours.optimality == pytest.approx(ref.optimality, rel=1.0, abs=1e-6)
    # Close to SciPy's counts: the same algorithm, not a copy of its rounding.
    assert ours.nfev <= ref.nfev + 3


def test_record_fields_and_bits_repeat():
    a = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=BOX)
    b = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=BOX)
    assert set(a) == {"x", "cost", "fun", "jac", "grad", "optimality", "active_mask", "nfev", "njev",
                      "status", "message", "success"}
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])
    assert a.cost == 0.5 * float(np.sum(a.fun**2)) or a.cost == pytest.approx(0.5 * np.sum(a.fun**2), rel=1e-15)
    assert a.status == 1 and a.message == "`gtol` termination condition is satisfied."


class Recording:
    def __init__(self, fn):
        self.fn, self.xs = fn, []

    def __call__(self, x, *args):
        self.xs.append(np.array(x, copy=True))
        return self.fn(x, *args)


@pytest.mark.parametrize("method", ["trf", "lm"])
@pytest.mark.parametrize("jac", ["2-point", "3-point", "callable"])
def test_call_contract(method, jac):
    fun = Recording(residuals)
    jac_fn = Recording(jacobian)
    res = tavilon.least_squares(fun, [1.0, 1.0, 0.0], jac=jac_fn if jac == "callable" else jac,
                                method=method)
    np.testing.assert_array_equal(fun.xs[0], [1.0, 1.0, 0.0])
    per_jacobian = {"2-point": 3, "3-point": 6, "callable": 0}[jac]
    assert len(fun.xs) == res.nfev + per_jacobian * res.njev
    if jac == "callable":
        assert len(jac_fn.xs) == res.njev
        np.testing.assert_array_equal(jac_fn.xs[0], [1.0, 1.0, 0.0])
        # Each Jacobian after the first is taken where fun was last called.
        for xj in jac_fn.xs[1:]:
            assert any(np.array_equal(xj, xf) for xf in fun.xs)
    if jac == "2-point":
        # Forward differences: the columns in ascending order, one component moved each.
        steps = [x - fun.xs[0] for x in fun.xs[1:4]]
        assert [int(np.flatnonzero(s)[0]) for s in steps] == [0, 1, 2]
    assert np.array_equal(res.x, fun.xs[-1]) or any(np.array_equal(res.x, x) for x in fun.xs)


def test_args_kwargs_and_max_nfev():
    def f(p, scale, *, shift):
        return scale * (p - shift)

    res = tavilon.least_squares(f, [0.0, 0.0], args=(2.0,), kwargs={"shift": 3.0}, method="lm")
    np.testing.assert_allclose(res.x, [3.0, 3.0])
    res = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], max_nfev=2)
    assert res.status == 0 and not res.success and res.nfev == 2
    assert res.message == "The maximum number of function evaluations is exceeded."


@pytest.mark.parametrize("x0", [[0.0, 0.0, 0.0], [10.0, 1.2, 10.0], [0.0, 1.2, 5.0]])
def test_x0_on_a_bound_converges(x0):
    res = tavilon.least_squares(residuals, x0, bounds=BOX, jac=jacobian)
    ref = so.least_squares(residuals, [1.0, 1.0, 1.0], bounds=BOX, jac=jacobian)
    assert res.success
    np.testing.assert_allclose(res.x, ref.x, rtol=1e-7)
    assert np.all(res.x >= BOX[0]) and np.all(res.x <= BOX[1])


def test_bounds_forms():
    lo = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=(0.0, [10.0, 1.2, 10.0]))
    obj = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=so.Bounds(*BOX))
    np.testing.assert_array_equal(lo.x, obj.x)
    assert lo.active_mask.tolist() == [0, 1, 0]


def rosenbrock(x):
    return np.array([10.0 * (x[1] - x[0] ** 2), 1.0 - x[0]])


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: tavilon.least_squares(residuals, [20.0, 1.0, 0.0], bounds=BOX), ValueError, "infeasible"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=([0, 2, 0], [1, 1, 1])), ValueError,
         "strictly less"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=([0, 0], [1, 1])), ValueError,
         "Inconsistent shapes"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=(0, 1, 2)), ValueError, "2 elements"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], bounds=BOX, method="lm"), ValueError,
         "doesn't support bounds"),
        (lambda: tavilon.least_squares(lambda p: [p[0] - 1.0], [1.0, 1.0], method="lm"), ValueError,
         "less than the number of variables"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], method="lm", loss="huber"), ValueError,
         "only 'linear'"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], method="dogbox"), ValueError, "method"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], loss="l2"), ValueError, "loss"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], x_scale=[1.0, -1.0, 1.0]), ValueError,
         "x_scale"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], f_scale=0.0), ValueError, "f_scale"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], ftol=None, xtol=None, gtol=1e-20),
         ValueError, "tolerances"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], jac="4-point"), ValueError, "jac"),
        (lambda: tavilon.least_squares(residuals, [[1.0, 1.0]]), ValueError, "at most 1"),
        (lambda: tavilon.least_squares(residuals, [1.0, np.nan, 0.0]), ValueError, "finite"),
        (lambda: tavilon.least_squares(lambda p: np.ones((2, 2)), [1.0]), ValueError, "at most 1-d"),
        (lambda: tavilon.least_squares(lambda p: [np.nan, 1.0], [1.0]), ValueError, "not finite in the initial"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], jac=lambda p: np.ones((3, 3))), ValueError,
         r"shape \(40, 3\)"),
        (lambda: tavilon.least_squares(residuals, [1.0, 1.0, 0.0], jac=lambda p: "J"), TypeError, "jac"),
        (lambda: tavilon.least_squares(3, [1.0]), TypeError, "fun"),
    ],
)
def test_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_residual_length_changing_mid_run_is_an_error():
    calls = []

    def f(p):
        calls.append(1)
        return rosenbrock(p) if len(calls) < 3 else np.ones(3)

    with pytest.raises(ValueError, match=r"`fun` must return an array of shape \(2,\)"):
        tavilon.least_squares(f, [-1.2, 1.0])


@pytest.mark.parametrize("method", ["trf", "lm"])
def test_complex_jacobian_is_refused(method):
    # Casting would keep the real parts with no more than a warning.
    def jac(p):
        return jacobian(p) + 0j

    with pytest.raises(TypeError, match=r"`jac` must return real numbers; it returned complex values \(an array "
                                        r"of complex128\)"):
        tavilon.least_squares(residuals, [1.0, 0.5, 0.0], jac=jac, method=method)


@pytest.mark.parametrize("method", ["trf", "lm"])
def test_nan_residuals_at_a_trial_point_shrink_the_step(method):
    # Undefined beyond x0 = 1.5: a long first step lands there and must be cut back.
    def f(p):
        if p[0] > 1.5:
            return np.array([np.nan, np.nan])
        return np.array([np.exp(p[0]) - np.exp(1.4), p[1] - 2.0])

    res = tavilon.least_squares(f, [-3.0, 0.0], method=method, jac=lambda p: np.diag([np.exp(p[0]), 1.0]))
    assert res.success
    np.testing.assert_allclose(res.x, [1.4, 2.0], rtol=1e-7)


def test_nonfinite_jacobian_ends_with_a_status_that_names_it():
    res = tavilon.least_squares(rosenbrock, [-1.2, 1.0], jac=lambda p: np.full((2, 2), np.inf))
    assert res.status == -2 and not res.success and "Jacobian is not finite" in res.message


@pytest.mark.parametrize("method", ["trf", "lm"])
def test_singular_jacobian(method):
    # Only x0 + x1 is determined: the run converges to a point on the line of minima.
    def f(p):
        return np.array([p[0] + p[1] - 1.0, 2.0 * (p[0] + p[1] - 1.0), 0.5])

    res = tavilon.least_squares(f, [3.0, -4.0], method=method, jac=lambda p: np.array([[1.0, 1.0], [2.0, 2.0],
                                                                                         [0.0, 0.0]]))
    assert res.success
    assert res.x.sum() == pytest.approx(1.0, abs=1e-10)
    # A zero Jacobian: the gradient test passes at once.
    res = tavilon.least_squares(lambda p: np.array([1.0, 2.0]), [0.5], jac=lambda p: np.zeros((2, 1)))
    assert res.status == 1 and res.nfev == 1 and res.x[0] == 0.5


def test_callable_loss_matches_the_named_one():
    def soft_l1(z):
        t = 1.0 + z
        return np.vstack([2.0 * (np.sqrt(t) - 1.0), 1.0 / np.sqrt(t), -0.5 / (t * np.sqrt(t))])

    named = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], loss="soft_l1", f_scale=0.05)
    own = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], loss=soft_l1, f_scale=0.05)
    np.testing.assert_allclose(own.x, named.x, rtol=1e-12)
    assert own.nfev == named.nfev


def test_robust_loss_resists_outliers():
    y = Y.copy()
    y[::7] += 3.0
    f = lambda p: p[0] * np.exp(-p[1] * X) + p[2] - y  # noqa: E731
    plain = tavilon.least_squares(f, [1.0, 1.0, 0.0])
    robust = tavilon.least_squares(f, [1.0, 1.0, 0.0], loss="soft_l1", f_scale=0.1)
    ref = so.least_squares(f, [1.0, 1.0, 0.0], loss="soft_l1", f_scale=0.1)
    np.testing.assert_allclose(robust.x, ref.x, rtol=1e-6)
    assert abs(robust.x[1] - 1.3) < abs(plain.x[1] - 1.3)


# Compiled residuals and Jacobian: the same answers and counts as the Python forms.
c_double_p = ctypes.POINTER(ctypes.c_double)
VEC_TYPE = ctypes.CFUNCTYPE(None, c_double_p, c_double_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p)


@VEC_TYPE
def c_residuals(x, f, m, n, data):
    xs = ctypes.cast(data, c_double_p)
    p = np.ctypeslib.as_array(x, (n,))
    out = np.ctypeslib.as_array(f, (m,))
    t = np.ctypeslib.as_array(xs, (2 * m,))
    out[:] = p[0] * np.exp(-p[1] * t[:m]) + p[2] - t[m:]


@VEC_TYPE
def c_jacobian(x, J, m, n, data):
    xs = ctypes.cast(data, c_double_p)
    p = np.ctypeslib.as_array(x, (n,))
    t = np.ctypeslib.as_array(xs, (m,))
    out = np.ctypeslib.as_array(J, (m, n))
    e = np.exp(-p[1] * t)
    out[:, 0], out[:, 1], out[:, 2] = e, -p[0] * t * e, 1.0


@pytest.mark.parametrize("method", ["trf", "lm"])
@pytest.mark.parametrize("compiled_jac", [True, False])
def test_compiled_functions(method, compiled_jac):
    data = np.concatenate([X, Y])
    res = tavilon.least_squares(c_residuals, [1.0, 1.0, 0.0], jac=c_jacobian if compiled_jac else "2-point",
                                method=method, args=(data,), n_residuals=X.size)
    ref = tavilon.least_squares(residuals, [1.0, 1.0, 0.0], jac=jacobian if compiled_jac else "2-point",
                                method=method)
    np.testing.assert_allclose(res.x, ref.x, rtol=1e-12)
    assert (res.nfev, res.njev) == (ref.nfev, ref.njev)


def test_compiled_refusals():
    with pytest.raises(ValueError, match="n_residuals"):
        tavilon.least_squares(c_residuals, [1.0, 1.0, 0.0], args=(np.concatenate([X, Y]),))
    wrong = ctypes.CFUNCTYPE(None, c_double_p, c_double_p, ctypes.c_int64, ctypes.c_void_p)(lambda *a: None)
    with pytest.raises(ValueError, match="C signature"):
        tavilon.least_squares(wrong, [1.0], n_residuals=1)


# curve_fit


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"p0": [2.0, 1.0, 0.0]},
        {"sigma": 0.02 + 0.01 * X},
        {"sigma": 0.02 + 0.01 * X, "absolute_sigma": True},
        {"sigma": np.diag((0.02 + 0.01 * X) ** 2) + 1e-5, "absolute_sigma": True},
        {"bounds": BOX},
        {"method": "trf"},
        {"jac": lambda x, a, b, c: np.column_stack([np.exp(-b * x), -a * x * np.exp(-b * x), np.ones_like(x)])},
    ],
    ids=lambda o: ",".join(o),
)
def test_curve_fit_agrees_with_scipy(options):
    popt, pcov = tavilon.curve_fit(model, X, Y, **options)
    ref_popt, ref_pcov = so.curve_fit(model, X, Y, **options)
    np.testing.assert_allclose(popt, ref_popt, rtol=1e-6)
    # Covariances from difference Jacobians differ in the digits the differences lose.
    np.testing.assert_allclose(pcov, ref_pcov, rtol=1e-4, atol=1e-14)
    np.testing.assert_array_equal(pcov, pcov.T)


class RecordingModel:
    def __init__(self, fn):
        self.fn, self.ps = fn, []

    def __call__(self, x, *p):
        self.ps.append(np.array(p))
        return self.fn(x, *p)


@pytest.mark.parametrize(
    ("data", "weights"),
    [
        ((X, Y), None),
        ((X, Y), 0.02 + 0.01 * X),
        ((np.linspace(0.0, 5.0, 1000), 3.0 * np.exp(-0.7 * np.linspace(0.0, 5.0, 1000)) + 0.4), None),
    ],
    ids=["plain", "sigma", "1000-points"],
)
def test_curve_fit_model_called_by_the_solver(data, weights):
    # The solver calls the model itself: the same bits as least_squares on the residuals
    # written in Python, nfev + n * njev calls, SciPy's answer, and a second run repeats.
    x, y = data
    options = {"p0": [1.0, 1.0, 0.0]} if weights is None else {"p0": [1.0, 1.0, 0.0], "sigma": weights}
    rec = RecordingModel(model)
    popt, pcov, info, _, _ = tavilon.curve_fit(rec, x, y, full_output=True, **options)
    w = 1.0 if weights is None else 1.0 / weights
    res = tavilon.least_squares(lambda p: w * (model(x, *p) - y), [1.0, 1.0, 0.0], method="lm", x_scale="jac")
    np.testing.assert_array_equal(popt, res.x)
    np.testing.assert_array_equal(info["fvec"], res.fun)
    assert len(rec.ps) == info["nfev"] + 3 * info["njev"]
    ref_popt, ref_pcov = so.curve_fit(model, x, y, **options)
    np.testing.assert_allclose(popt, ref_popt, rtol=1e-6)
    np.testing.assert_allclose(pcov, ref_pcov, rtol=1e-4, atol=1e-14)
    again = tavilon.curve_fit(model, x, y, **options)
    np.testing.assert_array_equal(again[0], popt)
    np.testing.assert_array_equal(again[1], pcov)


def turns_bad(bad, after):
    calls = []

    def f(x, a, b, c):
        calls.append(a)
        return bad(x) if len(calls) > after else model(x, a, b, c)

    return f


@pytest.mark.parametrize(
    ("bad", "error", "match"),
    [
        (lambda x: np.ones(3), ValueError, "3 values for 40 data points"),
        (lambda x: 1 / 0, ZeroDivisionError, "division"),
        (lambda x: x + 1j, TypeError, "complex"),
    ],
)
def test_curve_fit_model_faults_mid_run(bad, error, match):
    # The solver's own calls of the model refuse what the first call would have.
    with pytest.raises(error, match=match):
        tavilon.curve_fit(turns_bad(bad, 5), X, Y)


def test_curve_fit_model_shapes():
    # A constant model broadcasts; 2-D data fit in ravel's order: the bits of the flat fit.
    popt, _ = tavilon.curve_fit(lambda x, a: a, X, Y)
    np.testing.assert_allclose(popt, [Y.mean()], rtol=1e-10)
    flat = tavilon.curve_fit(model, X, Y)
    square = tavilon.curve_fit(model, X.reshape(8, 5), Y.reshape(8, 5))
    np.testing.assert_array_equal(square[0], flat[0])
    np.testing.assert_array_equal(square[1], flat[1])


def test_curve_fit_full_output_and_nan_policy():
    popt, pcov, info, mesg, ier = tavilon.curve_fit(model, X, Y, full_output=True)
    assert ier in (1, 2, 3, 4) and isinstance(mesg, str)
    np.testing.assert_allclose(info["fvec"], model(X, *popt) - Y)
    y = Y.copy()
    y[5] = np.nan
    kept = np.arange(X.size) != 5
    omit, _ = tavilon.curve_fit(model, X, y, nan_policy="omit")
    np.testing.assert_allclose(omit, tavilon.curve_fit(model, X[kept], Y[kept])[0], rtol=0)
    with pytest.raises(ValueError, match="nan"):
        tavilon.curve_fit(model, X, y, nan_policy="raise")
    with pytest.raises(ValueError, match="infs or NaNs"):
        tavilon.curve_fit(model, X, y)


@pytest.mark.parametrize(
    ("f", "x", "y"),
    [
        # b and c enter only as b + c: the Jacobian has rank 2 of 3.
        (lambda x, a, b, c: a * x + b + c, X, 2.0 * X + 1.0 + 0.01 * np.cos(X)),
        # As many points as parameters: no degrees of freedom for the scale.
        (lambda x, a, b: a * x + b, np.array([0.0, 1.0]), np.array([1.0, 3.0])),
    ],
)
def test_curve_fit_covariance_that_cannot_be_estimated(f, x, y):
    with pytest.warns(tavilon.OptimizeWarning, match="Covariance of the parameters could not be estimated"):
        _, pcov = tavilon.curve_fit(f, x, y)
    assert np.all(np.isinf(pcov))


def test_curve_fit_refusals():
    with pytest.raises(ValueError, match="only works for unconstrained"):
        tavilon.curve_fit(model, X, Y, bounds=BOX, method="lm")
    with pytest.raises(ValueError, match="incorrect shape"):
        tavilon.curve_fit(model, X, Y, sigma=np.ones(3))
    with pytest.raises(ValueError, match="must not be empty"):
        tavilon.curve_fit(model, [], [])
    with pytest.raises(TypeError, match="must not exceed"):
        tavilon.curve_fit(model, X[:2], Y[:2])
    with pytest.raises(ValueError, match="number of fit parameters"):
        tavilon.curve_fit(lambda x, *p: x, X, Y)
    with pytest.raises(RuntimeError, match="Optimal parameters not found"):
        tavilon.curve_fit(model, X, Y, maxfev=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavilon.curve_fit(model, X, Y)  # a good fit warns of nothing


# NIST StRD nonlinear regression: the 27 published data sets (checked against their certified
# residual sums of squares as they load), both starts, exact and difference Jacobians.

import nist_strd  # noqa: E402

NIST = nist_strd.problems()
NIST_RUNS = [(p, k) for p in NIST for k in (0, 1)]
# Tight tolerances, and variables scaled by the Jacobian's column norms (Moré's scaling):
# the certified parameters differ in magnitude by up to 1e9.
TIGHT = {"ftol": 1e-15, "xtol": 1e-15, "gtol": 1e-15, "max_nfev": 10000, "x_scale": "jac"}


_DIGITS = {}


def _digits(lib, method, p, k, jac):
    # Each run once per session: the tables below share them.
    key = (lib.__name__, method, p.name, k, isinstance(jac, str))
    if key not in _DIGITS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # SciPy's warnings on overflowing trial points
            res = lib.least_squares(p.residuals, np.array(p.starts[k]), jac=jac, method=method, **TIGHT)
        _DIGITS[key] = nist_strd.correct_digits(res.x, p.certified)
    return _DIGITS[key]


@pytest.mark.parametrize(("name", "old", "new"), [("Chwirut2", "17.7000E0", "17.7100E0"),
                                                 ("Lanczos3", "0.1997E+00", "0.1996E+00"),
                                                 ("Nelson", "7.27E0", "7.72E0")])
def test_nist_fixture_refuses_a_mistyped_observation(monkeypatch, name, old, new):
    # One digit of one observation changed: the sum at the certified values no longer agrees.
    text, *rest = nist_strd._SETS[name]
    if callable(text):  # Nelson's table is read by a function (its response is log(y))
        assert old in nist_strd._NELSON
        monkeypatch.setattr(nist_strd, "_NELSON", nist_strd._NELSON.replace(old, new, 1))
    else:
        assert old in text
        monkeypatch.setitem(nist_strd._SETS, name, (text.replace(old, new, 1), *rest))
    with pytest.raises(AssertionError, match=name):
        nist_strd.problems()


@pytest.mark.parametrize(("p", "k"), NIST_RUNS, ids=[f"{p.name}-{k + 1}" for p, k in NIST_RUNS])
def test_nist_trf_exact_jacobian(p, k):
    assert _digits(tavilon, "trf", p, k, p.jacobian).min() >= 6


# SciPy 1.17's figures on all 54 runs (bench/fitting.py): runs with every parameter to 4+
# correct digits, and the mean over runs of the smallest number of correct digits.
NIST_SCIPY = {("trf", True): (54, 9.44), ("lm", True): (53, 9.04), ("trf", False): (52, 7.46),
              ("lm", False): (51, 7.28)}


@pytest.mark.parametrize(("method", "exact"), list(NIST_SCIPY))
def test_nist_table_against_scipy_figures(method, exact):
    digits = np.array([_digits(tavilon, method, p, k, p.jacobian if exact else "2-point").min()
                       for p, k in NIST_RUNS])
    solved, mean = NIST_SCIPY[method, exact]
    assert np.sum(digits >= 4) >= solved
    # Difference Jacobians end where their noise allows: the means differ by luck there.
    assert digits.mean() >= mean - (0.1 if exact else 0.3)
    if method == "trf" and exact:
        assert digits.mean() >= 9.4


# Side by side with SciPy on the same runs, on a subset that SciPy runs quickly: the hard sets
# of each difficulty, and Hahn1, which no difference Jacobian solves.
NIST_SUBSET = [(p, k) for p in NIST for k in (0, 1)
               if p.name in ("BoxBOD", "MGH09", "MGH10", "Rat43", "Eckerle4", "Lanczos1", "Hahn1", "Kirby2",
                             "Roszman1", "ENSO")]


@pytest.mark.parametrize(("method", "exact"), list(NIST_SCIPY))
def test_nist_subset_side_by_side_with_scipy(method, exact):
    ours, ref = [], []
    for p, k in NIST_SUBSET:
        jac = p.jacobian if exact else "2-point"
        ours.append(_digits(tavilon, method, p, k, jac).min())
        ref.append(_digits(so, method, p, k, jac).min())
    ours, ref = np.array(ours), np.array(ref)
    assert np.sum(ours >= 4) >= np.sum(ref >= 4)
    # Past 8 digits each run's figure is the luck of its last steps (about a digit either way),
    # and SciPy's luck changes with the machine's LAPACK: over 20 runs the means may differ by
    # a few tenths. The strict figures are the table's above, whose runs give the same bits
    # everywhere.
    assert ours.mean() >= ref.mean() - 0.5, (ours.mean(), ref.mean())


def test_compiled_user_data_is_read_on_every_call():
    # The signature check is kept per function; the data pointer never is.
    fits = []
    for scale in (1.0, 2.0):
        data = np.concatenate([X, scale * Y])
        fits.append(tavilon.least_squares(c_residuals, [1.0, 1.0, 0.0], jac=c_jacobian, args=(data,),
                                          n_residuals=X.size).x)
    np.testing.assert_allclose(fits[1][[0, 2]], 2.0 * fits[0][[0, 2]], rtol=1e-6)
    assert fits[1][1] == pytest.approx(fits[0][1], rel=1e-6)
    with pytest.raises(ValueError, match="one user_data pointer"):
        tavilon.least_squares(c_residuals, [1.0, 1.0, 0.0], jac=c_jacobian, args=(X, Y), n_residuals=X.size)


@pytest.mark.parametrize("method", ["trf", "lm"])
@pytest.mark.parametrize("jac", ["compiled", "2-point", "3-point"])
def test_repeated_compiled_fits_take_the_short_way_to_the_same_record(method, jac):
    # A float64 x0 and default options skip the argument normalisation once the functions'
    # signatures are known; a list x0 goes the full way. Both records agree bit for bit.
    data = np.concatenate([X, Y])
    j = c_jacobian if jac == "compiled" else jac
    full = tavilon.least_squares(c_residuals, [1.0, 1.0, 0.0], jac=j, method=method, args=(data,),
                                 n_residuals=X.size)
    short = tavilon.least_squares(c_residuals, np.array([1.0, 1.0, 0.0]), jac=j, method=method, args=(data,),
                                  n_residuals=X.size)
    assert full.keys() == short.keys()
    for key in full:
        np.testing.assert_array_equal(short[key], full[key], err_msg=key)
    with pytest.raises(ValueError, match="`x0` must be finite"):
        tavilon.least_squares(c_residuals, np.array([1.0, np.nan, 0.0]), jac=j, method=method, args=(data,),
                              n_residuals=X.size)
    with pytest.raises(ValueError, match="C-contiguous"):
        tavilon.least_squares(c_residuals, np.array([1.0, 1.0, 0.0]), jac=j, method=method, args=(data[::2],),
                              n_residuals=X.size)


def _broyden_tridiagonal(x):
    r = (3.0 - 2.0 * x) * x + 1.0
    r[1:] -= x[:-1]
    r[:-1] -= 2.0 * x[1:]
    return r


@pytest.mark.parametrize("jac", ["2-point", "3-point"])
@pytest.mark.parametrize("bounds", [(-np.inf, np.inf), (-2.0, -0.45)], ids=["free", "bounded"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_jac_sparsity_differences_columns_together_with_the_bits_of_one_at_a_time(jac, bounds, form):
    import scipy.sparse
    n = 30
    pattern = np.eye(n) + np.eye(n, k=1) + np.eye(n, k=-1)
    calls = []

    def f(x):
        calls.append(x.copy())
        return _broyden_tridiagonal(x)

    plain = tavilon.least_squares(f, -np.ones(n), jac=jac, bounds=bounds)
    plain_calls = len(calls)
    calls.clear()
    grouped = tavilon.least_squares(f, -np.ones(n), jac=jac, bounds=bounds,
                                    jac_sparsity=scipy.sparse.csr_matrix(pattern) if form == "sparse" else pattern)
    # Columns j, j+3, j+6, ... share no row: three groups, each one call (two for 3-point).
    per_jac = 3 * (1 if jac == "2-point" else 2)
    assert grouped.status > 0 and grouped.njev == plain.njev
    assert len(calls) == grouped.nfev + per_jac * grouped.njev
    assert plain_calls == plain.nfev + n // 3 * per_jac * plain.njev
    first = calls[1] - calls[0]
    assert np.flatnonzero(first).tolist() == list(range(0, n, 3))
    # Each row sees one moved column, so every entry is the one-at-a-time difference.
    for key in ("x", "fun", "jac"):
        np.testing.assert_array_equal(grouped[key], plain[key])
    assert not np.any(grouped.jac[pattern == 0])


def test_jac_sparsity_refusals():
    with pytest.raises(ValueError, match="`jac_sparsity` has wrong shape."):
        tavilon.least_squares(_broyden_tridiagonal, -np.ones(4), jac_sparsity=np.ones((3, 4)))
    with pytest.raises(ValueError, match="method='lm' does not support `jac_sparsity`."):
        tavilon.least_squares(_broyden_tridiagonal, -np.ones(4), jac_sparsity=np.ones((4, 4)), method="lm")
