"""The unconstrained test problems of Moré, Garbow and Hillstrom (ACM TOMS 7, 1981), with
their standard starting points and published minima, as sums of squared residuals.

Each residual vector is written once, over arrays, and evaluated either on floats (the
objective) or on forward-mode dual numbers (the exact Jacobian, hence the exact gradient
2 J^T r: analytic derivatives, not differences). Extended Rosenbrock and extended Powell,
used at n = 100 and 1000, have hand-written gradients so that their cost stays O(n).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable

import numpy as np


class Dual:
    """Values v (any shape) with derivatives d (shape v.shape + (n,))."""

    __array_priority__ = 1000

    def __init__(self, v, d):
        self.v = np.asarray(v, dtype=float)
        self.d = np.asarray(d, dtype=float)

    @staticmethod
    def lift(a, like):
        if isinstance(a, Dual):
            return a
        a = np.asarray(a, dtype=float)
        return Dual(a, np.zeros(a.shape + like.d.shape[-1:]))

    def __getitem__(self, i):
        return Dual(self.v[i], self.d[i])

    def __len__(self):
        return len(self.v)

    def __add__(self, b):
        b = Dual.lift(b, self)
        return Dual(self.v + b.v, self.d + b.d)

    __radd__ = __add__

    def __neg__(self):
        return Dual(-self.v, -self.d)

    def __sub__(self, b):
        return self + (-Dual.lift(b, self))

    def __rsub__(self, a):
        return Dual.lift(a, self) - self

    def __mul__(self, b):
        b = Dual.lift(b, self)
        return Dual(self.v * b.v, self.d * b.v[..., None] + self.v[..., None] * b.d)

    __rmul__ = __mul__

    def __truediv__(self, b):
        b = Dual.lift(b, self)
        return Dual(self.v / b.v, (self.d * b.v[..., None] - self.v[..., None] * b.d) / (b.v**2)[..., None])

    def __rtruediv__(self, a):
        return Dual.lift(a, self) / self

    def __pow__(self, p):
        if isinstance(p, Dual):
            return exp(p * log(self))
        return Dual(self.v**p, (p * self.v ** (p - 1))[..., None] * self.d)

    def map(self, f, df):
        return Dual(f(self.v), df(self.v)[..., None] * self.d)


def _elementwise(f, df):
    def op(a):
        return a.map(f, df) if isinstance(a, Dual) else f(a)

    return op


exp = _elementwise(np.exp, np.exp)
log = _elementwise(np.log, lambda v: 1.0 / v)
sin = _elementwise(np.sin, np.cos)
cos = _elementwise(np.cos, lambda v: -np.sin(v))
sqrt = _elementwise(np.sqrt, lambda v: 0.5 / np.sqrt(v))
fabs = _elementwise(np.abs, np.sign)
atan = _elementwise(np.arctan, lambda v: 1.0 / (1.0 + v * v))


def total(a):
    """Sum over the first axis."""
    return Dual(a.v.sum(axis=0), a.d.sum(axis=0)) if isinstance(a, Dual) else np.sum(a, axis=0)


def stack(parts):
    if any(isinstance(p, Dual) for p in parts):
        like = next(p for p in parts if isinstance(p, Dual))
        parts = [Dual.lift(p, like) for p in parts]
        vs = [np.atleast_1d(p.v) for p in parts]
        ds = [p.d.reshape(-1, like.d.shape[-1]) for p in parts]
        return Dual(np.concatenate(vs), np.concatenate(ds))
    return np.concatenate([np.atleast_1d(np.asarray(p, dtype=float)) for p in parts])


@dataclass
class Problem:
    name: str
    x0: np.ndarray
    fstar: float
    residuals: Callable | None = None
    xstar: np.ndarray | None = None
    # Other published local minima the methods may reach instead.
    local: tuple[float, ...] = ()
    f: Callable | None = field(default=None, repr=False)
    g: Callable | None = field(default=None, repr=False)

    def __post_init__(self):
        self.x0 = np.asarray(self.x0, dtype=float)
        if self.f is None:
            r = self.residuals

            def f(x):
                v = r(np.asarray(x, dtype=float))
                return float(v @ v)

            def g(x):
                x = np.asarray(x, dtype=float)
                v = r(Dual(x, np.eye(x.size)))
                return 2.0 * (v.d.T @ v.v)

            self.f, self.g = f, g

    @property
    def n(self):
        return self.x0.size

    def reached(self, fx, rtol=1e-8):
        """Whether fx is the published minimum or one of the published local minima."""
        return any(fx - m <= rtol * max(1.0, abs(m)) for m in (self.fstar, *self.local))


def rosenbrock(x):
    return stack([10.0 * (x[1] - x[0] ** 2), 1.0 - x[0]])


def freudenstein_roth(x):
    return stack([-13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1], -29.0 + x[0] + ((x[1] + 1.0) * x[1] - 14.0) * x[1]])


def powell_badly_scaled(x):
    return stack([1e4 * x[0] * x[1] - 1.0, exp(-x[0]) + exp(-x[1]) - 1.0001])


def brown_badly_scaled(x):
    return stack([x[0] - 1e6, x[1] - 2e-6, x[0] * x[1] - 2.0])


def beale(x):
    y = np.array([1.5, 2.25, 2.625])
    return stack([y[i] - x[0] * (1.0 - x[1] ** (i + 1)) for i in range(3)])


def jennrich_sampson(x):
    i = np.arange(1.0, 11.0)
    return 2.0 + 2.0 * i - (exp(x[0] * i) + exp(x[1] * i))


def helical_valley(x):
    theta = atan(x[1] / x[0]) * (1.0 / (2.0 * math.pi))
    x1 = x[0].v if isinstance(x, Dual) else x[0]
    if x1 < 0:
        theta = theta + 0.5
    return stack([10.0 * (x[2] - 10.0 * theta), 10.0 * (sqrt(x[0] ** 2 + x[1] ** 2) - 1.0), x[2]])


BARD_Y = np.array([0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39, 0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39])


def bard(x):
    u = np.arange(1.0, 16.0)
    v = 16.0 - u
    w = np.minimum(u, v)
    return BARD_Y - (x[0] + u / (v * x[1] + w * x[2]))


GAUSS_Y = np.array([0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
                    0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009])


def gaussian(x):
    t = (8.0 - np.arange(1.0, 16.0)) / 2.0
    return x[0] * exp(-x[1] * (t - x[2]) ** 2 / 2.0) - GAUSS_Y


MEYER_Y = np.array([34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744,
                    8261, 7030, 6005, 5147, 4427, 3820, 3307, 2872], dtype=float)


def meyer(x):
    t = 45.0 + 5.0 * np.arange(1.0, 17.0)
    return x[0] * exp(x[1] / (t + x[2])) - MEYER_Y


def gulf(x, m=99):
    t = np.arange(1.0, m + 1.0) / 100.0
    y = 25.0 + (-50.0 * np.log(t)) ** (2.0 / 3.0)
    return exp(-(fabs(y - x[1]) ** x[2]) / x[0]) - t


def box3d(x, m=10):
    t = 0.1 * np.arange(1.0, m + 1.0)
    return exp(-t * x[0]) - exp(-t * x[1]) - x[2] * (np.exp(-t) - np.exp(-10.0 * t))


def powell_singular(x):
    return stack([x[0] + 10.0 * x[1], math.sqrt(5.0) * (x[2] - x[3]), (x[1] - 2.0 * x[2]) ** 2,
                  math.sqrt(10.0) * (x[0] - x[3]) ** 2])


def wood(x):
    return stack([10.0 * (x[1] - x[0] ** 2), 1.0 - x[0], math.sqrt(90.0) * (x[3] - x[2] ** 2), 1.0 - x[2],
                  math.sqrt(10.0) * (x[1] + x[3] - 2.0), (x[1] - x[3]) / math.sqrt(10.0)])


KO_Y = np.array([0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246])
KO_U = np.array([4.0, 2.0, 1.0, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625])


def kowalik_osborne(x):
    u = KO_U
    return KO_Y - x[0] * (u * u + u * x[1]) / (u * u + u * x[2] + x[3])


def brown_dennis(x):
    t = np.arange(1.0, 21.0) / 5.0
    return (x[0] + t * x[1] - np.exp(t)) ** 2 + (x[2] + x[3] * np.sin(t) - np.cos(t)) ** 2


OSB1_Y = np.array([0.844, 0.908, 0.932, 0.936, 0.925, 0.908, 0.881, 0.850, 0.818, 0.784, 0.751, 0.718,
                   0.685, 0.658, 0.628, 0.603, 0.580, 0.558, 0.538, 0.522, 0.506, 0.490, 0.478, 0.467,
                   0.457, 0.448, 0.438, 0.431, 0.424, 0.420, 0.414, 0.411, 0.406])


def osborne1(x):
    t = 10.0 * np.arange(33.0)
    return OSB1_Y - (x[0] + x[1] * exp(-t * x[3]) + x[2] * exp(-t * x[4]))


def biggs_exp6(x):
    t = 0.1 * np.arange(1.0, 14.0)
    y = np.exp(-t) - 5.0 * np.exp(-10.0 * t) + 3.0 * np.exp(-4.0 * t)
    return x[2] * exp(-t * x[0]) - x[3] * exp(-t * x[1]) + x[5] * exp(-t * x[4]) - y


OSB2_Y = np.array([1.366, 1.191, 1.112, 1.013, 0.991, 0.885, 0.831, 0.847, 0.786, 0.725, 0.746, 0.679,
                   0.608, 0.655, 0.616, 0.606, 0.602, 0.626, 0.651, 0.724, 0.649, 0.649, 0.694, 0.644,
                   0.624, 0.661, 0.612, 0.558, 0.533, 0.495, 0.500, 0.423, 0.395, 0.375, 0.372, 0.391,
                   0.396, 0.405, 0.428, 0.429, 0.523, 0.562, 0.607, 0.653, 0.672, 0.708, 0.633, 0.668,
                   0.645, 0.632, 0.591, 0.559, 0.597, 0.625, 0.739, 0.710, 0.729, 0.720, 0.636, 0.581,
                   0.428, 0.292, 0.162, 0.098, 0.054])


def osborne2(x):
    t = np.arange(65.0) / 10.0
    return OSB2_Y - (x[0] * exp(-t * x[4]) + x[1] * exp(-((t - x[8]) ** 2) * x[5])
                     + x[2] * exp(-((t - x[9]) ** 2) * x[6]) + x[3] * exp(-((t - x[10]) ** 2) * x[7]))


def watson(x):
    n = len(x)
    t = np.arange(1.0, 30.0) / 29.0
    s1 = sum((j - 1) * x[j - 1] * t ** (j - 2) for j in range(2, n + 1))
    s2 = sum(x[j - 1] * t ** (j - 1) for j in range(1, n + 1))
    return stack([s1 - s2 * s2 - 1.0, x[0], x[1] - x[0] ** 2 - 1.0])


def penalty1(x):
    n = len(x)
    return stack([math.sqrt(1e-5) * (x[i] - 1.0) for i in range(n)] + [sum(x[i] ** 2 for i in range(n)) - 0.25])


def penalty2(x):
    n = len(x)
    a = math.sqrt(1e-5)
    r = [x[0] - 0.2]
    for i in range(2, n + 1):
        y = math.exp(i / 10.0) + math.exp((i - 1) / 10.0)
        r.append(a * (exp(x[i - 1] / 10.0) + exp(x[i - 2] / 10.0) - y))
    for i in range(n + 1, 2 * n):
        r.append(a * (exp(x[i - n] / 10.0) - math.exp(-0.1)))
    r.append(sum((n - j) * x[j] ** 2 for j in range(n)) - 1.0)
    return stack(r)


def variably_dimensioned(x):
    n = len(x)
    s = sum((j + 1) * (x[j] - 1.0) for j in range(n))
    return stack([x[j] - 1.0 for j in range(n)] + [s, s * s])


def trigonometric(x):
    n = len(x)
    c = sum(cos(x[j]) for j in range(n))
    return stack([n - c + (i + 1) * (1.0 - cos(x[i])) - sin(x[i]) for i in range(n)])


def brown_almost_linear(x):
    n = len(x)
    s = sum(x[j] for j in range(n))
    p = x[0]
    for j in range(1, n):
        p = p * x[j]
    return stack([x[i] + s - (n + 1.0) for i in range(n - 1)] + [p - 1.0])


def discrete_boundary(x):
    n = len(x)
    h = 1.0 / (n + 1)
    r = []
    for i in range(n):
        t = (i + 1) * h
        left = x[i - 1] if i > 0 else 0.0
        right = x[i + 1] if i < n - 1 else 0.0
        r.append(2.0 * x[i] - left - right + h * h * (x[i] + t + 1.0) ** 3 / 2.0)
    return stack(r)


def discrete_integral(x):
    n = len(x)
    h = 1.0 / (n + 1)
    t = [(j + 1) * h for j in range(n)]
    cube = [(x[j] + t[j] + 1.0) ** 3 for j in range(n)]
    r = []
    for i in range(n):
        lo = sum(t[j] * cube[j] for j in range(i + 1))
        hi = sum((1.0 - t[j]) * cube[j] for j in range(i + 1, n)) if i < n - 1 else 0.0
        r.append(x[i] + h * ((1.0 - t[i]) * lo + t[i] * hi) / 2.0)
    return stack(r)


def broyden_tridiagonal(x):
    n = len(x)
    r = []
    for i in range(n):
        left = x[i - 1] if i > 0 else 0.0
        right = x[i + 1] if i < n - 1 else 0.0
        r.append((3.0 - 2.0 * x[i]) * x[i] - left - 2.0 * right + 1.0)
    return stack(r)


def broyden_banded(x):
    n = len(x)
    r = []
    for i in range(n):
        s = 0.0
        for j in range(max(0, i - 5), min(n, i + 2)):
            if j != i:
                s = s + x[j] * (1.0 + x[j])
        r.append(x[i] * (2.0 + 5.0 * x[i] ** 2) + 1.0 - s)
    return stack(r)


def linear_full_rank(x, m=20):
    n = len(x)
    s = sum(x[j] for j in range(n))
    return stack([x[i] - 2.0 * s / m - 1.0 for i in range(n)] + [-2.0 * s / m - 1.0 for _ in range(n, m)])


def linear_rank1(x, m=20):
    n = len(x)
    s = sum((j + 1) * x[j] for j in range(n))
    return stack([(i + 1) * s - 1.0 for i in range(m)])


def linear_rank1_zero(x, m=20):
    n = len(x)
    s = sum((j + 1) * x[j] for j in range(1, n - 1))
    return stack([-1.0] + [i * s - 1.0 for i in range(1, m - 1)] + [-1.0])


def chebyquad(x):
    n = len(x)
    r = []
    # Shifted Chebyshev polynomials on [0, 1] by their recurrence, at every x_j.
    t_prev = [1.0] * n
    t_cur = [2.0 * x[j] - 1.0 for j in range(n)]
    for i in range(1, n + 1):
        y = 0.0 if i % 2 == 1 else -1.0 / (i * i - 1.0)
        r.append(sum(t_cur) * (1.0 / n) - y)
        t_prev, t_cur = t_cur, [2.0 * (2.0 * x[j] - 1.0) * t_cur[j] - t_prev[j] for j in range(n)]
    return stack(r)


def ext_rosenbrock(n):
    def f(x):
        x = np.asarray(x)
        a, b = x[0::2], x[1::2]
        return float(np.sum(100.0 * (b - a * a) ** 2 + (1.0 - a) ** 2))

    def g(x):
        x = np.asarray(x)
        a, b = x[0::2], x[1::2]
        out = np.empty_like(x)
        out[0::2] = -400.0 * a * (b - a * a) - 2.0 * (1.0 - a)
        out[1::2] = 200.0 * (b - a * a)
        return out

    x0 = np.tile([-1.2, 1.0], n // 2)
    return Problem(f"extended Rosenbrock n={n}", x0, 0.0, xstar=np.ones(n), f=f, g=g)


def ext_powell(n):
    def parts(x):
        x = np.asarray(x)
        return x[0::4], x[1::4], x[2::4], x[3::4]

    def f(x):
        a, b, c, d = parts(x)
        return float(np.sum((a + 10 * b) ** 2 + 5 * (c - d) ** 2 + (b - 2 * c) ** 4 + 10 * (a - d) ** 4))

    def g(x):
        a, b, c, d = parts(x)
        out = np.empty(len(x))
        out[0::4] = 2 * (a + 10 * b) + 40 * (a - d) ** 3
        out[1::4] = 20 * (a + 10 * b) + 4 * (b - 2 * c) ** 3
        out[2::4] = 10 * (c - d) - 8 * (b - 2 * c) ** 3
        out[3::4] = -10 * (c - d) - 40 * (a - d) ** 3
        return out

    x0 = np.tile([3.0, -1.0, 0.0, 1.0], n // 4)
    return Problem(f"extended Powell n={n}", x0, 0.0, xstar=np.zeros(n), f=f, g=g)


def _ramp(n):
    return np.array([(j + 1) / (n + 1) for j in range(n)])


def _tt(n):
    t = np.array([(j + 1) / (n + 1) for j in range(n)])
    return t * (t - 1.0)


PROBLEMS = [
    Problem("Rosenbrock", [-1.2, 1.0], 0.0, rosenbrock, xstar=[1.0, 1.0]),
    Problem("Freudenstein-Roth", [0.5, -2.0], 0.0, freudenstein_roth, xstar=[5.0, 4.0], local=(48.9842536792,)),
    Problem("Powell badly scaled", [0.0, 1.0], 0.0, powell_badly_scaled),
    Problem("Brown badly scaled", [1.0, 1.0], 0.0, brown_badly_scaled, xstar=[1e6, 2e-6]),
    Problem("Beale", [1.0, 1.0], 0.0, beale, xstar=[3.0, 0.5]),
    Problem("Jennrich-Sampson", [0.3, 0.4], 124.362182355, jennrich_sampson),
    Problem("Helical valley", [-1.0, 0.0, 0.0], 0.0, helical_valley, xstar=[1.0, 0.0, 0.0]),
    Problem("Bard", [1.0, 1.0, 1.0], 8.21487730657e-3, bard, local=(17.4286,)),
    Problem("Gaussian", [0.4, 1.0, 0.0], 1.12793276961e-8, gaussian),
    Problem("Meyer", [0.02, 4000.0, 250.0], 87.9458551718, meyer),
    Problem("Gulf", [5.0, 2.5, 0.15], 0.0, gulf, xstar=[50.0, 25.0, 1.5]),
    Problem("Box 3D", [0.0, 10.0, 20.0], 0.0, box3d, xstar=[1.0, 10.0, 1.0]),
    Problem("Powell singular", [3.0, -1.0, 0.0, 1.0], 0.0, powell_singular, xstar=[0.0] * 4),
    Problem("Wood", [-3.0, -1.0, -3.0, -1.0], 0.0, wood, xstar=[1.0] * 4),
    Problem("Kowalik-Osborne", [0.25, 0.39, 0.415, 0.39], 3.07505603849e-4, kowalik_osborne, local=(1.02734e-3,)),
    Problem("Brown-Dennis", [25.0, 5.0, -5.0, -1.0], 85822.2016263, brown_dennis),
    Problem("Osborne 1", [0.5, 1.5, -1.0, 0.01, 0.02], 5.46489469748e-5, osborne1),
    Problem("Biggs EXP6", [1.0, 2.0, 1.0, 1.0, 1.0, 1.0], 0.0, biggs_exp6, xstar=[1.0, 10.0, 1.0, 5.0, 4.0, 3.0],
            local=(5.65565e-3, 3.06327e-1)),
    Problem("Osborne 2", [1.3, 0.65, 0.65, 0.7, 0.6, 3.0, 5.0, 7.0, 2.0, 4.5, 5.5], 4.01377362935e-2, osborne2),
    Problem("Watson n=6", [0.0] * 6, 2.28767005355e-3, watson),
    Problem("Watson n=9", [0.0] * 9, 1.39976155e-6, watson),
    Problem("Watson n=12", [0.0] * 12, 4.72238e-10, watson),
    Problem("Extended Rosenbrock n=10", np.tile([-1.2, 1.0], 5), 0.0, lambda x: stack(
        [r for i in range(0, len(x), 2) for r in (10.0 * (x[i + 1] - x[i] ** 2), 1.0 - x[i])])),
    Problem("Extended Powell n=12", np.tile([3.0, -1.0, 0.0, 1.0], 3), 0.0, lambda x: stack(
        [r for i in range(0, len(x), 4) for r in powell_singular_parts(x, i)])),
    Problem("Penalty I n=4", [1.0, 2.0, 3.0, 4.0], 2.24997750e-5, penalty1),
    Problem("Penalty I n=10", np.arange(1.0, 11.0), 7.08765146e-5, penalty1),
    Problem("Penalty II n=4", [0.5] * 4, 9.37629300e-6, penalty2),
    Problem("Penalty II n=10", [0.5] * 10, 2.93660e-4, penalty2),
    Problem("Variably dimensioned n=10", 1.0 - np.arange(1.0, 11.0) / 10.0, 0.0, variably_dimensioned, xstar=[1.0] * 10),
    Problem("Trigonometric n=10", [0.1] * 10, 0.0, trigonometric, local=(2.79506e-5,)),
    Problem("Brown almost-linear n=10", [0.5] * 10, 0.0, brown_almost_linear, local=(1.0,)),
    Problem("Discrete boundary value n=10", _tt(10), 0.0, discrete_boundary),
    Problem("Discrete integral equation n=10", _tt(10), 0.0, discrete_integral),
    Problem("Broyden tridiagonal n=10", [-1.0] * 10, 0.0, broyden_tridiagonal),
    Problem("Broyden banded n=10", [-1.0] * 10, 0.0, broyden_banded),
    Problem("Linear full rank n=10 m=20", [1.0] * 10, 10.0, linear_full_rank, xstar=[-1.0] * 10),
    Problem("Linear rank 1 n=10 m=20", [1.0] * 10, 20 * 19 / (2 * 41), linear_rank1),
    Problem("Linear rank 1 zero n=10 m=20", [1.0] * 10, (400 + 60 - 6) / (2 * 37), linear_rank1_zero),
    Problem("Chebyquad n=8", _ramp(8), 3.51687372e-3, chebyquad),
]


def powell_singular_parts(x, i):
    return (x[i] + 10.0 * x[i + 1], math.sqrt(5.0) * (x[i + 2] - x[i + 3]), (x[i + 1] - 2.0 * x[i + 2]) ** 2,
            math.sqrt(10.0) * (x[i] - x[i + 3]) ** 2)


LARGE = [ext_rosenbrock(100), ext_powell(100), ext_rosenbrock(1000), ext_powell(1000)]
