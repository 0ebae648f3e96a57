"""A decay curve fitted with tavilon.curve_fit: the data, the fit with its 95% confidence
band from the parameter covariance, and the residuals.

Writes curve_fit.png.

    python examples/curve_fit.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import tavilon
from plotting import cli, save


def model(x: np.ndarray, a: float, k: float, c: float) -> np.ndarray:
    return a * np.exp(-k * x) + c


def jac(x: np.ndarray, a: float, k: float, c: float) -> np.ndarray:
    e = np.exp(-k * x)
    return np.column_stack([e, -a * x * e, np.ones_like(x)])


def data() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(7)
    x = np.linspace(0.0, 6.0, 60)
    sigma = 0.04 + 0.02 * x  # the noise grows along x, and is known
    y = model(x, 2.5, 0.8, 0.3) + sigma * rng.standard_normal(x.size)
    return x, y, sigma


def plot(outdir: Path) -> Path:
    x, y, sigma = data()
    # The rate must stay positive: bounds send curve_fit to the trust-region reflective method.
    popt, pcov = tavilon.curve_fit(model, x, y, p0=[1.0, 1.0, 0.0], sigma=sigma, absolute_sigma=True,
                                   bounds=([0.0, 0.0, -np.inf], np.inf), jac=jac)
    perr = np.sqrt(np.diag(pcov))
    xs = np.linspace(x[0], x[-1], 300)
    # Band from the linearised model: var f(x) = J(x) pcov J(x)^T.
    js = jac(xs, *popt)
    band = 1.96 * np.sqrt(np.einsum("ij,jk,ik->i", js, pcov, js))
    fit = model(xs, *popt)

    fig, (ax, ax2) = plt.subplots(2, 1, figsize=(8, 7), sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    ax.errorbar(x, y, yerr=sigma, fmt="o", ms=3, color="tab:blue", alpha=0.7, label="data (1 sigma)")
    ax.plot(xs, fit, color="tab:red", label="fit")
    ax.fill_between(xs, fit - band, fit + band, color="tab:red", alpha=0.2, label="95% band of the fit")
    names = ("a", "k", "c")
    text = "\n".join(f"{n} = {v:.4f} ± {e:.4f}" for n, v, e in zip(names, popt, perr))
    ax.text(0.45, 0.55, text, transform=ax.transAxes, family="monospace")
    ax.set_ylabel("y")
    ax.set_title("y = a exp(-k x) + c, tavilon.curve_fit with sigma and bounds")
    ax.legend(loc="upper right")
    ax.grid(True, alpha=0.3)

    r = (y - model(x, *popt)) / sigma
    ax2.axhline(0.0, color="black", lw=0.8)
    ax2.plot(x, r, "o", ms=3, color="tab:blue")
    ax2.set_xlabel("x")
    ax2.set_ylabel("residual / sigma")
    ax2.grid(True, alpha=0.3)
    return save(fig, outdir, "curve_fit.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
