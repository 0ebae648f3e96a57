"""Euler, RK4 and RK45 error against the number of steps, on a problem with a known solution.

y' = y cos(t), y(0) = 1 has the solution y(t) = exp(sin t). Writes convergence.png:
the error at t = 2 against the number of steps, on log-log axes, with the slopes
of first- and fourth-order convergence for reference.

    python examples/convergence.py [OUTDIR]
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import _Tavilon as tv
from plotting import cli, save

T_END = 2.0
EXACT = math.exp(math.sin(T_END))


def rhs(t: float, y: tv.Vector) -> tv.Vector:
    return y * math.cos(t)


def fixed_step_errors(method: str, counts: list[int]) -> tuple[list[int], list[float]]:
    integrator = tv.ode.euler if method == "euler" else tv.ode.rk4
    steps, errors = [], []
    for n in counts:
        sol = integrator(rhs, 0.0, T_END, tv.Vector([1.0]), T_END / n)
        steps.append(len(sol.t) - 1)
        errors.append(abs(sol.y[-1][0] - EXACT))
    return steps, errors


def rk45_errors(tolerances: list[float]) -> tuple[list[int], list[float]]:
    steps, errors = [], []
    for tol in tolerances:
        opts = tv.ode.RK45Options()
        opts.rtol = tol
        opts.atol = tol * 1e-2
        sol = tv.ode.rk45(rhs, 0.0, T_END, tv.Vector([1.0]), opts)
        steps.append(len(sol.t) - 1)
        errors.append(abs(sol.y[-1][0] - EXACT))
    return steps, errors


def plot(outdir: Path) -> Path:
    counts = [2**k for k in range(2, 13)]
    fig, ax = plt.subplots(figsize=(8, 6))
    e_steps, e_err = fixed_step_errors("euler", counts)
    r_steps, r_err = fixed_step_errors("rk4", counts[:8])
    a_steps, a_err = rk45_errors([10.0**-k for k in range(2, 12)])
    ax.loglog(e_steps, e_err, "o-", label="euler (1 evaluation per step)")
    ax.loglog(r_steps, r_err, "s-", label="rk4 (4 evaluations per step)")
    ax.loglog(a_steps, a_err, "^-", label="rk45, rtol 1e-2 ... 1e-11 (7 evaluations per step)")
    n = np.array([counts[0], counts[-1]], dtype=float)
    ax.loglog(n, 0.5 * e_err[0] * (n / n[0]) ** -1.0, "k--", lw=0.8, label="slope -1")
    n4 = np.array([counts[0], counts[7]], dtype=float)
    ax.loglog(n4, 0.5 * r_err[0] * (n4 / n4[0]) ** -4.0, "k:", lw=0.8, label="slope -4")
    ax.set_xlabel("number of steps")
    ax.set_ylabel("|y(2) - exp(sin 2)|")
    ax.set_title("Error against step count for y' = y cos t, y(0) = 1")
    ax.set_ylim(bottom=1e-13)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    return save(fig, outdir, "convergence.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
