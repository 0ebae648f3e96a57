"""Timing shared by the bench modules: medians and best-of runs, two runs side by side, the
part of a run spent outside the user's functions (with the functions timed where they run),
and the peak memory of a solution measured in a fresh process."""
from __future__ import annotations

import gc
import statistics
import subprocess
import sys
import time


def median_time(fn, reps, min_time=0.05):
    """Median wall time of fn() over reps samples; fast calls are batched per sample."""
    fn()  # warm-up
    t0 = time.perf_counter()
    fn()
    one = time.perf_counter() - t0
    inner = max(1, int(min_time / max(one, 1e-9))) if one < min_time else 1
    samples = []
    for _ in range(reps):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        samples.append((time.perf_counter() - t0) / inner)
    return statistics.median(samples)


def median_run(fn, reps):
    """(median wall time of reps single calls of fn, the last call's result). No warm-up and
    no batching: for runs long enough to time one by one."""
    times, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def best_run(fn, reps=5, number=1, warm_up=False):
    """(fastest time of one call of fn over reps samples of number calls each, the last
    call's result). Load from other processes only ever slows a run down."""
    out = fn() if warm_up else None
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(number):
            out = fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best, out


def best_time(fn, reps=5, number=1, warm_up=False):
    """The time of best_run alone."""
    return best_run(fn, reps, number, warm_up)[0]


class Timed:
    """A user function that adds up the time spent inside it."""

    def __init__(self, fn):
        self.fn, self.total, self.count = fn, 0.0, 0

    def __call__(self, *a):
        t0 = time.perf_counter()
        r = self.fn(*a)
        self.total += time.perf_counter() - t0
        self.count += 1
        return r


def timing_cost(count=20000):
    """What Timed's clock readings add to the time it measures in one call. The call of the
    function itself stays in, as it does when the function is timed in a loop of its own."""
    total = 0.0
    for _ in range(count):
        t0 = time.perf_counter()
        total += time.perf_counter() - t0
    return total / count


def shares(run, fns, alone, peer, reps):
    """How much of run(*fns)'s time is spent outside fns, measured two ways, with the median
    times of run(*fns) and of peer(). Returns (share inside, share isolated, time, peer time).

    - share inside: fns are timed where they run, inside the run, less the cost of the
      clock readings;
    - share isolated: alone() calls fns as often as the run does, in a loop of its own, warm
      in the caches, so a slowdown they suffer inside the run counts as the run's.
    Each round runs the plain run, the timed run, alone() and peer() in turn, three times
    each in a row (a run right after another kind's finds the caches full of that one's
    data), so that a change in the machine's load falls on all of them alike. Load only ever
    slows a run down, so the shares come from the fastest of each kind; the times reported
    are medians."""
    cost = timing_cost()
    plain, inside, alone_t, other = [], [], [], []

    def clock(fn, into):
        for _ in range(3):
            t0 = time.perf_counter()
            fn()
            into.append(time.perf_counter() - t0)

    def timed_run():
        timed = [Timed(f) for f in fns]
        run(*timed)
        inside.append(sum(f.total - f.count * cost for f in timed))

    for _ in range(max(reps, 7)):
        clock(lambda: run(*fns), plain)
        for _ in range(3):
            timed_run()
        clock(alone, alone_t)
        clock(peer, other)
    fastest = min(plain)
    return (max(fastest - min(inside), 0.0) / fastest, max(fastest - min(alone_t), 0.0) / fastest,
            sorted(plain)[len(plain) // 2], sorted(other)[len(other) // 2])


def side_by_side(median_time, ours, peer, reps):
    """Medians of ours and of peer, measured in alternating batches so that a change in the
    machine's load (other processes) falls on both alike."""
    a, b = [], []
    for _ in range(reps):
        a.append(median_time(ours, 1))
        b.append(median_time(peer, 1))
    return sorted(a)[len(a) // 2], sorted(b)[len(b) // 2]


# Prefixed to every memory probe: VmHWM is this process's own peak (ru_maxrss can carry the
# parent's over exec).
PEAK = '''
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
'''


def add_memory_row(rep, label, probe, *args):
    """Runs probe, a script that prints its solution's point count and the growth of peak()
    while it was made, in a fresh process so that earlier cases do not hide the growth, and
    adds the row "<label> <points> points" beside the raw data: the times and two-component
    states, as doubles."""
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", PEAK + probe, *map(str, args)], check=True,
                         capture_output=True, text=True).stdout.split()
    elapsed = time.perf_counter() - t0
    n, growth = int(out[0]), int(out[1])
    raw = n * (2 + 1) * 8
    rep.add("memory", f"{label} {n} points", elapsed, elapsed, "raw data",
            raw_mb=raw / 2**20, peak_growth_mb=growth / 2**20, ratio_to_raw=growth / raw)
