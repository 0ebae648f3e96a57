"""Side-by-side benchmark of Tavilon against NumPy/SciPy.

Runs every case on the same inputs in one process, repeats each measurement and
keeps the median, then prints a table of ratios and writes it as JSON and as a
PNG bar chart (bench/results/). Ratios are peer time / Tavilon time, so a ratio
above 1 means Tavilon is faster. The cases come from one file per area beside this one
(core.py, linalg.py, kernels.py, solve_ivp.py, minimize.py); timing.py holds the clocks.

    python bench/bench.py            # full run
    python bench/bench.py --quick    # smaller sizes, fewer repetitions
"""
from __future__ import annotations

import argparse
import json
import math
import os
import platform
import sys
from pathlib import Path

import numpy as np
import scipy
from threadpoolctl import threadpool_info, threadpool_limits

import kernels  # every kernel path the processor has
import linalg  # tavilon.linalg on NumPy arrays
from core import (bench_core_paths, bench_elementwise, bench_linalg, bench_matmul, bench_memory,
                  bench_ode, bench_optim, bench_rk4)
from minimize import bench_minimize
from solve_ivp import bench_solve_ivp, bench_solve_ivp_memory
from timing import median_time

RESULTS = Path(__file__).resolve().parent / "results"


class Report:
    def __init__(self):
        self.rows = []

    def add(self, group, case, tav, peer, peer_name, **extra):
        row = {"group": group, "case": case, "tavilon_s": tav, "peer_s": peer,
               "peer": peer_name, "ratio": peer / tav if tav > 0 else math.inf}
        row.update(extra)
        self.rows.append(row)
        extras = "  ".join(f"{k}={_fmt(v)}" for k, v in extra.items())
        print(f"{group:<10} {case:<34} {tav * 1e3:12.4f} ms {peer * 1e3:12.4f} ms "
              f"{row['ratio']:8.2f}x  {peer_name:<22} {extras}", flush=True)


def _fmt(v):
    if isinstance(v, float):
        return f"{v:.4g}"
    return str(v)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [r for r in rows if r["group"] != "memory"]
    labels = [f"{r['group']}: {r['case']}" for r in rows]
    ratios = [r["ratio"] for r in rows]
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.5))
    colors = ["tab:green" if x >= 1 else "tab:red" for x in ratios]
    ax.barh(range(len(rows)), ratios, color=colors)
    ax.set_yticks(range(len(rows)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("speed-up over the peer (peer time / Tavilon time, log scale)")
    ax.set_title("Tavilon vs NumPy/SciPy (medians; >1 means Tavilon is faster)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, few repetitions")
    ap.add_argument("--out", type=Path, default=RESULTS)
    args = ap.parse_args(argv)

    rng = np.random.default_rng(12345)
    reps = 3 if args.quick else 7
    rep = Report()
    print(f"{'group':<10} {'case':<34} {'Tavilon':>15} {'peer':>15} {'ratio':>9}")
    bench_matmul(rep, rng, (64, 128) if args.quick else (64, 256, 1024), reps)
    bench_linalg(rep, rng, (50, 100) if args.quick else (100, 500, 1000), reps,
                 (400, 40) if args.quick else (2000, 200))
    linalg.run(rep, median_time, rng, args.quick, reps)
    kernels.run(rep, args.quick)
    bench_elementwise(rep, rng, 10**5 if args.quick else 10**6, reps)
    # The cases whose loops call Python run with NumPy's BLAS on one thread: none of them
    # needs more, and the idle threads of the multi-threaded cases above otherwise keep
    # spinning on this 2-core machine, slowing both sides by about a third.
    with threadpool_limits(limits=1):
        bench_core_paths(rep, reps)
        bench_ode(rep, reps, 2.0 if args.quick else 20.0)
        bench_rk4(rep, reps, 1000 if args.quick else 10000)
        bench_optim(rep, reps)
        bench_minimize(rep, reps)
        bench_memory(rep, 10**4 if args.quick else 10**6)
        bench_solve_ivp(rep, reps, args.quick)
        bench_solve_ivp_memory(rep, 10**4 if args.quick else 10**6)

    args.out.mkdir(parents=True, exist_ok=True)
    meta = {
        "machine": platform.machine(), "processor": _cpu_name(), "cores": os.cpu_count(),
        "python": sys.version.split()[0], "numpy": np.__version__, "scipy": scipy.__version__,
        "blas": [{k: i.get(k) for k in ("internal_api", "version", "num_threads", "architecture")}
                 for i in threadpool_info()],
        "quick": args.quick, "kernel_path": _kernel_path(),
    }
    (args.out / "bench.json").write_text(json.dumps({"meta": meta, "rows": rep.rows}, indent=2))
    plot(rep.rows, args.out / "bench.png")
    (args.out / "table.md").write_text(markdown(rep.rows, meta))
    print(f"\nwrote {args.out / 'bench.json'}, {args.out / 'bench.png'} and {args.out / 'table.md'}")


def markdown(rows, meta):
    """The results as the Markdown table the README shows."""
    lines = [
        f"Measured on {meta['processor']} ({meta['cores']} cores), Python {meta['python']}, "
        f"NumPy {meta['numpy']}, SciPy {meta['scipy']}, kernel path {meta['kernel_path']}. "
        "Ratio = peer time / Tavilon time "
        "(above 1: Tavilon is faster).",
        "",
        "| group | case | Tavilon | peer | ratio | notes |",
        "|---|---|---|---|---|---|",
    ]
    skip = {"group", "case", "tavilon_s", "peer_s", "peer", "ratio"}
    for r in rows:
        notes = ", ".join(f"{k} {_fmt(v)}" for k, v in r.items() if k not in skip)
        if r["group"] == "memory":
            lines.append(f"| memory | {r['case']} | | | | {notes} |")
            continue
        lines.append(f"| {r['group']} | {r['case']} | {_ms(r['tavilon_s'])} | {_ms(r['peer_s'])} "
                     f"({r['peer']}) | {r['ratio']:.2f} | {notes} |")
    return "\n".join(lines) + "\n"


def _ms(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3g} µs"


def _kernel_path():
    from tavilon import _native

    return _native.kernel_path()


def _cpu_name():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


if __name__ == "__main__":
    main()
