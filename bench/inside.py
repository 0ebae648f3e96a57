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


def share_inside(run, fns, reps, peer):
    """The part of run(*fns)'s time not spent inside fns, the median time of run(*fns), and
    the median time of peer().

    Plain runs, runs with the functions timed and runs of the peer alternate, so that a
    change in the machine's load falls on all alike; the cost of the clock readings is taken off what
    was timed inside them."""
    cost = timing_cost()
    plain, inside, other = [], [], []
    for _ in range(max(3 * reps, 15)):
        t0 = time.perf_counter()
        run(*fns)
        plain.append(time.perf_counter() - t0)
        timed = [Timed(f) for f in fns]
        run(*timed)
        inside.append(sum(f.total - f.count * cost for f in timed))
        t0 = time.perf_counter()
        peer()
        other.append(time.perf_counter() - t0)
    t, u, p = (sorted(v)[len(v) // 2] for v in (plain, inside, other))
    return max(t - u, 0.0) / t, t, p
