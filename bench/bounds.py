"""minimize's end game and its bounded method against SciPy: calls of f and time to solution.

Run from the repository root with the package importable:  python bench/bounds.py
- "end game": the Moré-Garbow-Hillstrom problems (tests/mgh.py) at gtol=1e-8 with exact
  gradients, tavilon "BFGS" beside SciPy "BFGS": problems where SciPy reaches the gradient test
  and we do not, and the median calls over the problems SciPy solves.
- "differences": the default forward-difference gradient on Rosenbrock from the usual start and
  from 28 uniform starts in [-2, 2] (n = 3 ... 12): the worst ratio of our calls to SciPy's,
  and runs SciPy ends with success that we do not.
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

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import tavilon  # noqa: E402
from mgh import PROBLEMS  # noqa: E402
from test_bounds import BOUNDED, TIGHT, _box  # noqa: E402


def end_game():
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


def bounded():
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


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        print(json.dumps({"end game (ours, scipy)": end_game(), "differences": differences(),
                          "bounded (ours, scipy)": bounded()}, indent=1))
