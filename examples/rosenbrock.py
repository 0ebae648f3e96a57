"""The core's four minimisers of optim beside tavilon.minimize on the Rosenbrock function.

f(x, y) = (1 - x)^2 + 100 (y - x^2)^2, started at (-1.2, 1). For the core's methods the
objective and gradient record every point they are called at, from which the path of
iterates is recovered; tavilon.minimize's "BFGS", "L-BFGS" and "trust-ncg" report their
iterates through a callback. Writes rosenbrock.png: the paths over a contour plot, and
the objective against the iteration.

    python examples/rosenbrock.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Callable

import matplotlib.pyplot as plt
import numpy as np

import _Tavilon as tv
import tavilon
from plotting import cli, save

X0 = (-1.2, 1.0)
Point = tuple[float, float]


def rosen(v: tv.Vector) -> float:
    x, y = v[0], v[1]
    return (1.0 - x) ** 2 + 100.0 * (y - x * x) ** 2


def rosen_grad(v: tv.Vector) -> tv.Vector:
    x, y = v[0], v[1]
    return tv.Vector([-2.0 * (1.0 - x) - 400.0 * x * (y - x * x), 200.0 * (y - x * x)])


class Recorded:
    """The objective and gradient, keeping the points each is called at."""

    def __init__(self) -> None:
        self.f_points: list[Point] = []
        self.grad_points: list[Point] = []

    def f(self, v: tv.Vector) -> float:
        self.f_points.append((v[0], v[1]))
        return rosen(v)

    def grad(self, v: tv.Vector) -> tv.Vector:
        self.grad_points.append((v[0], v[1]))
        return rosen_grad(v)


def with_final(path: list[Point], result: tv.optim.OptimResult) -> list[Point]:
    last = (result.x[0], result.x[1])
    return path if path and path[-1] == last else path + [last]


def run_first_order(method: Callable[..., tv.optim.OptimResult], opts: object) -> tuple[list[Point], tv.optim.OptimResult]:
    # Gradient descent, Adam and BFGS evaluate the gradient once at every iterate.
    rec = Recorded()
    result = method(rec.f, rec.grad, tv.Vector(list(X0)), opts)
    return with_final(rec.grad_points, result), result


def run_newton(opts: tv.optim.NewtonOptions) -> tuple[list[Point], tv.optim.OptimResult]:
    # Each full Newton iteration on n = 2 unknowns makes 2n^2 + 2n + 1 = 13 calls of f;
    # the one after the 2n calls of the numerical gradient is at the iterate itself.
    rec = Recorded()
    result = tv.optim.newton(rec.f, tv.Vector(list(X0)), opts)
    n = 2
    per_iteration = 2 * n * n + 2 * n + 1
    path = [rec.f_points[k * per_iteration + 2 * n] for k in range(result.iterations)]
    return with_final(path, result), result


# What the plot needs from a run: the path, the final value and how the run stopped.
Run = tuple[list[Point], float, str]


def run_minimize(method: str) -> Run:
    # The new methods take NumPy arrays; the callback sees every iterate.
    path: list[Point] = [X0]

    def f(x: np.ndarray) -> float:
        return float((1.0 - x[0]) ** 2 + 100.0 * (x[1] - x[0] * x[0]) ** 2)

    def grad(x: np.ndarray) -> list[float]:
        return [float(-2.0 * (1.0 - x[0]) - 400.0 * x[0] * (x[1] - x[0] * x[0])), float(200.0 * (x[1] - x[0] * x[0]))]

    def record(xk: np.ndarray) -> None:
        path.append((float(xk[0]), float(xk[1])))

    res = tavilon.minimize(f, np.array(X0), jac=grad, method=method, callback=record)
    return path, float(res.fun), str(res.message)


def summary(run: tuple[list[Point], tv.optim.OptimResult]) -> Run:
    return run[0], run[1].f_val, run[1].message


def run_all() -> dict[str, Run]:
    gd = tv.optim.GDOptions()
    gd.lr = 1e-3
    gd.max_iter = 20000
    adam = tv.optim.AdamOptions()
    adam.lr = 0.02
    adam.max_iter = 5000
    newton = tv.optim.NewtonOptions()
    bfgs = tv.optim.BFGSOptions()
    return {
        "gradient_descent": summary(run_first_order(tv.optim.gradient_descent, gd)),
        "adam": summary(run_first_order(tv.optim.adam, adam)),
        "newton": summary(run_newton(newton)),
        "bfgs": summary(run_first_order(tv.optim.bfgs, bfgs)),
        "minimize BFGS": run_minimize("BFGS"),
        "minimize L-BFGS": run_minimize("L-BFGS"),
        "minimize trust-ncg": run_minimize("trust-ncg"),
    }


def plot(outdir: Path) -> Path:
    runs = run_all()
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(14, 6))
    xs, ys = np.meshgrid(np.linspace(-1.6, 1.7, 300), np.linspace(-3.4, 2.5, 300))
    zs = (1.0 - xs) ** 2 + 100.0 * (ys - xs**2) ** 2
    cs = ax.contour(xs, ys, np.log10(zs + 1e-3), levels=30, cmap="Greys", linewidths=0.6)
    ax.clabel(cs, cs.levels[::4], fmt="%.0f", fontsize=7)
    for name, (points, f_val, message) in runs.items():
        p = np.array(points)
        ax.plot(p[:, 0], p[:, 1], ".-", ms=3, lw=1, label=f"{name}: {len(points) - 1} steps, f = {f_val:.1e}")
        values = np.maximum([(1.0 - a) ** 2 + 100.0 * (b - a * a) ** 2 for a, b in points], 1e-30)
        ax2.plot(np.arange(len(values)), values, lw=1.5, label=f"{name} ({message.split(':')[0]})")
    ax.plot(*X0, "ko", label="start (-1.2, 1)")
    ax.plot(1.0, 1.0, "r*", ms=14, label="minimum (1, 1)")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("Paths of the core's minimisers and tavilon.minimize over log10 f contours")
    ax.legend(fontsize=8, loc="lower left")
    ax2.set_xscale("symlog", linthresh=10)
    ax2.set_yscale("log")
    ax2.set_xlabel("iteration (linear to 10, logarithmic beyond)")
    ax2.set_ylabel("objective f at the iterate")
    ax2.set_title("Objective against iteration on Rosenbrock")
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend(fontsize=8)
    return save(fig, outdir, "rosenbrock.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
