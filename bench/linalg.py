"""tavilon.linalg on NumPy arrays against NumPy/SciPy, single-threaded BLAS on both sides.

Called by bench.py (run(rep, median_time, rng, quick, reps)); ratios are peer / tavilon.
"""
from __future__ import annotations

import numpy as np
import scipy.linalg as sl
from threadpoolctl import threadpool_limits

from tavilon import linalg as la

from timing import side_by_side


def run(rep, median_time, rng, quick, reps):
    m, n = (400, 40) if quick else (2000, 200)
    ns = 200 if quick else 1000
    with threadpool_limits(limits=1):
        a = rng.standard_normal((m, n))
        b = rng.standard_normal(m)
        ours = lambda: la.lstsq(a, b)  # noqa: E731
        rep.add("arrays", f"lstsq {m}x{n}",
                *side_by_side(median_time, ours, lambda: np.linalg.lstsq(a, b, rcond=None), reps),
                "numpy.linalg.lstsq")
        rep.add("arrays", f"lstsq {m}x{n} (gelsy)",
                *side_by_side(median_time, ours,
                              lambda: sl.lstsq(a, b, lapack_driver="gelsy"), reps),
                "scipy.linalg.lstsq gelsy")
        rep.add("arrays", f"qr pivoting {m}x{n} mode=r",
                median_time(lambda: la.qr(a, mode="r", pivoting=True), reps),
                median_time(lambda: sl.qr(a, mode="r", pivoting=True), reps), "scipy.linalg.qr")
        s = rng.standard_normal((ns, ns))
        y = rng.standard_normal(ns)
        t_solve = median_time(lambda: la.solve(s, y), reps)
        rep.add("arrays", f"solve n={ns}", t_solve,
                median_time(lambda: np.linalg.solve(s, y), reps), "numpy.linalg.solve")
        rep.add("arrays", f"lu_factor n={ns}", median_time(lambda: la.lu_factor(s), reps),
                median_time(lambda: sl.lu_factor(s), reps), "scipy.linalg.lu_factor")
        ys = rng.standard_normal((100, ns))

        def factored():
            f = la.lu_factor(s)
            for v in ys:
                la.lu_solve(f, v)

        def repeated():
            for v in ys:
                la.solve(s, v)

        rep.add("arrays", f"100 solves n={ns}: lu_factor once", median_time(factored, 1),
                median_time(repeated, 1), "100 x tavilon solve")
        rep.add("arrays", f"matmul n={ns}", median_time(lambda: la.matmul(s, s), reps),
                median_time(lambda: s @ s, reps), "numpy @")
