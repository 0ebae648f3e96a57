"""tavilon.minimize against scipy.optimize.minimize, side by side.

bench.py's cases (bench_minimize), Rosenbrock from the usual start (-1.2, 1, -1.2, 1, ...):
- n = 2, 10, 100 with Python callables (SciPy's own rosen and rosen_der, the same objects
  for both): tavilon "BFGS" against SciPy "BFGS". library_share is the part of Tavilon's time
  not spent inside the user's functions, which are timed where they run, inside the
  minimisation (less the cost of reading the clock).
  library_share_isolated charges the package more: there the functions are timed in a loop of
  their own on one point, warm in the caches, so a slowdown they suffer inside the run (at
  n = 100 the 80 KB inverse Hessian passes through the data cache every iteration) counts as
  the package's. See timing.py.
- n = 100 with a compiled objective and gradient (Numba cfuncs, tests/compiled_rosenbrock.py):
  tavilon "L-BFGS" against SciPy "L-BFGS-B" with the equivalent Python callables.

On its own (``python bench/minimize.py``, with the package importable), the end game and the
bounded method, as calls of f and time to solution, printed as JSON:
- "end game": the Moré-Garbow-Hillstrom problems (tests/mgh.py) at gtol=1e-8 with exact
  gradients, tavilon "BFGS" beside SciPy "BFGS": problems where SciPy reaches the gradient test
  and we do not, and the median calls over the problems SciPy solves.
- "differences": the default forward-difference gradient on Rosenbrock from the usual start and
  from 28 uniform starts in [-2, 2] (n = 3 ... 12): the worst ratio of our calls to SciPy's,
  and runs SciPy ends with success that we do not.
- "MGH differences": the same problems with the default forward-difference gradient, from the
  standard start and two perturbed ones, beside SciPy's BFGS: the worst call ratio, runs above
  3x and runs SciPy ends with success that we do not.
- "bounded": the same problems in a box that cuts off the unconstrained minimiser (x0 on a
  bound; see tests/test_bounds.py), tavilon "L-BFGS-B" beside SciPy's with ftol=1e-15,
  gtol=1e-6: median calls, problems where our f is worse, and the time of all runs.
"""
from __future__ import annotations

import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.optimize as so
from scipy.optimize import minimize, rosen, rosen_der

import tavilon
from timing import median_time, shares

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from compiled_rosenbrock import rosenbrock_cfuncs  # noqa: E402


def start(n):
    return np.tile([-1.2, 1.0], n // 2)


def bench_minimize(rep, reps):
    for n in (2, 10, 100):
        x0 = start(n)
        res = tavilon.minimize(rosen, x0, jac=rosen_der)  # nfev and njev are the true counts
        ref = minimize(rosen, x0, jac=rosen_der, method="BFGS")

        def alone():
            for _ in range(res.nfev):
                rosen(x0)
            for _ in range(res.njev):
                rosen_der(x0)

        share, isolated, t, p = shares(lambda fun, jac: tavilon.minimize(fun, x0, jac=jac), (rosen, rosen_der),
                                       alone, lambda: minimize(rosen, x0, jac=rosen_der, method="BFGS"), reps)
        rep.add("minimize", f"BFGS rosenbrock n={n} (Python)", t, p, "minimize BFGS",
                nfev=res.nfev, peer_nfev=int(ref.nfev), nit=res.nit, peer_nit=int(ref.nit),
                fun=res.fun, peer_fun=float(ref.fun), library_share=share,
                library_share_isolated=isolated)

    try:
        fc, gc = rosenbrock_cfuncs()
    except ImportError:
        print("minimize: Numba is not installed; the compiled-objective case is skipped")
        return
    n = 100
    x0 = start(n)
    t0 = time.perf_counter()
    res = tavilon.minimize(fc, x0, jac=gc, method="L-BFGS")
    first = time.perf_counter() - t0
    ref = minimize(rosen, x0, jac=rosen_der, method="L-BFGS-B")
    t = median_time(lambda: tavilon.minimize(fc, x0, jac=gc, method="L-BFGS"), reps)
    p = median_time(lambda: minimize(rosen, x0, jac=rosen_der, method="L-BFGS-B"), reps)
    rep.add("minimize", f"L-BFGS rosenbrock n={n} (Numba cfunc)", t, p, "minimize L-BFGS-B (Python)",
            nfev=res.nfev, peer_nfev=int(ref.nfev), fun=res.fun, peer_fun=float(ref.fun),
            first_call_s=first)


# The end game, differences and bounds: calls of f and time to solution (the problems come
# from tests/, imported when they run).
def end_game():
    from mgh import PROBLEMS

    ours, theirs, missed = [], [], []
    for p in PROBLEMS:
        r = tavilon.minimize(p.f, p.x0, jac=p.g, options={"gtol": 1e-8})
        s = so.minimize(p.f, p.x0, jac=p.g, method="BFGS", options={"gtol": 1e-8})
        if s.success:
            ours.append(r.nfev)
            theirs.append(s.nfev)
            if not r.success:
                missed.append(p.name)
    return {"median_calls": [float(np.median(ours)), float(np.median(theirs))],
            "total_calls": [int(sum(ours)), int(sum(theirs))], "missed_where_scipy_succeeds": missed}


def differences():
    rng = np.random.default_rng(0)
    starts = [np.array([-1.2, 1.0, -1.2, 1.0, -1.2])] + [rng.uniform(-2, 2, 3 + k % 10) for k in range(28)]
    worst, missed = 0.0, 0
    for x0 in starts:
        r = tavilon.minimize(so.rosen, x0)
        s = so.minimize(so.rosen, x0, method="BFGS")
        worst = max(worst, r.nfev / s.nfev)
        missed += bool(s.success and not r.success)
    return {"worst_call_ratio": round(worst, 3), "missed_where_scipy_succeeds": missed, "starts": len(starts)}


def mgh_differences():
    """The problems with the default forward-difference gradient, from the standard start and
    two starts moved by up to half of max(1, |x0_i|) per component: over the runs SciPy ends
    with success, the worst ratio of our calls to SciPy's, the runs above 3x, and those SciPy
    ends with success and we do not."""
    from mgh import PROBLEMS

    rng = np.random.default_rng(0)
    worst, over, missed, ours, theirs = 0.0, [], [], 0, 0
    for p in PROBLEMS:
        x0 = np.array(p.x0, dtype=float)
        starts = [x0] + [x0 + rng.uniform(-0.5, 0.5, x0.size) * np.maximum(1.0, np.abs(x0)) for _ in range(2)]
        for k, x in enumerate(starts):
            r = tavilon.minimize(p.f, x)
            s = so.minimize(p.f, x, method="BFGS")
            ours += r.nfev
            theirs += s.nfev
            if not s.success:
                continue
            ratio = r.nfev / s.nfev
            worst = max(worst, ratio)
            if ratio > 3:
                over.append(f"{p.name} ({k}): {r.nfev} vs {s.nfev}")
            if not r.success:
                missed.append(f"{p.name} ({k})")
    return {"worst_call_ratio": round(worst, 2), "over_3x": over, "missed_where_scipy_succeeds": missed,
            "total_calls": [ours, theirs], "runs": 3 * len(PROBLEMS)}


def bounded():
    from test_bounds import BOUNDED, TIGHT, _box  # the tests' boxes: needs pytest

    ours, theirs, worse = [], [], []
    t_ours = t_theirs = 0.0
    for p in BOUNDED:
        b = list(zip(*_box(p)))
        t0 = time.perf_counter()
        r = tavilon.minimize(p.f, p.x0, jac=p.g, method="L-BFGS-B", bounds=b, options=TIGHT)
        t1 = time.perf_counter()
        s = so.minimize(p.f, p.x0, jac=p.g, method="L-BFGS-B", bounds=b, options=TIGHT)
        t2 = time.perf_counter()
        t_ours += t1 - t0
        t_theirs += t2 - t1
        ours.append(r.nfev)
        theirs.append(s.nfev)
        if r.fun > s.fun + 1e-8 * max(1.0, abs(s.fun)):
            worse.append(p.name)
    return {"median_calls": [float(np.median(ours)), float(np.median(theirs))],
            "total_calls": [int(sum(ours)), int(sum(theirs))], "worse_f": worse,
            "seconds": [round(t_ours, 3), round(t_theirs, 3)]}


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        print(json.dumps({"end game (ours, scipy)": end_game(), "differences": differences(),
                          "MGH differences": mgh_differences(),
                          "bounded (ours, scipy)": bounded()}, indent=1))


if __name__ == "__main__":
    main()
