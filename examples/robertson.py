"""Robertson's chemical kinetics, a classic stiff problem, integrated with the implicit
Radau IIA and BDF methods (tavilon.solve_ivp) over eleven decades of time.

Writes robertson.png: the three species on a logarithmic time axis (y2 magnified 1e4
times), and the step lengths each method chose, which grow from 1e-6 to 1e10.

    python examples/robertson.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import tavilon
from plotting import cli, save


def rober(t: float, y: np.ndarray) -> list[float]:
    y1, y2, y3 = y[0], y[1], y[2]
    return [-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 * y2, 3e7 * y2 * y2]


def rober_jac(t: float, y: np.ndarray) -> list[list[float]]:
    y2, y3 = y[1], y[2]
    return [[-0.04, 1e4 * y3, 1e4 * y2], [0.04, -1e4 * y3 - 6e7 * y2, -1e4 * y2], [0.0, 6e7 * y2, 0.0]]


def integrate(method: str, t_end: float = 1e11) -> tavilon.OdeResult:
    r = tavilon.solve_ivp(rober, (0.0, t_end), [1.0, 0.0, 0.0], method=method, rtol=1e-8, atol=1e-14, jac=rober_jac)
    if not r.success:
        raise RuntimeError(r.message)
    return r


def plot(outdir: Path) -> Path:
    runs = {m: integrate(m) for m in ("Radau", "BDF")}
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(12, 5))
    r = runs["Radau"]
    t = r.t[1:]
    for i, (label, scale) in enumerate((("y1", 1.0), ("y2 x 1e4", 1e4), ("y3", 1.0))):
        ax.semilogx(t, scale * r.y[i, 1:], lw=1.2, label=label)
    ax.set_xlabel("time t")
    ax.set_ylabel("concentration")
    ax.set_title(f"Robertson's kinetics, Radau ({len(r.t) - 1} steps)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    for method, run in runs.items():
        label = f"{method}: {run.nfev} calls of f, {run.njev} Jacobians, {run.nlu} LU"
        ax2.loglog(run.t[1:], np.diff(run.t), lw=1.0, label=label)
    ax2.set_xlabel("time t")
    ax2.set_ylabel("step length h")
    ax2.set_title("Step lengths (rtol 1e-8, atol 1e-14)")
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend()
    return save(fig, outdir, "robertson.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
