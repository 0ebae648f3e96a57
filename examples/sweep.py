"""A parameter sweep of many rk45 integrations on a Dask cluster.

The damped oscillator x'' + 2 zeta w x' + w^2 x = 0, x(0) = 1, x'(0) = 0 is
integrated once per damping ratio zeta on a grid. Tavilon keeps no state and
holds the GIL while it works, so the sweep scales out by processes: every
integration is one task on a dask.distributed cluster, a LocalCluster of worker
processes on this machine by default, or the cluster whose scheduler address is
given. Each task returns NumPy arrays (t_array() and y_array() of its solution).
A progress bar follows the tasks as they finish. Writes sweep.png.

    python examples/sweep.py [OUTDIR] [--count 64] [--workers 2]
    python examples/sweep.py [OUTDIR] --scheduler tcp://scheduler-host:8786
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path

import numpy as np
from dask.distributed import Client, LocalCluster, as_completed
from tqdm import tqdm

import _Tavilon as tv

OMEGA = 2.0 * math.pi * 0.5  # natural angular frequency: one period every 2 time units
T_END = 20.0
Trajectory = tuple[np.ndarray, np.ndarray]


def damped_oscillator(zeta: float) -> Trajectory:
    """Integrates one oscillator; returns the times and the (len(t), 2) states."""

    def rhs(t: float, y: tv.Vector) -> tv.Vector:
        return tv.Vector([y[1], -2.0 * zeta * OMEGA * y[1] - OMEGA * OMEGA * y[0]])

    opts = tv.ode.RK45Options()
    opts.rtol = 1e-9
    opts.atol = 1e-12
    opts.dt_max = 0.05
    sol = tv.ode.rk45(rhs, 0.0, T_END, tv.Vector([1.0, 0.0]), opts)
    return sol.t_array(), sol.y_array()


def damping_grid(count: int) -> list[float]:
    return [float(z) for z in np.linspace(0.02, 2.0, count)]


def sweep_sequential(zetas: list[float]) -> list[Trajectory]:
    return [damped_oscillator(z) for z in zetas]


def sweep(client: Client, zetas: list[float], progress: bool = True) -> list[Trajectory]:
    """Runs one task per damping ratio; results come back in the order of zetas."""
    # Workers need Tavilon but not this file: a script's functions travel by value, and
    # when this file is imported as a module, the module itself is sent to the workers.
    module = sys.modules[damped_oscillator.__module__]
    if module.__name__ != "__main__" and module.__file__:
        client.upload_file(module.__file__)
    futures = client.map(damped_oscillator, zetas, pure=False)
    for _ in tqdm(as_completed(futures), total=len(futures), desc="rk45 integrations", disable=not progress):
        pass
    results: list[Trajectory] = client.gather(futures)
    return results


def connect(scheduler: str | None, workers: int) -> Client:
    """A client of the given scheduler, or of a new LocalCluster of worker processes."""
    if scheduler:
        return Client(scheduler)
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster)


def settling_time(t: np.ndarray, y: np.ndarray, band: float = 0.02) -> float:
    """The last time |x| lies outside the band; T_END when it never settles."""
    outside = np.nonzero(np.abs(y[:, 0]) > band)[0]
    return float(t[outside[-1]]) if outside.size else 0.0


def plot(zetas: list[float], results: list[Trajectory], outdir: Path) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(13, 5))
    shown = sorted({0, len(zetas) // 8, len(zetas) // 3, len(zetas) // 2, len(zetas) - 1})
    for i in shown:
        t, y = results[i]
        ax.plot(t, y[:, 0], lw=1.2, label=f"zeta = {zetas[i]:.2f}")
    ax.set_xlabel("time t")
    ax.set_ylabel("displacement x(t)")
    ax.set_title("Damped oscillator, a few members of the sweep")
    ax.grid(True, alpha=0.3)
    ax.legend()
    settle = [settling_time(t, y) for t, y in results]
    steps = [len(t) - 1 for t, _ in results]
    ax2.plot(zetas, settle, "o-", ms=3, color="tab:blue", label="2% settling time")
    ax2.set_xlabel("damping ratio zeta")
    ax2.set_ylabel("settling time (time units)", color="tab:blue")
    ax2.set_title(f"Sweep of {len(zetas)} rk45 integrations on Dask")
    ax3 = ax2.twinx()
    ax3.plot(zetas, steps, "s-", ms=3, color="tab:red", label="accepted rk45 steps")
    ax3.set_ylabel("accepted rk45 steps", color="tab:red")
    lines = ax2.get_lines() + ax3.get_lines()
    ax2.legend(lines, [str(line.get_label()) for line in lines], loc="upper center")
    ax2.grid(True, alpha=0.3)
    fig.tight_layout()
    path = outdir / "sweep.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> list[Path]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", nargs="?", default=".", help="folder for the PNG (default: .)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1),
                        help="worker processes of the LocalCluster (ignored with --scheduler)")
    parser.add_argument("--count", type=int, default=64, help="number of damping ratios")
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    args = parser.parse_args(argv)
    outdir = Path(args.outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    zetas = damping_grid(args.count)
    with connect(args.scheduler, args.workers) as client:
        results = sweep(client, zetas, progress=not args.no_progress)
    path = plot(zetas, results, outdir)
    print(f"wrote {path}")
    return [path]


if __name__ == "__main__":
    main(sys.argv[1:])
