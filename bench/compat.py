"""RK23 and DOP853 of tavilon.solve_ivp beside SciPy's same methods: time with a Python fun,
calls of fun and the error at the end, on Lorenz and a two-body orbit; then with a Numba
cfunc beside CyRK's same methods (when CyRK and Numba are installed).

Run: PYTHONPATH=build/dev python bench/compat.py. Ratios are SciPy's time / tavilon's (best
of a few rounds each, alternated), so above 1 means tavilon is faster.
"""
from __future__ import annotations

import math
import time

import numpy as np
from scipy.integrate import solve_ivp as scipy_solve_ivp

import tavilon


def lorenz(t, y):
    x0, x1, x2 = y[0], y[1], y[2]
    return [10.0 * (x1 - x0), x0 * (28.0 - x2) - x1, x0 * x1 - (8.0 / 3.0) * x2]


def orbit(t, y):
    r3 = (y[0] * y[0] + y[1] * y[1]) ** 1.5
    return [y[2], y[3], -y[0] / r3, -y[1] / r3]


E = 0.5
CASES = [
    ("lorenz", lorenz, (0.0, 20.0), [1.0, 1.0, 1.0]),
    ("orbit e=0.5", orbit, (0.0, 20.0), [1.0 - E, 0.0, 0.0, math.sqrt((1.0 + E) / (1.0 - E))]),
]
TOLERANCES = {"RK23": (1e-3, 1e-6), "DOP853": (1e-6, 1e-10)}


def best(run, rounds=3):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        r = run()
        times.append(time.perf_counter() - t)
    return min(times), r


def main() -> None:
    print(f"{'case':<14}{'method':<8}{'rtol':>8}{'tavilon ms':>12}{'SciPy ms':>10}{'ratio':>7}"
          f"{'nfev':>8}{'SciPy':>8}{'end err':>10}{'SciPy':>10}")
    for name, f, span, y0 in CASES:
        for method, tols in TOLERANCES.items():
            for rtol in tols:
                kw = dict(method=method, rtol=rtol, atol=rtol * 1e-3)
                ref = scipy_solve_ivp(f, span, y0, method="DOP853", rtol=1e-13, atol=1e-15).y[:, -1]
                ours_t, ours = best(lambda: tavilon.solve_ivp(f, span, y0, **kw))
                theirs_t, theirs = best(lambda: scipy_solve_ivp(f, span, y0, **kw))
                e_ours = np.abs(ours.y[:, -1] - ref).max()
                e_theirs = np.abs(theirs.y[:, -1] - ref).max()
                print(f"{name:<14}{method:<8}{rtol:>8.0e}{ours_t * 1e3:>12.2f}{theirs_t * 1e3:>10.2f}"
                      f"{theirs_t / ours_t:>7.1f}{ours.nfev:>8}{theirs.nfev:>8}{e_ours:>10.1e}{e_theirs:>10.1e}")


def compiled() -> None:
    from ode import LORENZ, compiled_peers

    peers, note = compiled_peers()
    if peers is None:
        print(f"compiled cases {note}")
        return
    tav_f, cyrk_addr = peers["lorenz"]
    span, y0 = LORENZ["t_span"], np.array(LORENZ["y0"])
    print(f"{'lorenz, Numba cfunc':<22}{'method':<8}{'rtol':>8}{'tavilon us':>12}{'CyRK us':>10}{'ratio':>7}")
    for method, tols in TOLERANCES.items():
        for rtol in tols:
            kw = dict(rtol=rtol, atol=rtol * 1e-3)
            peers["nbsolve2_ivp"](cyrk_addr, span, y0, method=method, **kw)  # compile first
            ours_t, _ = best(lambda: tavilon.solve_ivp(tav_f, span, y0, method=method, **kw), 20)
            theirs_t, _ = best(lambda: peers["nbsolve2_ivp"](cyrk_addr, span, y0, method=method, **kw), 20)
            print(f"{'':<22}{method:<8}{rtol:>8.0e}{ours_t * 1e6:>12.0f}{theirs_t * 1e6:>10.0f}"
                  f"{theirs_t / ours_t:>7.1f}")


if __name__ == "__main__":
    main()
    compiled()
