"""tavilon.linalg's decompositions against SciPy's LAPACK, both single-threaded.

Run alone (``python bench/decompositions.py [--quick]``) it prints one line per case:
the median times and the ratio SciPy / tavilon (above 1: tavilon is faster). The same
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
    sizes = (200,) if quick else (500, 1000)
    for n in sizes:
        x = rng.standard_normal((n, n))
        spd = x @ x.T + n * np.eye(n)
        sym = (x + x.T) / 2
        yield (f"cholesky n={n}", lambda: la.cholesky(spd, workers=1),
               lambda: sl.cholesky(spd), "scipy.linalg.cholesky")
        yield (f"eigh n={n} (values and vectors)", lambda: la.eigh(sym, workers=1),
               lambda: sl.eigh(sym), "scipy.linalg.eigh")
        yield (f"eigvalsh n={n}", lambda: la.eigvalsh(sym, workers=1), lambda: sl.eigvalsh(sym),
               "scipy.linalg.eigvalsh")
        yield (f"svd n={n}", lambda: la.svd(x, workers=1), lambda: sl.svd(x),
               "scipy.linalg.svd (gesdd)")
        yield (f"svdvals n={n}", lambda: la.svdvals(x, workers=1), lambda: sl.svdvals(x),
               "scipy.linalg.svdvals")
    for n in (200,) if quick else (200, 500):
        g = rng.standard_normal((n, n))
        yield (f"eig n={n} (values and vectors)", lambda: la.eig(g), lambda: sl.eig(g),
               "scipy.linalg.eig")
        yield f"eigvals n={n}", lambda: la.eigvals(g), lambda: sl.eigvals(g), "scipy.linalg.eigvals"


def run(rep, median_time, rng, quick, reps):
    with threadpool_limits(limits=1):
        for name, ours, peer, label in cases(rng, quick):
            rep.add("decompositions", name, median_time(ours, reps), median_time(peer, reps), label)


if __name__ == "__main__":
    quick = "--quick" in sys.argv[1:]
    rng = np.random.default_rng(0)
    with threadpool_limits(limits=1):
        for name, ours, peer, label in cases(rng, quick):
            reps = 5 if quick or "n=500" in name else 3
            t_ours, t_peer = median_run(ours, reps)[0], median_run(peer, reps)[0]
            print(f"{name:34s} tavilon {t_ours:8.4f} s   {label} {t_peer:8.4f} s   "
                  f"ratio {t_peer / t_ours:5.2f}")
