"""Vibration modes of a chain of masses and springs with tavilon.linalg.eigh.

A chain of N equal masses m joined by N + 1 equal springs k, both ends fixed: the
stiffness matrix K is tridiagonal, the mass matrix M diagonal, and the modes solve the
generalised problem K v = omega^2 M v (eigh(K, M)). The frequencies have the closed form
omega_j = 2 sqrt(k / m) sin(j pi / (2 (N + 1))), which the computed ones match to a few
ulps of the largest frequency (about 1e-13 relative for the smallest). A second
chain with one heavy mass in the middle shows how the modes localise.
Writes modes.png: the first mode shapes of both chains and their frequencies.

    python examples/modes.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

from plotting import cli, save
from tavilon import linalg

N, K_SPRING, MASS = 40, 1.0, 1.0


def chain(masses: np.ndarray, k: float = K_SPRING) -> tuple[np.ndarray, np.ndarray]:
    """(K, M) of masses joined by springs of stiffness k, both ends fixed to walls."""
    n = len(masses)
    stiffness = 2 * k * np.eye(n) - k * np.eye(n, k=1) - k * np.eye(n, k=-1)
    return stiffness, np.diag(masses)


def modes(masses: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Angular frequencies (ascending) and mode shapes (columns, M-orthonormal)."""
    stiffness, mass = chain(masses)
    w2, shapes = linalg.eigh(stiffness, mass)
    return np.sqrt(w2), shapes


def exact_uniform(n: int = N) -> np.ndarray:
    j = np.arange(1, n + 1)
    omega: np.ndarray = 2 * np.sqrt(K_SPRING / MASS) * np.sin(j * np.pi / (2 * (n + 1)))
    return omega


def plot(outdir: Path) -> Path:
    uniform = np.full(N, MASS)
    heavy = uniform.copy()
    heavy[N // 2] = 20 * MASS
    omega_u, shapes_u = modes(uniform)
    omega_h, shapes_h = modes(heavy)
    err = np.max(np.abs(omega_u - exact_uniform()) / exact_uniform())
    print(f"uniform chain of {N}: largest relative frequency error {err:.2e}")

    x = np.arange(1, N + 1)
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.8))
    for j in range(4):
        axes[0].plot(x, shapes_u[:, j], marker="o", ms=3, label=f"mode {j + 1}")
        axes[1].plot(x, shapes_h[:, j], marker="o", ms=3, label=f"mode {j + 1}")
    axes[0].set_title(f"Uniform chain of {N} masses: first modes")
    axes[1].set_title(f"Heavy mass (x20) at position {N // 2 + 1}: first modes")
    for ax in axes[:2]:
        ax.set_xlabel("mass index")
        ax.set_ylabel("displacement (M-normalised)")
        ax.legend()
        ax.grid(alpha=0.3)
    number = np.arange(1, N + 1)
    axes[2].plot(number, exact_uniform(), color="black", lw=1, label="closed form, uniform")
    axes[2].plot(number, omega_u, "o", ms=4, label="eigh, uniform")
    axes[2].plot(number, omega_h, "s", ms=4, label="eigh, heavy mass")
    axes[2].set_xlabel("mode number")
    axes[2].set_ylabel("angular frequency omega")
    axes[2].set_title(f"Frequencies (uniform: largest relative error {err:.1e})")
    axes[2].legend()
    axes[2].grid(alpha=0.3)
    return save(fig, outdir, "modes.png")


def main(argv: list[str] | None = None) -> list[Path]:
    return cli(__doc__, plot, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
