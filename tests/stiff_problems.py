"""Stiff problems of the Test Set for IVP Solvers (Mazzia & Magherini, Bari, release 2.4), with
their analytic Jacobians and the published reference solutions at the end of each span.

Each problem is written from the published equations; `reference` is the set's value at
`t_end`. ROBER's span is the set's full 1e11; E5 is taken over a short span (its full span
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
]
