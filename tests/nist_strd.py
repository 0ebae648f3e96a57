"""NIST StRD nonlinear regression problems, from the published data files: observations, the
two starting points, the certified parameters and residual sum of squares, and each model
with its analytic Jacobian.

`problems()` checks every data set against its certified residual sum of squares (at the
certified parameters) before handing it out, so a mistyped observation cannot pass silently.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np


@dataclass(frozen=True)
class Problem:
    name: str
    x: np.ndarray
    y: np.ndarray
    starts: tuple[tuple[float, ...], tuple[float, ...]]
    certified: np.ndarray
    rss: float
    model: Callable[[np.ndarray, np.ndarray], np.ndarray]
    jac: Callable[[np.ndarray, np.ndarray], np.ndarray]

    # Trial points far from the solution may overflow: the solver takes the inf and shrinks its
    # step, so NumPy's warnings are silenced here.
    def residuals(self, b):
        with np.errstate(all="ignore"):
            return self.model(b, self.x) - self.y

    def jacobian(self, b):
        with np.errstate(all="ignore"):
            return self.jac(b, self.x)


def _cols(*cols):
    return np.column_stack(cols)


# Models y = f(b, x) and their Jacobians df/db.
def misra1a(b, x):
    return b[0] * (1.0 - np.exp(-b[1] * x))


def misra1a_j(b, x):
    e = np.exp(-b[1] * x)
    return _cols(1.0 - e, b[0] * x * e)


def misra1b(b, x):
    return b[0] * (1.0 - (1.0 + b[1] * x / 2.0) ** -2)


def misra1b_j(b, x):
    t = 1.0 + b[1] * x / 2.0
    return _cols(1.0 - t**-2, b[0] * x * t**-3)


def misra1c(b, x):
    return b[0] * (1.0 - (1.0 + 2.0 * b[1] * x) ** -0.5)


def misra1c_j(b, x):
    t = 1.0 + 2.0 * b[1] * x
    return _cols(1.0 - t**-0.5, b[0] * x * t**-1.5)


def misra1d(b, x):
    return b[0] * b[1] * x / (1.0 + b[1] * x)


def misra1d_j(b, x):
    t = 1.0 + b[1] * x
    return _cols(b[1] * x / t, b[0] * x / t**2)


def danwood(b, x):
    return b[0] * x ** b[1]


def danwood_j(b, x):
    p = x ** b[1]
    return _cols(p, b[0] * p * np.log(x))


def boxbod(b, x):
    return b[0] * (1.0 - np.exp(-b[1] * x))


def rat42(b, x):
    return b[0] / (1.0 + np.exp(b[1] - b[2] * x))


def rat42_j(b, x):
    e = np.exp(b[1] - b[2] * x)
    d = 1.0 + e
    return _cols(1.0 / d, -b[0] * e / d**2, b[0] * x * e / d**2)


def rat43(b, x):
    return b[0] / (1.0 + np.exp(b[1] - b[2] * x)) ** (1.0 / b[3])


def rat43_j(b, x):
    e = np.exp(b[1] - b[2] * x)
    d = 1.0 + e
    p = d ** (-1.0 / b[3])
    return _cols(p, -b[0] * p * e / (b[3] * d), b[0] * p * x * e / (b[3] * d),
                 b[0] * p * np.log(d) / b[3] ** 2)


def mgh09(b, x):
    return b[0] * (x**2 + x * b[1]) / (x**2 + x * b[2] + b[3])


def mgh09_j(b, x):
    num = x**2 + x * b[1]
    den = x**2 + x * b[2] + b[3]
    return _cols(num / den, b[0] * x / den, -b[0] * num * x / den**2, -b[0] * num / den**2)


def mgh10(b, x):
    return b[0] * np.exp(b[1] / (x + b[2]))


def mgh10_j(b, x):
    e = np.exp(b[1] / (x + b[2]))
    return _cols(e, b[0] * e / (x + b[2]), -b[0] * e * b[1] / (x + b[2]) ** 2)


def eckerle4(b, x):
    return (b[0] / b[1]) * np.exp(-0.5 * ((x - b[2]) / b[1]) ** 2)


def eckerle4_j(b, x):
    u = (x - b[2]) / b[1]
    e = np.exp(-0.5 * u**2)
    f = b[0] / b[1] * e
    return _cols(e / b[1], f * (u**2 - 1.0) / b[1], f * u / b[1])


def thurber(b, x):
    num = b[0] + b[1] * x + b[2] * x**2 + b[3] * x**3
    den = 1.0 + b[4] * x + b[5] * x**2 + b[6] * x**3
    return num / den


def thurber_j(b, x):
    num = b[0] + b[1] * x + b[2] * x**2 + b[3] * x**3
    den = 1.0 + b[4] * x + b[5] * x**2 + b[6] * x**3
    q = -num / den**2
    return _cols(1.0 / den, x / den, x**2 / den, x**3 / den, q * x, q * x**2, q * x**3)


def _table(text):
    a = np.array(text.split(), dtype=float).reshape(-1, 2)
    return a[:, 1].copy(), a[:, 0].copy()  # files list y then x


_MISRA = """
10.07E0 77.6E0  14.73E0 114.9E0  17.94E0 141.1E0  23.93E0 190.8E0  29.61E0 239.9E0
35.18E0 289.0E0  40.02E0 332.8E0  44.82E0 378.4E0  50.76E0 434.8E0  55.05E0 477.3E0
61.01E0 536.8E0  66.40E0 593.1E0  75.47E0 689.1E0  81.78E0 760.0E0
"""

_DANWOOD = "2.138 1.309 3.421 1.471 3.597 1.490 4.340 1.565 4.882 1.611 5.660 1.680"

_BOXBOD = "109 1 149 2 149 3 191 5 213 7 224 10"

_RAT42 = """
8.930 9.000 10.800 14.000 18.590 21.000 22.330 28.000 39.350 42.000 56.110 57.000
61.730 63.000 64.620 70.000 67.080 79.000
"""

_RAT43 = """
16.08 1.0 33.83 2.0 65.80 3.0 97.20 4.0 191.55 5.0 326.20 6.0 386.87 7.0 520.53 8.0
590.03 9.0 651.92 10.0 724.93 11.0 699.56 12.0 689.96 13.0 637.56 14.0 717.41 15.0
"""

_MGH09 = """
1.957000E-01 4.000000E+00 1.947000E-01 2.000000E+00 1.735000E-01 1.000000E+00
1.600000E-01 5.000000E-01 8.440000E-02 2.500000E-01 6.270000E-02 1.670000E-01
4.560000E-02 1.250000E-01 3.420000E-02 1.000000E-01 3.230000E-02 8.330000E-02
2.350000E-02 7.140000E-02 2.460000E-02 6.250000E-02
"""

_MGH10 = """
3.478000E+04 5.000000E+01 2.861000E+04 5.500000E+01 2.365000E+04 6.000000E+01
1.963000E+04 6.500000E+01 1.637000E+04 7.000000E+01 1.372000E+04 7.500000E+01
1.154000E+04 8.000000E+01 9.744000E+03 8.500000E+01 8.261000E+03 9.000000E+01
7.030000E+03 9.500000E+01 6.005000E+03 1.000000E+02 5.147000E+03 1.050000E+02
4.427000E+03 1.100000E+02 3.820000E+03 1.150000E+02 3.307000E+03 1.200000E+02
2.872000E+03 1.250000E+02
"""

_ECKERLE4 = """
0.0001575 400.0 0.0001699 405.0 0.0002350 410.0 0.0003102 415.0 0.0004917 420.0
0.0008710 425.0 0.0017418 430.0 0.0046400 435.0 0.0065895 436.5 0.0097302 438.0
0.0149002 439.5 0.0237310 441.0 0.0401683 442.5 0.0712559 444.0 0.1264458 445.5
0.2073413 447.0 0.2902366 448.5 0.3445623 450.0 0.3698049 451.5 0.3668534 453.0
0.3106727 454.5 0.2078154 456.0 0.1164354 457.5 0.0616764 459.0 0.0337200 460.5
0.0194023 462.0 0.0117831 463.5 0.0074357 465.0 0.0022732 470.0 0.0008800 475.0
0.0004579 480.0 0.0002345 485.0 0.0001586 490.0 0.0001143 495.0 0.0000710 500.0
"""

_THURBER = """
80.574 -3.067 84.248 -2.981 87.264 -2.921 87.195 -2.912 89.076 -2.840 89.608 -2.797
89.868 -2.702 90.101 -2.699 92.405 -2.633 95.854 -2.481 100.696 -2.363 101.060 -2.322
401.672 -1.501 390.724 -1.460 567.534 -1.274 635.316 -1.212 733.054 -1.100 759.087 -1.046
894.206 -0.915 990.785 -0.714 1090.109 -0.566 1080.914 -0.545 1122.643 -0.400
1178.351 -0.309 1260.531 -0.109 1273.514 -0.103 1288.339 0.010 1327.543 0.119
1353.863 0.377 1414.509 0.790 1425.208 0.963 1421.384 1.006 1442.962 1.115
1464.350 1.572 1468.705 1.841 1447.894 2.047 1457.628 2.200
"""

# name: (data, model, jacobian, start 1, start 2, certified parameters, certified RSS)
_SETS = {
    "Misra1a": (_MISRA, misra1a, misra1a_j, (500, 1e-4), (250, 5e-4),
                (2.3894212918e02, 5.5015643181e-04), 1.2455138894e-01),
    "Misra1b": (_MISRA, misra1b, misra1b_j, (500, 1e-4), (300, 2e-4),
                (3.3799746163e02, 3.9039091287e-04), 7.5464681533e-02),
    "Misra1c": (_MISRA, misra1c, misra1c_j, (500, 1e-4), (600, 2e-4),
                (6.3642725809e02, 2.0813627256e-04), 4.0966836971e-02),
    "Misra1d": (_MISRA, misra1d, misra1d_j, (500, 1e-4), (450, 3e-4),
                (4.3736970754e02, 3.0227324449e-04), 5.6419295283e-02),
    "DanWood": (_DANWOOD, danwood, danwood_j, (1, 5), (0.7, 4),
                (7.6886226176e-01, 3.8604055871e00), 4.3173084083e-03),
    "BoxBOD": (_BOXBOD, boxbod, misra1a_j, (1, 1), (100, 0.75),
               (2.1380940889e02, 5.4723748542e-01), 1.1680088766e03),
    "Rat42": (_RAT42, rat42, rat42_j, (100, 1, 0.1), (75, 2.5, 0.07),
              (7.2462237576e01, 2.6180768402e00, 6.7359200066e-02), 8.0565229338e00),
    "Rat43": (_RAT43, rat43, rat43_j, (100, 10, 1, 1), (700, 5, 0.75, 1.3),
              (6.9964151270e02, 5.2771253025e00, 7.5962938329e-01, 1.2792483859e00), 8.7864049080e03),
    "MGH09": (_MGH09, mgh09, mgh09_j, (25, 39, 41.5, 39), (0.25, 0.39, 0.415, 0.39),
              (1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01), 3.0750560385e-04),
    "MGH10": (_MGH10, mgh10, mgh10_j, (2, 400000, 25000), (0.02, 4000, 250),
              (5.6096364710e-03, 6.1813463463e03, 3.4522363462e02), 8.7945855171e01),
    "Eckerle4": (_ECKERLE4, eckerle4, eckerle4_j, (1, 10, 500), (1.5, 5, 450),
                 (1.5543827178e00, 4.0888321754e00, 4.5154121844e02), 1.4635887487e-03),
    "Thurber": (_THURBER, thurber, thurber_j, (1000, 1000, 400, 40, 0.7, 0.3, 0.03),
                (1300, 1500, 500, 75, 1, 0.4, 0.05),
                (1.2881396800e03, 1.4910792535e03, 5.8323836877e02, 7.5416644291e01, 9.6629502864e-01,
                 3.9797285797e-01, 4.9727297349e-02), 5.6427082397e03),
}


def problems() -> list[Problem]:
    """Every data set, each checked against its certified residual sum of squares."""
    out = []
    for name, (text, model, jac, s1, s2, cert, rss) in _SETS.items():
        x, y = _table(text)
        p = Problem(name, x, y, (tuple(map(float, s1)), tuple(map(float, s2))), np.array(cert, float),
                    float(rss), model, jac)
        got = float(np.sum(p.residuals(p.certified) ** 2))
        # Certified to 11 digits; the parameters are rounded to 11, so the sum at them agrees
        # to about 9.
        if abs(got - rss) > 1e-8 * rss:
            raise AssertionError(f"{name}: residual sum of squares {got!r} at the certified values, not {rss!r}")
        out.append(p)
    return out


def correct_digits(x, certified, cap: float = 11.0) -> np.ndarray:
    """-log10 of the relative error of each parameter, capped."""
    x = np.asarray(x, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.abs(x - certified) / np.abs(certified)
        d = -np.log10(rel)
    d = np.where(np.isfinite(d), d, np.where(rel == 0, cap, 0.0))
    return np.clip(d, 0.0, cap)
