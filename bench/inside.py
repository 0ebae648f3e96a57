"""Timing shared by the bench modules: two runs side by side, and the part of a run spent
outside the user's functions, with the functions timed where they run."""
from __future__ import annotations

import time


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
