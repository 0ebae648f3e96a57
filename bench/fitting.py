"""tavilon.least_squares and curve_fit against SciPy, side by side (run on its own:
``python bench/fitting.py``, with the package importable).

- curve_fit of y = a exp(-b x) + c to 1000 points with a Python (NumPy) model, both
  libraries from the same start with their default method (Levenberg-Marquardt, difference
  Jacobian).
- A batch of 10,000 small fits (the same model, 20 points each, its own data per fit) with a
  compiled residual and Jacobian (Numba cfuncs, the data passed as user_data): a loop of
  tavilon.least_squares calls against a loop of scipy.optimize.least_squares calls with the
  equivalent NumPy functions (SciPy timed on a slice of the batch and scaled).
- The NIST StRD table (tests/nist_strd.py, all 27 data sets): for "trf" and "lm", exact and
  "2-point" Jacobians, both starts: runs with every parameter to 4+ correct digits, the mean
  of each run's smallest number of correct digits and the mean over every parameter of every
  run (log relative error, capped at 11), and the runs left unsolved.
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path

import numpy as np
import scipy.optimize as so

import tavilon
from timing import Timed, best_time

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import nist_strd  # noqa: E402


def bench_curve_fit():
    rng = np.random.default_rng(1)
    x = np.linspace(0.0, 5.0, 1000)
    y = 3.0 * np.exp(-0.7 * x) + 0.4 + 0.05 * rng.standard_normal(x.size)

    def model(x, a, b, c):
        return a * np.exp(-b * x) + c

    ours = best_time(lambda: tavilon.curve_fit(model, x, y, p0=[1.0, 1.0, 0.0]), number=20)
    peer = best_time(lambda: so.curve_fit(model, x, y, p0=[1.0, 1.0, 0.0]), number=20)
    # The floor of either: the calls of the model each makes, at the best time of one call.
    calls = {}
    for name, fit in (("tavilon", tavilon.curve_fit), ("scipy", so.curve_fit)):
        counted = Timed(model)
        fit(counted, x, y, p0=[1.0, 1.0, 0.0])
        calls[name] = counted.count
    one = best_time(lambda: model(x, 1.0, 1.0, 0.0), number=200)
    return {"tavilon_s": ours, "scipy_s": peer, "speedup": peer / ours, "model_calls": calls,
            "model_call_s": one}


def compiled_exponential():
    import numba
    from numba import carray, types

    sig = types.void(types.CPointer(types.double), types.CPointer(types.double), types.int64, types.int64,
                     types.voidptr)

    # user_data holds x (m values) then y (m values).
    @numba.cfunc(sig)
    def residuals(p, f, m, n, data):
        xy = carray(data, (2 * m,), dtype=np.float64)
        for i in range(m):
            f[i] = p[0] * np.exp(-p[1] * xy[i]) + p[2] - xy[m + i]

    @numba.cfunc(sig)
    def jacobian(p, J, m, n, data):
        xy = carray(data, (2 * m,), dtype=np.float64)
        for i in range(m):
            e = np.exp(-p[1] * xy[i])
            J[3 * i] = e
            J[3 * i + 1] = -p[0] * xy[i] * e
            J[3 * i + 2] = 1.0

    return residuals, jacobian


def bench_batch(count=10_000, scipy_count=300, m=20):
    try:
        import numba  # noqa: F401
    except ImportError:
        return None
    residuals, jacobian = compiled_exponential()
    rng = np.random.default_rng(2)
    x = np.linspace(0.0, 4.0, m)
    params = np.column_stack([rng.uniform(1, 3, count), rng.uniform(0.3, 1.5, count), rng.uniform(-1, 1, count)])
    data = [np.concatenate([x, p[0] * np.exp(-p[1] * x) + p[2] + 0.01 * rng.standard_normal(m)]) for p in params]
    x0 = np.array([1.0, 1.0, 0.0])

    def ours():
        out = np.empty((count, 3))
        for i in range(count):
            out[i] = tavilon.least_squares(residuals, x0, jac=jacobian, args=(data[i],), n_residuals=m).x
        return out

    def peer():
        out = np.empty((scipy_count, 3))
        for i in range(scipy_count):
            d = data[i]
            xs, ys = d[:m], d[m:]

            def f(p):
                return p[0] * np.exp(-p[1] * xs) + p[2] - ys

            def j(p):
                e = np.exp(-p[1] * xs)
                return np.column_stack([e, -p[0] * xs * e, np.ones(m)])

            out[i] = so.least_squares(f, x0, jac=j).x
        return out

    got = ours()
    ref = peer()
    assert np.allclose(got[:scipy_count], ref, rtol=1e-6, atol=1e-8)
    t_ours = best_time(ours, reps=3)
    t_peer = best_time(peer, reps=3) * count / scipy_count
    return {"fits": count, "tavilon_s": t_ours, "scipy_s_scaled": t_peer, "speedup": t_peer / t_ours}


def nist_table():
    problems = nist_strd.problems()
    tight = {"ftol": 1e-15, "xtol": 1e-15, "gtol": 1e-15, "max_nfev": 10000, "x_scale": "jac"}
    rows = {}
    for method in ("trf", "lm"):
        for exact in (True, False):
            for name, lib in (("tavilon", tavilon), ("scipy", so)):
                smallest, every, unsolved = [], [], []
                for p in problems:
                    for k, s in enumerate(p.starts):
                        jac = p.jacobian if exact else "2-point"
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore")
                            try:
                                r = lib.least_squares(p.residuals, np.array(s), jac=jac, method=method, **tight)
                                d = nist_strd.correct_digits(r.x, p.certified)
                            except Exception:
                                d = np.zeros(len(s))
                        smallest.append(d.min())
                        every.extend(d)
                        if d.min() < 4:
                            unsolved.append(f"{p.name}-{k + 1} ({d.min():.1f})")
                smallest = np.array(smallest)
                rows[(method, "exact" if exact else "2-point", name)] = (
                    int(np.sum(smallest >= 4)), smallest.size, float(smallest.mean()), float(np.mean(every)),
                    unsolved)
    return rows


def main():
    print("curve_fit, 1000 points, Python model:", bench_curve_fit())
    print("batch of small fits, compiled residual and Jacobian:", bench_batch())
    print(f"NIST StRD ({len(nist_strd.problems())} data sets, 2 starts each; solved = every parameter to 4+ digits)")
    for (method, jac, lib), (solved, runs, mean, mean_all, unsolved) in nist_table().items():
        print(f"  {method:3s} {jac:7s} {lib:8s} solved {solved}/{runs}  mean digits {mean:.2f} "
              f"(every parameter {mean_all:.2f})  unsolved: {', '.join(unsolved) or '-'}")


if __name__ == "__main__":
    main()
