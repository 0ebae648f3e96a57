"""tavilon.linalg.expm against scipy.linalg.expm, both single-threaded.

Run alone (``python bench/expm.py [--quick]``) it prints one line per case: the median
times and the ratio SciPy / tavilon (above 1: tavilon is faster). The same
``run(rep, median_time, rng, quick, reps)`` entry point as bench/linalg.py lets the shared
driver take these cases in.
"""
from __future__ import annotations

import sys

import numpy as np
import scipy.linalg as sl
from threadpoolctl import threadpool_limits

from tavilon import linalg as la
from timing import median_run


def cases(rng, quick):
    sizes = (50,) if quick else (100, 300)
    for n in sizes:
        for norm in (0.5, 50.0):  # degree 7 without squaring; degree 13 with squarings
            x = rng.standard_normal((n, n))
            x *= norm / np.abs(x).sum(axis=0).max()
            yield (f"expm n={n} norm1={norm:g}", lambda x=x: la.expm(x, workers=1),
                   lambda x=x: sl.expm(x), "scipy.linalg.expm")


def run(rep, median_time, rng, quick, reps):
    with threadpool_limits(limits=1):
        for name, ours, peer, label in cases(rng, quick):
            rep.add("expm", name, median_time(ours, reps), median_time(peer, reps), label)


if __name__ == "__main__":
    quick = "--quick" in sys.argv[1:]
    rng = np.random.default_rng(0)
    with threadpool_limits(limits=1):
        for name, ours, peer, label in cases(rng, quick):
            t_ours, t_peer = median_run(ours, 7)[0], median_run(peer, 7)[0]
            print(f"{name:28s} tavilon {t_ours:8.4f} s   {label} {t_peer:8.4f} s   "
                  f"ratio {t_peer / t_ours:5.2f}")
