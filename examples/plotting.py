"""What the plotted examples share: a headless Matplotlib, how a figure is written, and the
command line that names the output folder."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Callable

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.figure import Figure


def save(fig: Figure, outdir: Path, name: str) -> Path:
    """Lays fig out, writes it as outdir/name and closes it."""
    fig.tight_layout()
    path = outdir / name
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def cli(doc: str | None, plot: Callable[[Path], Path], argv: list[str] | None) -> list[Path]:
    """Command line of a plotted example: [OUTDIR], created if needed, then plot(OUTDIR)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0] if doc else None)
    parser.add_argument("outdir", nargs="?", default=".", help="folder for the PNG (default: .)")
    args = parser.parse_args(argv)
    outdir = Path(args.outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    path = plot(outdir)
    print(f"wrote {path}")
    return [path]
