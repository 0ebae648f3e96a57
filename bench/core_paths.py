"""The core's per-call paths a Python right-hand side or objective pays for: building a small
Vector from a list, and reading one back by iteration and unpacking (the Python list doing
the same is the peer)."""

from __future__ import annotations

import numpy as np

import _Tavilon as tv


def bench_core_paths(rep, median_time, reps):
    v, items = tv.Vector([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]
    rep.add("core", "list(v), 3-element Vector", median_time(lambda: list(v), reps),
            median_time(lambda: list(items), reps), "list(list)")

    def unpack_vector():
        a, b, c = v

    def unpack_list():
        a, b, c = items

    rep.add("core", "a, b, c = v", median_time(unpack_vector, reps),
            median_time(unpack_list, reps), "unpacking a list")
    x, y, z = 1.5, -2.0, 0.25
    rep.add("core", "Vector([x, y, z])", median_time(lambda: tv.Vector([x, y, z]), reps),
            median_time(lambda: np.array([x, y, z]), reps), "numpy.array")
    f = lambda t, s: s  # noqa: E731 - the bridge alone: f does nothing
    sol = tv.ode.rk4(f, 0.0, 1.0, v, 1.0 / 1000)
    rep.add("core", "rk4 bridge per f call (Vector in/out)",
            median_time(lambda: tv.ode.rk4(f, 0.0, 1.0, v, 1.0 / 1000), reps) / (4 * (len(sol.t) - 1)),
            median_time(lambda: f(0.0, items), reps), "a Python call")
