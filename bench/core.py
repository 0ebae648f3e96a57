"""The core, _Tavilon, against NumPy/SciPy: dense products and linear algebra on Matrix and
Vector, elementwise arithmetic and small-object latency, the per-call paths a Python
right-hand side or objective pays for, the core's integrators and minimisers with Python
callables, and the memory of a solution.

Called by bench.py; ratios are peer time / Tavilon time, so above 1 means Tavilon is faster.
"""
from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import minimize
from threadpoolctl import threadpool_limits

import _Tavilon as tv
from timing import add_memory_row, median_time


def rand_matrix(rng, n, m=None):
    return rng.standard_normal((n, n if m is None else m))


def bench_matmul(rep, rng, sizes, reps):
    for n in sizes:
        a, b = rand_matrix(rng, n), rand_matrix(rng, n)
        A, B = tv.Matrix(a), tv.Matrix(b)
        flops = 2.0 * n ** 3
        t = median_time(lambda: A @ B, reps)
        with threadpool_limits(limits=1):
            p1 = median_time(lambda: a @ b, reps)
        pn = median_time(lambda: a @ b, reps)
        rep.add("matmul", f"n={n} vs 1 thread", t, p1, "numpy.matmul",
                gflops=flops / t / 1e9, peer_gflops=flops / p1 / 1e9)
        rep.add("matmul", f"n={n} vs default threads", t, pn, "numpy.matmul",
                gflops=flops / t / 1e9, peer_gflops=flops / pn / 1e9)


def bench_linalg(rep, rng, sizes, reps, lstsq_shape):
    with threadpool_limits(limits=1):
        for n in sizes:
            # Diagonally dominant, so both sides factor without trouble.
            a = rand_matrix(rng, n) + n * np.eye(n)
            b = rng.standard_normal(n)
            A, B = tv.Matrix(a), tv.Vector(b)
            rep.add("linalg", f"solve n={n}", median_time(lambda: tv.linalg.solve(A, B), reps),
                    median_time(lambda: np.linalg.solve(a, b), reps), "numpy.linalg.solve")
            rep.add("linalg", f"det n={n}", median_time(lambda: tv.linalg.det(A), reps),
                    median_time(lambda: np.linalg.det(a), reps), "numpy.linalg.det")
            rep.add("linalg", f"inv n={n}", median_time(lambda: tv.linalg.inv(A), reps),
                    median_time(lambda: np.linalg.inv(a), reps), "numpy.linalg.inv")
        m, n = lstsq_shape
        a = rng.standard_normal((m, n))
        b = rng.standard_normal(m)
        A, B = tv.Matrix(a), tv.Vector(b)
        rep.add("linalg", f"lstsq {m}x{n}", median_time(lambda: tv.linalg.lstsq(A, B), reps),
                median_time(lambda: np.linalg.lstsq(a, b, rcond=None), reps), "numpy.linalg.lstsq")


def bench_elementwise(rep, rng, n, reps):
    x, y = rng.standard_normal(n), rng.standard_normal(n)
    X, Y = tv.Vector(x), tv.Vector(y)
    rows = 1000
    xm, ym = x.reshape(rows, -1), y.reshape(rows, -1)
    XM, YM = tv.Matrix(xm), tv.Matrix(ym)
    rep.add("elementwise", f"Vector + Vector n={n}", median_time(lambda: X + Y, reps),
            median_time(lambda: x + y, reps), "numpy add")
    rep.add("elementwise", f"Vector * 2.5 n={n}", median_time(lambda: X * 2.5, reps),
            median_time(lambda: x * 2.5, reps), "numpy multiply")
    rep.add("elementwise", f"Vector.sum n={n}", median_time(X.sum, reps),
            median_time(x.sum, reps), "numpy sum")
    rep.add("elementwise", f"Matrix + Matrix n={n}", median_time(lambda: XM + YM, reps),
            median_time(lambda: xm + ym, reps), "numpy add")
    rep.add("elementwise", f"Matrix * 2.5 n={n}", median_time(lambda: XM * 2.5, reps),
            median_time(lambda: xm * 2.5, reps), "numpy multiply")
    rep.add("elementwise", f"Matrix.sum n={n}", median_time(XM.sum, reps),
            median_time(xm.sum, reps), "numpy sum")
    # Small-object latency.
    a3, b3 = tv.Vector(3, 1.0), tv.Vector(3, 2.0)
    n3, m3 = np.ones(3), np.full(3, 2.0)
    rep.add("latency", "Vector(3) + Vector(3)", median_time(lambda: a3 + b3, reps),
            median_time(lambda: n3 + m3, reps), "numpy add")
    M, Mn = tv.Matrix(4, 4, 1.0), np.ones((4, 4))
    rep.add("latency", "m[i, j] read", median_time(lambda: M[2, 3], reps),
            median_time(lambda: Mn[2, 3], reps), "numpy getitem")


def lorenz_tv(t, y):
    x0, x1, x2 = y[0], y[1], y[2]
    return tv.Vector([10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2])


def lorenz_np(t, y):
    x0, x1, x2 = y
    return np.array([10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2])


def osc_tv(t, y):
    return tv.Vector([y[1], -y[0]])


def osc_np(t, y):
    return np.array([y[1], -y[0]])


class Counted:
    def __init__(self, fn):
        self.fn, self.n = fn, 0

    def __call__(self, *a):
        self.n += 1
        return self.fn(*a)


def python_call_time(fn, args, count, reps):
    """Time of calling fn(*args) count times from a plain Python loop."""
    def loop():
        for _ in range(count):
            fn(*args)
    return median_time(loop, reps)


def bench_ode(rep, reps, lorenz_t_end):
    opts = tv.ode.RK45Options()
    opts.rtol, opts.atol = 1e-6, 1e-8
    cases = [
        ("lorenz", lorenz_tv, lorenz_np, [1.0, 1.0, 1.0], lorenz_t_end, None),
        ("oscillator", osc_tv, osc_np, [1.0, 0.0], 20.0, lambda t: np.array([math.cos(t), -math.sin(t)])),
    ]
    for name, f_tv, f_np, y0, t_end, exact in cases:
        Y0 = tv.Vector(y0)
        t = median_time(lambda: tv.ode.rk45(f_tv, 0.0, t_end, Y0, opts), reps)
        p = median_time(lambda: solve_ivp(f_np, (0.0, t_end), y0, method="RK45",
                                          rtol=1e-6, atol=1e-8), reps)
        cf = Counted(f_tv)
        sol = tv.ode.rk45(cf, 0.0, t_end, Y0, opts)
        ref = solve_ivp(f_np, (0.0, t_end), y0, method="RK45", rtol=1e-6, atol=1e-8)
        y_end = sol.y_array()[-1]
        if exact is not None:
            err, perr = (float(np.max(np.abs(y_end - exact(t_end)))),
                         float(np.max(np.abs(ref.y[:, -1] - exact(t_end)))))
        else:
            tight = solve_ivp(f_np, (0.0, t_end), y0, method="DOP853", rtol=1e-12, atol=1e-12)
            err = float(np.max(np.abs(y_end - tight.y[:, -1])))
            perr = float(np.max(np.abs(ref.y[:, -1] - tight.y[:, -1])))
        f_only = python_call_time(f_tv, (0.5, Y0), cf.n, reps)
        share = max(0.0, t - f_only) / t
        rep.add("ode", f"rk45 {name} t_end={t_end:g}", t, p, "solve_ivp RK45",
                nfev=cf.n, peer_nfev=int(ref.nfev), final_err=err, peer_final_err=perr,
                library_share=share)


def bench_rk4(rep, reps, steps):
    dt = 0.01
    t_end = steps * dt
    Y0 = tv.Vector([1.0, 0.0])

    def np_rk4():
        y = np.array([1.0, 0.0])
        t = 0.0
        out = [y]
        for _ in range(steps):
            k1 = osc_np(t, y) * dt
            k2 = osc_np(t + dt * 0.5, y + k1 * 0.5) * dt
            k3 = osc_np(t + dt * 0.5, y + k2 * 0.5) * dt
            k4 = osc_np(t + dt, y + k3) * dt
            y = y + (k1 + k2 * 2 + k3 * 2 + k4) * (1.0 / 6.0)
            t += dt
            out.append(y)
        return out

    t = median_time(lambda: tv.ode.rk4(osc_tv, 0.0, t_end, Y0, dt), reps)
    p = median_time(np_rk4, reps)
    rep.add("ode", f"rk4 per step ({steps} steps)", t / steps, p / steps, "NumPy RK4 loop")


def rosen(x):
    return sum(100.0 * (x[i + 1] - x[i] ** 2) ** 2 + (1.0 - x[i]) ** 2 for i in range(len(x) - 1))


def rosen_grad(x):
    n = len(x)
    g = [0.0] * n
    for i in range(n - 1):
        g[i] += -400.0 * x[i] * (x[i + 1] - x[i] ** 2) - 2.0 * (1.0 - x[i])
        g[i + 1] += 200.0 * (x[i + 1] - x[i] ** 2)
    return g


def central_grad(f, x, h=1e-5):
    g = np.empty_like(x)
    for i in range(len(x)):
        xp, xm = x.copy(), x.copy()
        xp[i] += h
        xm[i] -= h
        g[i] = (f(xp) - f(xm)) / (2 * h)
    return g


def bench_optim(rep, reps):
    for n in (2, 10):
        x0 = [-1.2 if i % 2 == 0 else 1.0 for i in range(n)]
        X0 = tv.Vector(x0)
        f_tv = Counted(rosen)
        g_tv = Counted(lambda x: tv.Vector(rosen_grad(x)))
        res = tv.optim.bfgs(f_tv, g_tv, X0)
        f_np = Counted(rosen)
        ref = minimize(f_np, np.array(x0), jac=lambda x: np.array(rosen_grad(x)), method="BFGS")
        t = median_time(lambda: tv.optim.bfgs(rosen, lambda x: tv.Vector(rosen_grad(x)), X0), reps)
        p = median_time(lambda: minimize(rosen, np.array(x0),
                                         jac=lambda x: np.array(rosen_grad(x)), method="BFGS"), reps)
        own = max(t - python_call_time(rosen, (X0,), f_tv.n, reps)
                  - python_call_time(lambda x: tv.Vector(rosen_grad(x)), (X0,), g_tv.n, reps), 0.0)
        rep.add("optim", f"bfgs rosenbrock n={n}", t, p, "minimize BFGS",
                iterations=res.iterations, peer_iterations=int(ref.nit),
                per_iter_ms=t / max(res.iterations, 1) * 1e3,
                peer_per_iter_ms=p / max(int(ref.nit), 1) * 1e3,
                per_f_call_us=t / f_tv.n * 1e6, peer_per_f_call_us=p / f_np.n * 1e6,
                library_share=own / t)

        f_tv = Counted(rosen)
        res = tv.optim.newton(f_tv, X0)
        f_np = Counted(rosen)
        # Newton-CG needs a gradient: central differences with Newton's own step, and
        # finite differences of that gradient for the Hessian.
        ref = minimize(f_np, np.array(x0), method="Newton-CG",
                       jac=lambda x: central_grad(f_np, x), hess="2-point")
        t = median_time(lambda: tv.optim.newton(rosen, X0), reps)
        p = median_time(lambda: minimize(rosen, np.array(x0), method="Newton-CG",
                                         jac=lambda x: central_grad(rosen, x),
                                         hess="2-point"), reps)
        rep.add("optim", f"newton rosenbrock n={n}", t, p, "minimize Newton-CG (FD)",
                iterations=res.iterations, peer_iterations=int(ref.nit),
                per_iter_ms=t / max(res.iterations, 1) * 1e3,
                peer_per_iter_ms=p / max(int(ref.nit), 1) * 1e3,
                per_f_call_us=t / f_tv.n * 1e6, peer_per_f_call_us=p / f_np.n * 1e6)


MEMORY_PROBE = """
import sys
import _Tavilon as tv

points, method = int(sys.argv[1]), sys.argv[2]
f = lambda t, y: tv.Vector([y[1], -y[0]])
f(0.0, tv.Vector([1.0, 0.0]))  # building a Vector from a list imports NumPy: not the solution's
before = peak()
if method == "euler":
    sol = tv.ode.euler(f, 0.0, 1.0, tv.Vector([1.0, 0.0]), 1.0 / (points - 1))
else:
    opts = tv.ode.RK45Options()
    opts.dt_max = opts.dt_min = opts.dt_init = 1.0 / (points - 1)
    sol = tv.ode.rk45(f, 0.0, 1.0, tv.Vector([1.0, 0.0]), opts)
print(len(sol.t), peak() - before)
"""


def bench_memory(rep, points):
    """Peak resident growth of a solution, in a fresh process so earlier cases do not hide it."""
    # rk45 pinned to one step length makes seven calls a point: a fifth of the points.
    for method, n_points in (("euler", points), ("rk45", points // 5)):
        add_memory_row(rep, method, MEMORY_PROBE, n_points, method)


# The per-call paths a Python right-hand side or objective pays for: building a small
# Vector from a list, and reading one back by iteration and unpacking (the Python list doing
# the same is the peer).
def bench_core_paths(rep, reps):
    v, items = tv.Vector([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]
    rep.add("core", "list(v), 3-element Vector", median_time(lambda: list(v), reps),
            median_time(lambda: list(items), reps), "list(list)")

    def unpack_vector():
        a, b, c = v

    def unpack_list():
        a, b, c = items

    rep.add("core", "a, b, c = v", median_time(unpack_vector, reps),
            median_time(unpack_list, reps), "unpacking a list")
    x, y, z = 1.5, -2.0, 0.25
    rep.add("core", "Vector([x, y, z])", median_time(lambda: tv.Vector([x, y, z]), reps),
            median_time(lambda: np.array([x, y, z]), reps), "numpy.array")
    f = lambda t, s: s  # noqa: E731 - the bridge alone: f does nothing
    sol = tv.ode.rk4(f, 0.0, 1.0, v, 1.0 / 1000)
    rep.add("core", "rk4 bridge per f call (Vector in/out)",
            median_time(lambda: tv.ode.rk4(f, 0.0, 1.0, v, 1.0 / 1000), reps) / (4 * (len(sol.t) - 1)),
            median_time(lambda: f(0.0, items), reps), "a Python call")
