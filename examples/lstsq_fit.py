"""A least-squares polynomial fit of noisy data with linalg.lstsq.

Draws 40 noisy samples of a quadratic, fits a quadratic through the normal
equations (the core's linalg.lstsq) and by pivoted QR (tavilon.linalg.lstsq, which
also reports the rank) and writes lstsq_fit.png with the data, the true curve and the fits.

    python examples/lstsq_fit.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import _Tavilon as tv
import tavilon
from plotting import cli, save

TRUE_COEFFS = (1.5, 0.8, -0.3)  # c0 + c1 t + c2 t^2


def make_data(n: int = 40, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 5.0, n)
    y = TRUE_COEFFS[0] + TRUE_COEFFS[1] * t + TRUE_COEFFS[2] * t**2
    return t, y + rng.normal(scale=0.4, size=n)


def fit(t: np.ndarray, y: np.ndarray, degree: int = 2) -> np.ndarray:
    # Columns 1, t, t^2, ...: the design matrix of a polynomial model.
    design = tv.Matrix(np.vander(t, degree + 1, increasing=True))
    return tv.linalg.lstsq(design, tv.Vector(y)).numpy()


def fit_qr(t: np.ndarray, y: np.ndarray, degree: int = 2) -> tuple[np.ndarray, int]:
    # The package takes arrays and returns arrays; its error grows as cond, not cond².
    x, _, rank, _ = tavilon.linalg.lstsq(np.vander(t, degree + 1, increasing=True), y)
    return x, rank


def plot(outdir: Path) -> Path:
    t, y = make_data()
    c = fit(t, y)
    q, rank = fit_qr(t, y)
    fine = np.linspace(t[0], t[-1], 200)
    fig, ax = plt.subplots(figsize=(8, 5.5))
    ax.plot(t, y, "o", ms=4, label="noisy samples")
    truth = TRUE_COEFFS[0] + TRUE_COEFFS[1] * fine + TRUE_COEFFS[2] * fine**2
    ax.plot(fine, truth, "k--", lw=1, label="true: 1.5 + 0.8 t - 0.3 t²")
    fitted = c[0] + c[1] * fine + c[2] * fine**2
    ax.plot(fine, fitted, "r-", lw=2, label=f"core lstsq (normal equations): {c[0]:.3f} + {c[1]:.3f} t {'-' if c[2] < 0 else '+'} {abs(c[2]):.3f} t²")
    ax.plot(fine, q[0] + q[1] * fine + q[2] * fine**2, "b:", lw=2,
            label=f"tavilon.linalg.lstsq (QR, rank {rank}): max coefficient difference {np.max(np.abs(q - c)):.1e}")
    ax.set_xlabel("t")
    ax.set_ylabel("y")
    ax.set_title("Least-squares quadratic fit with linalg.lstsq")
    ax.grid(True, alpha=0.3)
    ax.legend()
    return save(fig, outdir, "lstsq_fit.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
