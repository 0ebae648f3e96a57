import gc
import math
import re
import weakref

import pytest
import scipy.optimize
from numpy.testing import assert_allclose

from _Tavilon import Vector, optim
from references import Singular, ref_solve


def make(cls, **values):
    """An option record of class cls with some members changed."""
    opts = cls()
    for name, value in values.items():
        setattr(opts, name, value)
    return opts


# Test problems, written on indexing alone so that the same function serves the
# library (which passes Vectors) and the plain-float references below (lists).
def sphere(x):
    return x[0] * x[0] + x[1] * x[1]


def sphere_grad(x):
    return [2.0 * x[0], 2.0 * x[1]]


def sphere_one(x):
    return x[0] * x[0]


def rosen(x):
    return (1.0 - x[0]) ** 2 + 100.0 * (x[1] - x[0] * x[0]) ** 2


def rosen_grad(x):
    return [
        -2.0 * (1.0 - x[0]) - 400.0 * x[0] * (x[1] - x[0] * x[0]),
        200.0 * (x[1] - x[0] * x[0]),
    ]


QA = [[4.0, 1.0, 0.5], [1.0, 3.0, 0.25], [0.5, 0.25, 2.0]]
QB = [1.0, -2.0, 0.5]


def quad(x):
    s = 0.0
    for i in range(3):
        for j in range(3):
            s += 0.5 * x[i] * QA[i][j] * x[j]
        s -= QB[i] * x[i]
    return s


def quad_grad(x):
    return [sum(QA[i][j] * x[j] for j in range(3)) - QB[i] for i in range(3)]


PROBLEMS = {
    "rosenbrock": (rosen, rosen_grad, [-1.2, 1.0]),
    "quadratic": (quad, quad_grad, [1.0, 1.0, 1.0]),
}


# ---------------------------------------------------------------------------
# The same algorithms in plain Python floats: every product, sum and division in
# the order the library fixes, so results and call sequences must match bit for bit.
# Points handed to f and grad are fresh lists that are never changed afterwards.


def ref_norm(v):
    s = 0.0
    for a in v:
        s = s + a * a
    return math.sqrt(s)


def ref_numerical_grad(f, x, eps):
    d = eps + eps
    g = []
    for i in range(len(x)):
        xp = list(x)
        xp[i] = x[i] + eps
        xm = list(x)
        xm[i] = x[i] - eps
        fp = f(xp)
        fm = f(xm)
        g.append((fp - fm) / d)
    return g


def ref_gradient_descent(f, grad, x, o):
    x = list(x)
    for i in range(o.max_iter):
        g = grad(list(x))
        if ref_norm(g) < o.tol:
            return x, f(list(x)), i, True, "converged : |grad| < tol"
        step = [o.lr * a for a in g]
        x = [a - b for a, b in zip(x, step)]
    return x, f(list(x)), o.max_iter, False, "max iterations reached"


def ref_adam(f, grad, x, o):
    x = list(x)
    n = len(x)
    m = [0.0] * n
    v = [0.0] * n
    for t in range(1, o.max_iter + 1):
        g = grad(list(x))
        if ref_norm(g) < o.tol:
            return x, f(list(x)), t, True, "converged!"
        for i in range(n):
            m[i] = o.beta1 * m[i] + (1.0 - o.beta1) * g[i]
            v[i] = o.beta2 * v[i] + ((1.0 - o.beta2) * g[i]) * g[i]
        c1 = o.beta1 ** float(t)
        c2 = o.beta2 ** float(t)
        x = [
            x[i] - (o.lr * (m[i] / (1.0 - c1))) / (o.eps + math.sqrt(v[i] / (1.0 - c2)))
            for i in range(n)
        ]
    return x, f(list(x)), o.max_iter, False, "maximum iterations reached"


def ref_newton(f, x, o):
    x = list(x)
    n = len(x)
    h = o.h

    def moved(*shifts):
        p = list(x)
        for i, d in shifts:
            p[i] = p[i] + d
        return p

    for k in range(o.max_iter):
        g = ref_numerical_grad(f, x, h)
        if ref_norm(g) < o.tol:
            return x, f(list(x)), k, True, "converged : ||grad|| < tolerance"
        H = [[0.0] * n for _ in range(n)]
        f0 = f(list(x))
        for i in range(n):
            for j in range(i, n):
                if j == i:
                    fp = f(moved((i, h)))
                    fm = f(moved((i, -h)))
                    H[i][i] = ((fp + (-2.0) * f0) + fm) / (h * h)
                else:
                    fpp = f(moved((i, h), (j, h)))
                    fpm = f(moved((i, h), (j, -h)))
                    fmp = f(moved((i, -h), (j, h)))
                    fmm = f(moved((i, -h), (j, -h)))
                    H[i][j] = H[j][i] = (((fpp - fpm) - fmp) + fmm) / ((h * 4.0) * h)
        for i in range(n):
            H[i][i] = o.lambda_ + H[i][i]
        try:
            d = ref_solve(H, [-a for a in g])
        except Singular:
            return x, f(list(x)), k, False, "Hessian is singular"
        x = [a + b for a, b in zip(x, d)]
    return x, f(list(x)), o.max_iter, False, "max iterations reached"


def ref_matvec(A, v):
    out = []
    for row in A:
        s = 0.0
        for a, b in zip(row, v):
            s = s + a * b
        out.append(s)
    return out


def ref_matmul(A, B):
    n, p = len(B), len(B[0])
    out = []
    for row in A:
        r = []
        for j in range(p):
            s = 0.0
            for k in range(n):
                s = s + row[k] * B[k][j]
            r.append(s)
        out.append(r)
    return out


def ref_dot(a, b):
    s = 0.0
    for p, q in zip(a, b):
        s = s + p * q
    return s


def ref_bfgs(f, grad, x, o):
    x = list(x)
    n = len(x)

    def eye():
        return [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]

    def scaled_outer(a, b, r):
        return [[(a[j] * b[c]) * r for c in range(n)] for j in range(n)]

    H = eye()
    g = grad(list(x))
    for k in range(o.max_iter):
        if ref_norm(g) < o.tol:
            return x, f(list(x)), k, True, "converged"
        p = ref_matvec(H, [-a for a in g])
        slope = ref_dot(ref_numerical_grad(f, x, 1e-7), p)
        f0 = f(list(x))
        alpha = 0.1
        t = 0
        while True:
            ft = f([a + alpha * b for a, b in zip(x, p)])
            if ft <= f0 + (alpha * 1e-4) * slope:
                break
            alpha = alpha * 0.5
            t += 1
            if t == 50:
                break
        s = [alpha * a for a in p]
        x_new = [a + b for a, b in zip(x, s)]
        g_new = grad(list(x_new))
        y = [a - b for a, b in zip(g_new, g)]
        sy = ref_dot(s, y)
        if abs(sy) > 1e-15:
            rho = 1.0 / sy
            eye_n = eye()
            Lm = [[a - b for a, b in zip(r1, r2)] for r1, r2 in zip(eye_n, scaled_outer(s, y, rho))]
            Rm = [[a - b for a, b in zip(r1, r2)] for r1, r2 in zip(eye_n, scaled_outer(y, s, rho))]
            H = ref_matmul(ref_matmul(Lm, H), Rm)
            H = [[a + b for a, b in zip(r1, r2)] for r1, r2 in zip(H, scaled_outer(s, s, rho))]
        x, g = x_new, g_new
    return x, f(list(x)), o.max_iter, False, "max iterations reached"


def summary(result):
    return list(result.x), result.f_val, result.iterations, result.converged, result.message


def assert_runs_like_reference(record, method, reference, problem, opts):
    """method(f, grad, x0, opts) gives the summary of its plain-float reference and calls f
    and grad with the same arguments in the same order."""
    f, grad, x0 = PROBLEMS[problem]
    lf, lg = record(f), record(grad)
    got = method(lf, lambda x: Vector(lg(x)), Vector(x0), opts)
    rf, rg = record(f), record(grad)
    assert summary(got) == reference(rf, rg, x0, opts)
    assert (lf.calls, lg.calls) == (rf.calls, rg.calls)


# ---------------------------------------------------------------------------
# Records


OPTION_DEFAULTS = [
    (optim.GDOptions, {"lr": 0.001, "tol": 1e-6, "max_iter": 1000}),
    (
        optim.AdamOptions,
        {"lr": 0.001, "beta1": 0.9, "beta2": 0.999, "eps": 1e-8, "tol": 1e-6, "max_iter": 10000},
    ),
    (optim.NewtonOptions, {"tol": 1e-8, "max_iter": 100, "h": 1e-5, "lambda_": 1e-6}),
    (optim.BFGSOptions, {"tol": 1e-6, "max_iter": 1000}),
]
OPTION_CLASSES = [cls for cls, _ in OPTION_DEFAULTS]


def test_submodule_registers_its_names_in_order():
    names = [n for n in vars(optim) if not n.startswith("__")]
    assert names == [
        "OptimResult",
        "GDOptions",
        "AdamOptions",
        "NewtonOptions",
        "BFGSOptions",
        "numerical_grad",
        "gradient_descent",
        "adam",
        "newton",
        "bfgs",
    ]


@pytest.mark.parametrize("cls, defaults", OPTION_DEFAULTS)
def test_option_defaults_and_member_order(cls, defaults):
    opts = cls()
    members = [n for n in vars(cls) if not n.startswith("_")]
    assert members == list(defaults)
    for name, value in defaults.items():
        got = getattr(opts, name)
        assert got == value
        assert type(got) is type(value)
    assert cls.__doc__ is None


def test_nothing_in_the_submodule_has_a_docstring():
    # The generated signature line is all a function's __doc__ holds.
    for name in ["numerical_grad", "gradient_descent", "adam", "newton", "bfgs"]:
        doc = getattr(optim, name).__doc__
        assert doc.startswith(name + "(") and doc.strip().count("\n") == 0
    assert optim.OptimResult.__doc__ is None


@pytest.mark.parametrize("cls", OPTION_CLASSES)
def test_option_constructor_takes_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(tol=0.1)
    with pytest.raises(TypeError):
        cls(0.1)


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("cls", OPTION_CLASSES)
@pytest.mark.parametrize("bad", [-1, 5.0, 2**64, "3", None])
def test_max_iter_rejects_what_is_not_a_size(cls, bad):
    opts = cls()
    opts.max_iter = 42
    with pytest.raises(TypeError):
        opts.max_iter = bad
    assert opts.max_iter == 42


@pytest.mark.parametrize("cls", OPTION_CLASSES)
def test_max_iter_accepts_sizes(cls):
    opts = cls()
    opts.max_iter = 2**64 - 1
    assert opts.max_iter == 2**64 - 1
    opts.max_iter = Indexable()
    assert opts.max_iter == 7
    opts.max_iter = 0
    assert opts.max_iter == 0


@pytest.mark.parametrize("value, expected", [(1, 1.0), (-2.5, -2.5), (Indexable(), 7.0),
                                             (Floatable(), 0.25), (float("nan"), None)])
def test_double_members_convert_on_assignment(value, expected):
    opts = optim.GDOptions()
    opts.lr = value
    assert type(opts.lr) is float
    if expected is None:
        assert math.isnan(opts.lr)
    else:
        assert opts.lr == expected


@pytest.mark.parametrize("bad", ["0.1", None, [0.1]])
def test_double_members_reject_non_numbers(bad):
    opts = optim.NewtonOptions()
    with pytest.raises(TypeError):
        opts.lambda_ = bad
    assert opts.lambda_ == 1e-6


@pytest.fixture
def result():
    return optim.gradient_descent(sphere, lambda x: Vector(sphere_grad(x)), Vector([3.0, 4.0]),
                                  make(optim.GDOptions, max_iter=0))


def test_optim_result_has_no_constructor():
    with pytest.raises(TypeError, match=r"OptimResult: No constructor defined!$"):
        optim.OptimResult()


def test_optim_result_members(result):
    assert [n for n in vars(optim.OptimResult) if not n.startswith("_")] == [
        "x", "f_val", "iterations", "converged", "message"]
    assert summary(result) == ([3.0, 4.0], 25.0, 0, False, "max iterations reached")
    assert type(result.f_val) is float and type(result.iterations) is int
    assert type(result.converged) is bool and type(result.message) is str


@pytest.mark.parametrize("name, value", [("x", Vector([1.0])), ("f_val", 1.0), ("iterations", 1),
                                         ("converged", True), ("message", "m")])
def test_optim_result_members_are_read_only(result, name, value):
    with pytest.raises(AttributeError):
        setattr(result, name, value)


def test_optim_result_x_is_a_view_that_keeps_the_result_alive():
    # Built here, not taken from the fixture, which would hold a reference of its own.
    result = optim.gradient_descent(sphere, lambda x: Vector(sphere_grad(x)), Vector([3.0, 4.0]),
                                    make(optim.GDOptions, max_iter=0))
    owner = weakref.ref(result)
    x = result.x
    x[0] = 5.0
    assert result.x[0] == 5.0
    assert isinstance(x, Vector)
    del result
    gc.collect()
    assert owner() is not None
    assert list(x) == [5.0, 4.0]
    x[1] = -1.0
    assert x[1] == -1.0
    del x
    gc.collect()
    assert owner() is None


# ---------------------------------------------------------------------------
# numerical_grad


def test_numerical_grad_calls_f_at_the_two_sides_of_each_element(record):
    f = record(lambda v: v[0] ** 2 + 3.0 * v[1])
    g = optim.numerical_grad(f, Vector([1.0, 2.0]))
    assert f.calls == [([1 + 1e-7, 2.0],), ([1 - 1e-7, 2.0],), ([1.0, 2 + 1e-7],),
                       ([1.0, 2 - 1e-7],)]
    assert_allclose(list(g), [2.0, 3.0], rtol=1e-6)
    assert list(g) == ref_numerical_grad(lambda v: v[0] ** 2 + 3.0 * v[1], [1.0, 2.0], 1e-7)


@pytest.mark.parametrize("eps", [1e-3, 0.5, -1e-4, 3])
def test_numerical_grad_matches_central_differences_bitwise(eps):
    x = [0.3, -1.7, 2.25]
    got = optim.numerical_grad(f=quad, x=Vector(x), eps=eps)
    assert list(got) == ref_numerical_grad(quad, x, float(eps))


def test_numerical_grad_with_zero_step_is_nan_everywhere():
    g = optim.numerical_grad(rosen, Vector([1.0, 2.0]), 0.0)
    assert len(g) == 2 and all(math.isnan(a) for a in g)


def test_numerical_grad_of_empty_point_never_calls_f():
    assert len(optim.numerical_grad(None, Vector([]))) == 0


# ---------------------------------------------------------------------------
# Gradient descent


def test_gradient_descent_worked_example(record):
    f = record(sphere_one)
    grad = record(lambda x: Vector([2.0 * x[0]]))
    r = optim.gradient_descent(f, grad, Vector([1.0]), make(optim.GDOptions, lr=0.1))
    assert (r.iterations, r.converged, r.message) == (66, True, "converged : |grad| < tol")
    assert (grad.count, f.count) == (67, 1)
    assert_allclose(r.x[0], 0.8**66, rtol=1e-13)
    assert f.calls == [([r.x[0]],)]
    assert r.f_val == r.x[0] * r.x[0]
    opts = make(optim.GDOptions, lr=0.1)
    assert summary(r) == ref_gradient_descent(sphere_one, lambda x: [2.0 * x[0]], [1.0], opts)


def test_gradient_descent_exhausted(record):
    grad = record(lambda x: Vector([2.0 * x[0]]))
    r = optim.gradient_descent(sphere_one, grad, Vector([1.0]),
                               make(optim.GDOptions, lr=0.1, max_iter=10))
    assert (r.iterations, r.converged, r.message) == (10, False, "max iterations reached")
    assert_allclose(r.x[0], 0.8**10, rtol=1e-14)
    assert grad.count == 10


@pytest.mark.parametrize("problem, lr, max_iter", [("rosenbrock", 0.001, 3000),
                                                   ("quadratic", 0.1, 1000),
                                                   ("quadratic", 0.5, 40)])
def test_gradient_descent_matches_reference_bitwise(record, problem, lr, max_iter):
    opts = make(optim.GDOptions, lr=lr, max_iter=max_iter)
    assert_runs_like_reference(record, optim.gradient_descent, ref_gradient_descent, problem, opts)


# ---------------------------------------------------------------------------
# Adam


def test_adam_first_step_moves_by_about_lr(record):
    grad = record(lambda x: Vector([2.0 * x[0]]))
    r = optim.adam(sphere_one, grad, Vector([1.0]), make(optim.AdamOptions, max_iter=1))
    assert (r.iterations, r.converged, r.message) == (1, False, "maximum iterations reached")
    assert_allclose(r.x[0], 1 - 0.001 * 2 / (2 + 1e-8), rtol=1e-15)
    assert grad.count == 1


@pytest.mark.parametrize("problem, lr, max_iter", [("rosenbrock", 0.01, 2000),
                                                   ("quadratic", 0.05, 5000),
                                                   ("quadratic", 0.3, 50)])
def test_adam_matches_reference_bitwise(record, problem, lr, max_iter):
    opts = make(optim.AdamOptions, lr=lr, max_iter=max_iter, beta1=0.8)
    assert_runs_like_reference(record, optim.adam, ref_adam, problem, opts)


def test_adam_converged_reports_the_counter_of_the_passing_test(record):
    grad = record(lambda x: Vector(quad_grad(x)))
    r = optim.adam(quad, grad, Vector([1.0, 1.0, 1.0]), make(optim.AdamOptions, lr=0.05))
    assert (r.converged, r.message) == (True, "converged!")
    assert r.iterations == grad.count
    assert ref_norm(quad_grad(list(r.x))) < 1e-6


def test_adam_ignores_extra_gradient_elements_but_tests_them():
    one = make(optim.AdamOptions, max_iter=20)
    plain = optim.adam(sphere_one, lambda x: Vector([2.0 * x[0]]), Vector([1.0]), one)
    padded = optim.adam(sphere_one, lambda x: Vector([2.0 * x[0], 0.0, 0.0]), Vector([1.0]), one)
    assert summary(padded) == summary(plain)
    # A large extra element keeps the norm test from passing at a point where it otherwise would.
    still = optim.adam(sphere_one, lambda x: Vector([0.0, 1.0]), Vector([1.0]), one)
    assert summary(still) == ([1.0], 1.0, 20, False, "maximum iterations reached")


# ---------------------------------------------------------------------------
# Behaviour shared by the four methods

METHODS = {
    "gradient_descent": (optim.GDOptions, "converged : |grad| < tol", "max iterations reached"),
    "adam": (optim.AdamOptions, "converged!", "maximum iterations reached"),
    "newton": (optim.NewtonOptions, "converged : ||grad|| < tolerance", "max iterations reached"),
    "bfgs": (optim.BFGSOptions, "converged", "max iterations reached"),
}


OMITTED = object()


def run(method, f, grad, x0, opts=OMITTED):
    fn = getattr(optim, method)
    args = (f, x0) if method == "newton" else (f, grad, x0)
    return fn(*args) if opts is OMITTED else fn(*args, opts)


@pytest.mark.parametrize("method", METHODS)
def test_zero_iterations_returns_the_start_point(record, method):
    cls, _, exhausted = METHODS[method]
    f = record(sphere)
    grad = record(lambda x: Vector(sphere_grad(x)))
    x0 = Vector([1.0, 2.0])
    r = run(method, f, grad, x0, make(cls, max_iter=0))
    assert summary(r) == ([1.0, 2.0], 5.0, 0, False, exhausted)
    assert f.calls == [([1.0, 2.0],)]
    # Only BFGS evaluates the gradient before its loop.
    assert grad.count == (1 if method == "bfgs" else 0)
    if method != "bfgs":
        assert summary(run(method, sphere, None, x0, make(cls, max_iter=0))) == summary(r)


@pytest.mark.parametrize("method", METHODS)
def test_start_point_that_passes_the_test(record, method):
    cls, converged, _ = METHODS[method]
    f = record(sphere)
    grad = record(lambda x: Vector(sphere_grad(x)))
    r = run(method, f, grad, Vector([1e-9, 0.0]), cls())
    assert summary(r) == ([1e-9, 0.0], 1e-18, 1 if method == "adam" else 0, True, converged)
    assert f.count == (5 if method == "newton" else 1)
    assert grad.count == (0 if method == "newton" else 1)


@pytest.mark.parametrize("method", METHODS)
def test_zero_tolerance_always_runs_to_the_limit(method):
    cls, _, exhausted = METHODS[method]
    r = run(method, sphere_one, lambda x: Vector([2.0 * x[0]]), Vector([0.0]),
            make(cls, tol=0.0, max_iter=3))
    assert summary(r) == ([0.0], 0.0, 3, False, exhausted)


@pytest.mark.parametrize("method", METHODS)
def test_nan_never_passes_the_test(record, method):
    cls, _, exhausted = METHODS[method]
    nan = float("nan")
    f = record(lambda x: nan if method == "newton" else 0.0)
    grad = record(lambda x: Vector([nan]))
    r = run(method, f, grad, Vector([1.0]), make(cls, max_iter=4, tol=math.inf))
    assert (r.iterations, r.converged) == (4, False)
    assert r.message == exhausted
    if method != "newton":
        assert grad.count == (5 if method == "bfgs" else 4)


@pytest.mark.parametrize("method", METHODS)
def test_empty_start_point_converges_at_once(record, method):
    cls, converged, _ = METHODS[method]
    f = record(lambda x: 7.0)
    r = run(method, f, lambda x: Vector([]), Vector([]))
    assert summary(r) == ([], 7.0, 1 if method == "adam" else 0, True, converged)
    assert f.count == 1


@pytest.mark.parametrize("method", METHODS)
def test_omitted_options_are_the_defaults(method):
    cls = METHODS[method][0]
    x0 = Vector([0.5, -0.25])
    grad = lambda x: Vector(sphere_grad(x))  # noqa: E731
    assert summary(run(method, sphere, grad, x0)) == summary(run(method, sphere, grad, x0, cls()))


@pytest.mark.parametrize("method", METHODS)
def test_inputs_are_copied(method):
    cls = METHODS[method][0]
    x0 = Vector([0.5, -0.25])
    opts = make(cls, max_iter=3)

    def nosy_f(x):
        value = sphere(x)
        x[0] = 1e6
        return value

    def nosy_grad(x):
        g = Vector(sphere_grad(x))
        x[1] = -1e6
        return g

    plain = run(method, sphere, lambda x: Vector(sphere_grad(x)), x0, opts)
    assert summary(run(method, nosy_f, nosy_grad, x0, opts)) == summary(plain)
    assert list(x0) == [0.5, -0.25] and opts.max_iter == 3


# ---------------------------------------------------------------------------
# Newton


def test_newton_worked_example(record):
    f = record(sphere)
    r = optim.newton(f, Vector([1.0, 2.0]))
    assert (r.iterations, r.converged, r.message) == (2, True, "converged : ||grad|| < tolerance")
    assert f.count == 31
    assert_allclose(list(r.x), [0.0, 0.0], atol=1e-9)
    h = 1e-5
    assert f.calls[:13] == [
        ([1 + h, 2.0],), ([1 - h, 2.0],), ([1.0, 2 + h],), ([1.0, 2 - h],),
        ([1.0, 2.0],),
        ([1 + h, 2.0],), ([1 - h, 2.0],),
        ([1 + h, 2 + h],), ([1 + h, 2 - h],), ([1 - h, 2 + h],), ([1 - h, 2 - h],),
        ([1.0, 2 + h],), ([1.0, 2 - h],),
    ]
    assert f.calls[-1] == (list(r.x),)


def test_newton_singular_hessian_ends_the_run(record):
    f = record(lambda x: x[0])
    r = optim.newton(f, Vector([0.0]), make(optim.NewtonOptions, lambda_=0.0))
    assert summary(r) == ([0.0], 0.0, 0, False, "Hessian is singular")
    assert f.count == 6


def test_newton_singular_after_a_step_keeps_the_last_point(record):
    # Curvature only where x > 0: the first step from -1 lands on flat ground.
    f = record(lambda x: x[0] * x[0] if x[0] > 0.5 else x[0] - 3.0)
    opts = make(optim.NewtonOptions, lambda_=0.0, max_iter=5)
    r = optim.newton(f, Vector([2.0]), opts)
    assert (r.iterations, r.message, r.converged) == (1, "Hessian is singular", False)
    assert summary(r) == ref_newton(record(f.fn), [2.0], opts)


def test_newton_damping_alone():
    r = optim.newton(lambda x: x[0], Vector([0.0]), make(optim.NewtonOptions, max_iter=1))
    assert summary(r) == ([-1000000.0], -1000000.0, 1, False, "max iterations reached")


# Where x + h (or x - h) rounds back to x, every difference is 0: a zero gradient there is
# no convergence. The run stops at the test with the calls a converged run makes.
@pytest.mark.parametrize("x0", [[1e12], [-1e12, 0.5], [1.0, 1e12]])
def test_newton_with_h_lost_to_rounding_does_not_converge(record, x0):
    f = record(lambda x: sum(c * c for c in x))
    r = optim.newton(f, Vector(x0))
    assert summary(r) == (x0, f.fn(Vector(x0)), 0, False,
                          "step h lost to rounding: x + h == x in some coordinate")
    assert f.count == 2 * len(x0) + 1


@pytest.mark.parametrize("problem, opts", [
    ("rosenbrock", {}),
    ("quadratic", {}),
    ("rosenbrock", {"h": 1e-3, "lambda_": 0.5, "max_iter": 4}),
    ("quadratic", {"h": 0.25, "tol": 0.0, "max_iter": 3}),
])
def test_newton_matches_reference_bitwise(record, problem, opts):
    f, _, x0 = PROBLEMS[problem]
    o = make(optim.NewtonOptions, **opts)
    lf = record(f)
    got = optim.newton(lf, Vector(x0), o)
    rf = record(f)
    assert summary(got) == ref_newton(rf, x0, o)
    assert lf.calls == rf.calls


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_newton_calls_per_iteration(record, n):
    f = record(lambda x: sum((i + 1.0) * x[i] ** 4 for i in range(n)))
    optim.newton(f, Vector([1.0] * n), make(optim.NewtonOptions, max_iter=2, tol=0.0))
    assert f.count == 2 * (2 * n * n + 2 * n + 1) + 1


# ---------------------------------------------------------------------------
# BFGS


def test_bfgs_worked_example(record):
    f = record(sphere)
    grad = record(lambda x: Vector(sphere_grad(x)))
    r = optim.bfgs(f, grad, Vector([1.0, 2.0]))
    assert (r.iterations, r.converged, r.message) == (145, True, "converged")
    assert (grad.count, f.count) == (146, 871)
    # Each step scales x by 0.8 then 0.9 up to the rounding of the updated H.
    assert_allclose(list(r.x), [0.8 * 0.9**144, 1.6 * 0.9**144], rtol=1e-9)
    assert summary(r) == ref_bfgs(sphere, sphere_grad, [1.0, 2.0], optim.BFGSOptions())


def test_bfgs_single_step():
    r = optim.bfgs(sphere, lambda x: Vector(sphere_grad(x)), Vector([1.0, 2.0]),
                   make(optim.BFGSOptions, max_iter=1))
    assert summary(r) == ([0.8, 1.6], 0.8 * 0.8 + 1.6 * 1.6, 1, False, "max iterations reached")


def test_bfgs_line_search_halves_until_armijo_holds(record):
    f = record(lambda x: 100.0 * x[0] * x[0])
    r = optim.bfgs(f, lambda x: Vector([200.0 * x[0]]), Vector([1.0]),
                   make(optim.BFGSOptions, max_iter=1))
    assert list(r.x) == [-0.25]
    assert f.count == 9
    trials = [c[0][0] for c in f.calls[3:8]]
    assert trials == [1.0 - a * 200.0 for a in (0.1, 0.05, 0.025, 0.0125, 0.00625)]


def test_bfgs_armijo_bound_is_inclusive_and_grouped_as_documented(record):
    # The slope's first difference is chosen so that (alpha * 1e-4) * slope and
    # alpha * (1e-4 * slope) differ; the first trial then lands exactly on the bound.
    fp = -6.181126905116929e-08
    slope = 0.0 + ((fp - 0.0) / (1e-7 + 1e-7)) * -1.0
    bound = 0.0 + (0.1 * 1e-4) * slope
    assert bound > 0.1 * (1e-4 * slope)
    values = iter([fp, 0.0, 0.0, bound, 123.0])
    f = record(lambda x: next(values))
    r = optim.bfgs(f, lambda x: Vector([1.0]), Vector([0.0]), make(optim.BFGSOptions, max_iter=1))
    assert (list(r.x), r.f_val, f.count) == ([-0.1], 123.0, 5)


def test_bfgs_uphill_direction_takes_the_smallest_step(record):
    f = record(lambda x: x[0] * x[0])
    r = optim.bfgs(f, lambda x: Vector([-2.0 * x[0]]), Vector([1.0]),
                   make(optim.BFGSOptions, max_iter=1))
    assert r.x[0] == 1.0000000000000002 == 1.0 + 0.1 * 0.5**50 * 2.0
    assert f.count == 54
    assert (r.iterations, r.converged) == (1, False)


def test_bfgs_zero_curvature_keeps_the_identity():
    r = optim.bfgs(lambda x: x[0], lambda x: Vector([1.0]), Vector([0.0]),
                   make(optim.BFGSOptions, max_iter=10))
    assert_allclose(r.x[0], -1.0, rtol=1e-15)
    assert (r.iterations, r.converged, r.message) == (10, False, "max iterations reached")
    assert r.f_val == r.x[0]


@pytest.mark.parametrize("problem, opts", [
    ("rosenbrock", {}),
    ("quadratic", {}),
    ("rosenbrock", {"max_iter": 7, "tol": 0.0}),
])
def test_bfgs_matches_reference_bitwise(record, problem, opts):
    assert_runs_like_reference(record, optim.bfgs, ref_bfgs, problem,
                               make(optim.BFGSOptions, **opts))


def test_bfgs_applies_negative_curvature_updates():
    # A concave quadratic along x[1] gives s.y < 0; the update is applied anyway.
    f = lambda x: x[0] * x[0] - 0.5 * x[1] * x[1]  # noqa: E731
    g = lambda x: [2.0 * x[0], -1.0 * x[1]]  # noqa: E731
    o = make(optim.BFGSOptions, max_iter=6)
    got = optim.bfgs(f, lambda x: Vector(g(x)), Vector([1.0, 0.5]), o)
    assert summary(got) == ref_bfgs(f, g, [1.0, 0.5], o)


# ---------------------------------------------------------------------------
# Against SciPy


@pytest.mark.parametrize("method, opts, atol", [
    ("gradient_descent", {"lr": 0.1}, 1e-5),
    ("adam", {"lr": 0.05}, 1e-5),
    ("newton", {}, 1e-8),
    ("bfgs", {}, 1e-5),
])
def test_quadratic_minimum_agrees_with_scipy(method, opts, atol):
    x0 = PROBLEMS["quadratic"][2]
    expected = scipy.optimize.minimize(quad, x0, jac=quad_grad, method="BFGS",
                                       options={"gtol": 1e-12}).x
    r = run(method, quad, lambda x: Vector(quad_grad(x)), Vector(x0),
            make(METHODS[method][0], **opts))
    assert r.converged
    assert_allclose(list(r.x), expected, atol=atol)
    assert_allclose(r.f_val, quad(expected), atol=1e-10)


@pytest.mark.parametrize("method, opts, atol", [
    ("gradient_descent", {"lr": 0.001, "max_iter": 40000}, 1e-5),
    ("adam", {"lr": 0.01}, 1e-5),
    ("newton", {}, 1e-6),
    ("bfgs", {}, 1e-5),
])
def test_rosenbrock_minimum_agrees_with_scipy(method, opts, atol):
    x0 = PROBLEMS["rosenbrock"][2]
    expected = scipy.optimize.minimize(rosen, x0, jac=rosen_grad, method="BFGS",
                                       options={"gtol": 1e-10}).x
    r = run(method, rosen, lambda x: Vector(rosen_grad(x)), Vector(x0),
            make(METHODS[method][0], **opts))
    assert r.converged
    assert_allclose(list(r.x), expected, atol=atol)


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("method", METHODS)
def test_missing_objective_fails_only_when_called(record, method):
    grad = record(lambda x: Vector(sphere_grad(x)))
    with pytest.raises(RuntimeError):
        run(method, None, grad, Vector([1.0, 1.0]), make(METHODS[method][0], max_iter=3))
    # The first-order methods run to the end before they evaluate f.
    assert grad.count == {"gradient_descent": 3, "adam": 3, "newton": 0, "bfgs": 1}[method]


def test_missing_objective_in_newton_on_empty_point():
    with pytest.raises(RuntimeError):
        optim.newton(None, Vector([]))


@pytest.mark.parametrize("method", ["gradient_descent", "adam", "bfgs"])
def test_missing_gradient(method):
    with pytest.raises(RuntimeError):
        run(method, sphere, None, Vector([1.0, 1.0]))
    zero = make(METHODS[method][0], max_iter=0)
    if method == "bfgs":
        with pytest.raises(RuntimeError):
            run(method, sphere, None, Vector([1.0, 1.0]), zero)
    else:
        assert run(method, sphere, None, Vector([1.0, 1.0]), zero).f_val == 2.0


class Boom(Exception):
    pass


@pytest.mark.parametrize("method, culprit", [(m, c) for m in METHODS for c in ("f", "grad")
                                             if (m, c) != ("newton", "grad")])
def test_callable_exceptions_propagate_unchanged(method, culprit):
    err = Boom("from the callable")

    def bad(x):
        raise err

    f = bad if culprit == "f" else sphere
    grad = bad if culprit == "grad" else (lambda x: Vector(sphere_grad(x)))
    with pytest.raises(Boom) as info:
        run(method, f, grad, Vector([1.0, 1.0]))
    assert info.value is err


def test_numerical_grad_errors():
    with pytest.raises(RuntimeError):
        optim.numerical_grad(None, Vector([1.0]))
    err = KeyError("k")

    def bad(x):
        raise err

    with pytest.raises(KeyError) as info:
        optim.numerical_grad(bad, Vector([1.0]))
    assert info.value is err
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        optim.numerical_grad(lambda x: "1.0", Vector([1.0]))
    # An int result converts.
    assert list(optim.numerical_grad(lambda x: 1, Vector([1.0]))) == [0.0]
    for x, eps in [([1.0], 1e-7), (None, 1e-7), (Vector([1.0]), "1e-7")]:
        with pytest.raises(TypeError):
            optim.numerical_grad(sphere_one, x, eps)


@pytest.mark.parametrize("method", METHODS)
def test_results_that_do_not_convert(method):
    grad = lambda x: Vector(sphere_grad(x))  # noqa: E731
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        run(method, lambda x: [1.0], grad, Vector([1.0, 1.0]))
    if method != "newton":
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
            run(method, sphere, sphere_grad, Vector([1.0, 1.0]))


@pytest.mark.parametrize("method", ["gradient_descent", "adam", "bfgs"])
def test_gradient_returning_none_is_a_cast_failure(record, method):
    grad = record(lambda x: None)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'NoneType'>"):
        run(method, sphere, grad, Vector([1.0, 1.0]))
    assert grad.count == 1


@pytest.mark.parametrize("method, grad, error, message", [
    ("gradient_descent", lambda x: Vector([1.0, 1.0, 1.0]), ValueError,
     "vector size mismatch: 2 vs 3"),
    ("adam", lambda x: Vector([1.0]), IndexError, "vector index 1is out of range"),
    ("bfgs", lambda x: Vector([1.0, 1.0, 1.0]), ValueError, "mat-vec shape argument mismatch"),
    ("bfgs", lambda x: Vector([1.0, 1.0] if x[0] == 3.0 else [1.0, 1.0, 1.0]), ValueError,
     "vector size mismatch: 3 vs 2"),
])
def test_gradient_of_the_wrong_size(method, grad, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        run(method, sphere, grad, Vector([3.0, 4.0]))


@pytest.mark.parametrize("method", ["gradient_descent", "adam", "bfgs"])
def test_wrong_size_gradient_that_passes_the_test_is_accepted(method):
    r = run(method, sphere, lambda x: Vector([0.0, 0.0, 0.0]), Vector([3.0, 4.0]))
    assert (r.converged, list(r.x)) == (True, [3.0, 4.0])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("bad", [[1.0, 2.0], {"x": 1.0}, None])
def test_wrong_argument_types(method, bad):
    grad = lambda x: Vector(sphere_grad(x))  # noqa: E731
    with pytest.raises(TypeError):
        run(method, sphere, grad, bad)
    with pytest.raises(TypeError):
        run(method, sphere, grad, Vector([1.0, 1.0]), bad)


@pytest.mark.parametrize("method", METHODS)
def test_options_of_another_method_are_refused(method):
    other = optim.BFGSOptions if method != "bfgs" else optim.GDOptions
    with pytest.raises(TypeError):
        run(method, sphere, lambda x: Vector(sphere_grad(x)), Vector([1.0, 1.0]), other())


def test_keyword_names():
    grad = lambda x: Vector(sphere_grad(x))  # noqa: E731
    x0 = Vector([1.0, 1.0])
    optim.gradient_descent(f=sphere, grad=grad, x0=x0, opts=optim.GDOptions())
    optim.adam(f=sphere, grad=grad, x0=x0, opts=optim.AdamOptions())
    optim.newton(f=sphere, x0=x0, opts=optim.NewtonOptions())
    optim.bfgs(f=sphere, grad=grad, x0=x0, opts=optim.BFGSOptions())
    optim.numerical_grad(f=sphere, x=x0, eps=1e-3)
    with pytest.raises(TypeError):
        optim.newton(f=sphere, x=x0)
