"""The part of a run spent outside the user's functions, with the functions timed where they
run (imported by optim.py and ode.py)."""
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
    Each round runs the plain run, the timed run, alone() and peer() in turn, and the shares
    are the medians of the rounds' own, so that a change in the machine's load between
    rounds falls on every part of a round alike."""
    cost = timing_cost()
    inside, isolated, plain, other = [], [], [], []
    for _ in range(max(3 * reps, 15)):
        t0 = time.perf_counter()
        run(*fns)
        t = time.perf_counter() - t0
        timed = [Timed(f) for f in fns]
        run(*timed)
        u = sum(f.total - f.count * cost for f in timed)
        t0 = time.perf_counter()
        alone()
        a = time.perf_counter() - t0
        t0 = time.perf_counter()
        peer()
        other.append(time.perf_counter() - t0)
        plain.append(t)
        inside.append(max(t - u, 0.0) / t)
        isolated.append(max(t - a, 0.0) / t)
    return tuple(sorted(v)[len(v) // 2] for v in (inside, isolated, plain, other))
