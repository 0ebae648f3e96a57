"""Each dense-kernel code path the processor has, timed on its own, so that a slow path cannot
hide behind the one the loader picks: matmul n=1024, solve and lu_factor n=1000 on one
worker and on every core, against NumPy/SciPy on one thread and on their default threads.
On the loader's path, matmul, solve and lu_factor n=2000 too, with the speed-up of every core
over one worker and the process's CPU time per call (what the threads cost beyond the work).

Each path runs in a child process started with TAVILON_KERNEL_PATH (the kernels' own switch
to a narrower path than the processor's widest; a path the processor lacks is never taken).
Times are the best of a few runs: load from other processes only ever slows a run down.

    python bench/kernels.py            # the table alone
    python bench/kernels.py --quick    # smaller sizes

Called by bench.py as run(rep, quick).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from timing import best_time

# Asked for in turn; each child reports the path it really took, and repeats are dropped.
REQUESTS = ["", "avx2", "baseline"]


def sizes(quick):
    return (256, 250) if quick else (1024, 1000)


def threaded_size(quick):
    return 384 if quick else 2000


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def cases(quick, big=True):
    """name -> (flop count, tavilon call taking workers, peer call, peer name); big adds the
    cases timed for the threads' speed-up."""
    import scipy.linalg as sl

    from tavilon import linalg as la

    nm, ns = sizes(quick)
    out = {}
    for nm, ns in [(nm, ns)] + ([(threaded_size(quick),) * 2] if big else []):
        rng = np.random.default_rng(21)
        a, b = rng.standard_normal((nm, nm)), rng.standard_normal((nm, nm))
        s, y = rng.standard_normal((ns, ns)), rng.standard_normal(ns)
        out.update({
            f"matmul n={nm}": (2.0 * nm**3, lambda w, a=a, b=b: la.matmul(a, b, workers=w),
                               lambda a=a, b=b: a @ b, "numpy @"),
            f"solve n={ns}": (2.0 / 3 * ns**3, lambda w, s=s, y=y: la.solve(s, y, workers=w),
                              lambda s=s, y=y: np.linalg.solve(s, y), "numpy.linalg.solve"),
            f"lu_factor n={ns}": (2.0 / 3 * ns**3, lambda w, s=s: la.lu_factor(s, workers=w),
                                  lambda s=s: sl.lu_factor(s), "scipy.linalg.lu_factor"),
        })
    return out


def best_with_cpu(fn, reps):
    """(best wall time of fn(), the process's CPU time in that run), after a warm-up."""
    fn()
    best = (float("inf"), 0.0)
    for _ in range(reps):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        t, c = time.perf_counter() - t0, time.process_time() - c0
        best = min(best, (t, c))
    return best


def child(quick, reps, big):
    """Times this process's path on one worker and on every core; prints JSON."""
    from tavilon import _native

    out = {"path": _native.kernel_path(), "times": {}, "cpu": {}}
    for name, (_, ours, _, _) in cases(quick, big).items():
        runs = {str(w): best_with_cpu(lambda: ours(w), reps) for w in sorted({1, 2, cores()})}
        out["times"][name] = {w: t for w, (t, _) in runs.items()}
        out["cpu"][name] = {w: c for w, (_, c) in runs.items()}
    print(json.dumps(out))


def peers(quick, reps):
    """name -> {threads: best time} of NumPy/SciPy on one thread and on their defaults."""
    from threadpoolctl import threadpool_limits

    out = {}
    for name, (_, _, peer, _) in cases(quick).items():
        with threadpool_limits(limits=1):
            one = best_time(peer, reps, warm_up=True)
        out[name] = {"1": one, "default": best_time(peer, reps, warm_up=True)}
    return out


def measure(quick, reps):
    """[(path, {case: {workers: seconds}}, {case: {workers: CPU seconds}})] for every distinct
    path, the loader's first; only the loader's path times the big cases."""
    paths, seen = [], set()
    for want in REQUESTS:
        env = dict(os.environ, TAVILON_KERNEL_PATH=want)
        args = [sys.executable, __file__, "--child", "--reps", str(reps)]
        args += (["--quick"] if quick else []) + (["--big"] if not paths else [])
        proc = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
        got = json.loads(proc.stdout)
        if got["path"] not in seen:
            seen.add(got["path"])
            paths.append((got["path"], got["times"], got["cpu"]))
    return paths


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform

    return platform.processor() or platform.machine()


def run(rep, quick):
    """Adds one row per path, case and worker count to bench.py's report."""
    reps = 2 if quick else 4
    table = cases(quick)
    theirs = peers(quick, reps)
    paths = measure(quick, reps)
    print(f"kernel paths on {cpu_name()} ({cores()} cores); the loader chose {paths[0][0]}")
    for path, times, cpu in paths:
        for name, by_workers in times.items():
            flops, _, _, peer_name = table[name]
            for w, t in by_workers.items():
                one = w == "1"
                peer_t = theirs[name]["1" if one else "default"]
                extra = {} if one else {"speedup": by_workers["1"] / t}
                rep.add("paths", f"{path} {name} workers={w}", t, peer_t,
                        f"{peer_name} ({'1 thread' if one else 'default threads'})",
                        gflops=flops / t * 1e-9, cpu_s=cpu[name][w], **extra)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--big", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--reps", type=int, default=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.quick, args.reps, args.big)
        return
    reps = 2 if args.quick else 4
    table = cases(args.quick)
    theirs = peers(args.quick, reps)
    paths = measure(args.quick, reps)
    print(f"{cpu_name()}, {cores()} cores; the loader chose {paths[0][0]}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'path':<9} {'case':<16} {'workers':>7} {'ms':>9} {'CPU ms':>9} {'GFLOP/s':>8} "
          f"{'x peer':>7} {'speedup':>7}")
    for name, (flops, _, _, peer_name) in table.items():
        for threads, t in theirs[name].items():
            print(f"{'peer':<9} {name:<16} {threads:>7} {t * 1e3:9.1f} {'':>9} "
                  f"{flops / t * 1e-9:8.2f}         {peer_name}")
    for path, times, cpu in paths:
        for name, by_workers in times.items():
            flops = table[name][0]
            for w, t in by_workers.items():
                peer_t = theirs[name]["1" if w == "1" else "default"]
                up = "" if w == "1" else f"{by_workers['1'] / t:7.2f}"
                print(f"{path:<9} {name:<16} {w:>7} {t * 1e3:9.1f} {cpu[name][w] * 1e3:9.1f} "
                      f"{flops / t * 1e-9:8.2f} {peer_t / t:7.2f} {up:>7}")


if __name__ == "__main__":
    main()
