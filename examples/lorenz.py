"""The Lorenz attractor integrated with the adaptive Dormand-Prince method (tavilon.solve_ivp).

Writes lorenz.png: the trajectory in three dimensions and the step lengths the
integrator chose along the way.

    python examples/lorenz.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import tavilon
from plotting import cli, save

SIGMA, RHO, BETA = 10.0, 28.0, 8.0 / 3.0


def lorenz(t: float, y: np.ndarray) -> list[float]:
    x, u, z = y[0], y[1], y[2]
    return [SIGMA * (u - x), x * (RHO - z) - u, x * u - BETA * z]


def integrate(t_end: float = 25.0) -> tavilon.OdeResult:
    r = tavilon.solve_ivp(lorenz, (0.0, t_end), [1.0, 1.0, 1.0], rtol=1e-8, atol=1e-10)
    if not r.success:
        raise RuntimeError(r.message)
    return r


def plot(sol: tavilon.OdeResult, outdir: Path) -> Path:
    t = sol.t
    y = sol.y.T
    fig = plt.figure(figsize=(12, 5.5))
    ax = fig.add_subplot(1, 2, 1, projection="3d")
    ax.plot(y[:, 0], y[:, 1], y[:, 2], lw=0.5, color="tab:blue")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_zlabel("z")
    ax.set_title(f"Lorenz attractor, solve_ivp RK45 ({len(t)} accepted points)")

    ax2 = fig.add_subplot(1, 2, 2)
    ax2.semilogy(t[1:], np.diff(t), lw=0.8, color="tab:orange", label="accepted step length")
    ax2.set_xlabel("time t")
    ax2.set_ylabel("step length h")
    ax2.set_title("Step lengths chosen by RK45 (rtol 1e-8, atol 1e-10)")
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend()
    return save(fig, outdir, "lorenz.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, lambda outdir: plot(integrate(), outdir), argv)


if __name__ == "__main__":
    main(sys.argv[1:])
