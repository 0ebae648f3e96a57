"""Stiff problems of the Test Set for IVP Solvers (Mazzia & Magherini, Bari, release 2.4), with
their analytic Jacobians and the published reference solutions at the end of each span.

Each problem is written from the published equations; `reference` is the set's value at
`t_end` (POLLU's, at t = 60, agrees with SciPy's Radau at rtol 1e-12 to 5e-13 relatively). ROBER's span is the set's full 1e11; E5 is taken over a short span (its full span
cannot be followed in double precision in the four-equation form), where its reference comes
from SciPy's Radau at rtol 1e-13 (`reference is None`).
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np


@dataclass(frozen=True)
class StiffProblem:
    name: str
    fun: Callable
    jac: Callable
    y0: tuple
    t_end: float
    reference: tuple | None
    atol_scale: float = 1.0  # atol = rtol * atol_scale
    extra: dict = field(default_factory=dict)


def rober(t, y):
    y1, y2, y3 = y
    return [-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 * y2, 3e7 * y2 * y2]


def rober_jac(t, y):
    y1, y2, y3 = y
    return [[-0.04, 1e4 * y3, 1e4 * y2], [0.04, -1e4 * y3 - 6e7 * y2, -1e4 * y2], [0.0, 6e7 * y2, 0.0]]


def hires(t, y):
    y1, y2, y3, y4, y5, y6, y7, y8 = y
    return [
        -1.71 * y1 + 0.43 * y2 + 8.32 * y3 + 0.0007,
        1.71 * y1 - 8.75 * y2,
        -10.03 * y3 + 0.43 * y4 + 0.035 * y5,
        8.32 * y2 + 1.71 * y3 - 1.12 * y4,
        -1.745 * y5 + 0.43 * y6 + 0.43 * y7,
        -280.0 * y6 * y8 + 0.69 * y4 + 1.71 * y5 - 0.43 * y6 + 0.69 * y7,
        280.0 * y6 * y8 - 1.81 * y7,
        -280.0 * y6 * y8 + 1.81 * y7,
    ]


def hires_jac(t, y):
    J = np.zeros((8, 8))
    J[0, :3] = [-1.71, 0.43, 8.32]
    J[1, :2] = [1.71, -8.75]
    J[2, 2:5] = [-10.03, 0.43, 0.035]
    J[3, 1:4] = [8.32, 1.71, -1.12]
    J[4, 4:7] = [-1.745, 0.43, 0.43]
    J[5, 3:8] = [0.69, 1.71, -0.43 - 280.0 * y[7], 0.69, -280.0 * y[5]]
    J[6, 5:8] = [280.0 * y[7], -1.81, 280.0 * y[5]]
    J[7, 5:8] = [-280.0 * y[7], 1.81, -280.0 * y[5]]
    return J


S, W, Q = 77.27, 0.161, 8.375e-6


def orego(t, y):
    y1, y2, y3 = y
    return [S * (y2 - y1 * y2 + y1 - Q * y1 * y1), (-y2 - y1 * y2 + y3) / S, W * (y1 - y3)]


def orego_jac(t, y):
    y1, y2, y3 = y
    return [[S * (1.0 - y2 - 2.0 * Q * y1), S * (1.0 - y1), 0.0], [-y2 / S, (-1.0 - y1) / S, 1.0 / S], [W, 0.0, -W]]


EPS = 1e-6


def vdpol(t, y):
    return [y[1], ((1.0 - y[0] * y[0]) * y[1] - y[0]) / EPS]


def vdpol_jac(t, y):
    return [[0.0, 1.0], [(-2.0 * y[0] * y[1] - 1.0) / EPS, (1.0 - y[0] * y[0]) / EPS]]


A5, B5, C5, M5 = 7.89e-10, 1.1e7, 1.13e3, 1e6


def e5(t, y):
    y1, y2, y3, y4 = y
    return [
        -A5 * y1 - B5 * y1 * y3,
        A5 * y1 - M5 * C5 * y2 * y3,
        A5 * y1 - B5 * y1 * y3 - M5 * C5 * y2 * y3 + C5 * y4,
        B5 * y1 * y3 - C5 * y4,
    ]


def e5_jac(t, y):
    y1, y2, y3, y4 = y
    return [
        [-A5 - B5 * y3, 0.0, -B5 * y1, 0.0],
        [A5, -M5 * C5 * y3, -M5 * C5 * y2, 0.0],
        [A5 - B5 * y3, -M5 * C5 * y3, -B5 * y1 - M5 * C5 * y2, C5],
        [B5 * y3, 0.0, B5 * y1, -C5],
    ]


# POLLU: 20 species, 25 reactions; rate r_j = K_j times the product of its reactants, and
# f = S r with the stoichiometry S below (the set's f written reaction by reaction).
POLLU_K = (0.35, 26.6, 1.23e4, 8.6e-4, 8.2e-4, 1.5e4, 1.3e-4, 2.4e4, 1.65e4, 9.0e3, 0.022, 1.2e4,
           1.88, 1.63e4, 4.8e6, 3.5e-4, 0.0175, 1.0e8, 4.44e11, 1240.0, 2.1, 5.78, 0.0474, 1780.0,
           3.12)
# The reactants of each reaction (0-based species).
POLLU_REACTANTS = ((0,), (1, 3), (4, 1), (6,), (6,), (6, 5), (8,), (8, 5), (10, 1), (10, 0),
                   (12,), (9, 1), (13,), (0, 5), (2,), (3,), (3,), (15,), (15,), (16, 5), (18,),
                   (18,), (0, 3), (18, 0), (19,))
# dy_i/dt as (coefficient, reaction) pairs, reactions 1-based as published.
POLLU_TERMS = (
    ((-1, 1), (-1, 10), (-1, 14), (-1, 23), (-1, 24), (1, 2), (1, 3), (1, 9), (1, 11), (1, 12),
     (1, 22), (1, 25)),
    ((-1, 2), (-1, 3), (-1, 9), (-1, 12), (1, 1), (1, 21)),
    ((-1, 15), (1, 1), (1, 17), (1, 19), (1, 22)),
    ((-1, 2), (-1, 16), (-1, 17), (-1, 23), (1, 15)),
    ((-1, 3), (2, 4), (1, 6), (1, 7), (1, 13), (1, 20)),
    ((-1, 6), (-1, 8), (-1, 14), (-1, 20), (1, 3), (2, 18)),
    ((-1, 4), (-1, 5), (-1, 6), (1, 13)),
    ((1, 4), (1, 5), (1, 6), (1, 7)),
    ((-1, 7), (-1, 8)),
    ((-1, 12), (1, 7), (1, 9)),
    ((-1, 9), (-1, 10), (1, 8), (1, 11)),
    ((1, 9),),
    ((-1, 11), (1, 10)),
    ((-1, 13), (1, 12)),
    ((1, 14),),
    ((-1, 18), (-1, 19), (1, 16)),
    ((-1, 20),),
    ((1, 20),),
    ((-1, 21), (-1, 22), (-1, 24), (1, 23), (1, 25)),
    ((-1, 25), (1, 24)),
)
POLLU_S = np.zeros((20, 25))
for _i, _terms in enumerate(POLLU_TERMS):
    for _c, _j in _terms:
        POLLU_S[_i, _j - 1] += _c


def pollu_rates(y):
    return np.array([k * (y[a[0]] * y[a[1]] if len(a) == 2 else y[a[0]])
                     for k, a in zip(POLLU_K, POLLU_REACTANTS)])


def pollu(t, y):
    return POLLU_S @ pollu_rates(y)


def pollu_jac(t, y):
    # dr_j/dy: K_j times the other reactant (K_j alone for a single one).
    dr = np.zeros((25, 20))
    for j, (k, a) in enumerate(zip(POLLU_K, POLLU_REACTANTS)):
        if len(a) == 1:
            dr[j, a[0]] += k
        else:
            dr[j, a[0]] += k * y[a[1]]
            dr[j, a[1]] += k * y[a[0]]
    return POLLU_S @ dr


PROBLEMS = [
    StiffProblem("ROBER", rober, rober_jac, (1.0, 0.0, 0.0), 1e11,
                 (0.2083340149701255e-07, 0.8333360770334713e-13, 0.9999999791665050), 1e-6),
    StiffProblem("HIRES", hires, hires_jac, (1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057), 321.8122,
                 (0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4,
                  0.1175651343283149e-2, 0.2386356198831331e-2, 0.6238968252742796e-2,
                  0.2849998395185769e-2, 0.2850001604814231e-2), 1e-4),
    StiffProblem("OREGO", orego, orego_jac, (1.0, 2.0, 3.0), 360.0,
                 (0.1000814870318523e1, 0.1228178521549917e4, 0.1320554942846706e3)),
    StiffProblem("VDPOL", vdpol, vdpol_jac, (2.0, 0.0), 2.0,
                 (0.1706167732170483e1, -0.8928097010247975e0)),
    StiffProblem("E5", e5, e5_jac, (1.76e-3, 0.0, 0.0, 0.0), 1000.0, None, 1e-16),
    StiffProblem("POLLU", pollu, pollu_jac,
                 (0.0, 0.2, 0.0, 0.04, 0.0, 0.0, 0.1, 0.3, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                  0.007, 0.0, 0.0, 0.0), 60.0,
                 (0.5646255480022769e-01, 0.1342484130422339e+00, 0.4139734331099427e-08,
                  0.5523140207484359e-02, 0.2018977262302196e-06, 0.1464541863493966e-06,
                  0.7784249118997964e-01, 0.3245075353396018e+00, 0.7494013383880406e-02,
                  0.1622293157301561e-07, 0.1135863833257075e-07, 0.2230505975721359e-02,
                  0.2087162882798630e-03, 0.1396921016840158e-04, 0.8964884856898295e-02,
                  0.4352846369330103e-17, 0.6899219696263405e-02, 0.1007803037365946e-03,
                  0.1772146513969984e-05, 0.5682943292316392e-04), 1e-4),
]
POLLU = PROBLEMS[-1]
