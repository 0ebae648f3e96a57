"""The work of tavilon's Radau and BDF beside SciPy's same methods on the stiff problems of the
Bari test set (ROBER, HIRES, OREGO, VDPOL, E5, POLLU; analytic Jacobians), at rtol 1e-4 and
1e-7 with each problem's atol, and the scaled van der Pol counts against those published for
the reference Radau IIA code.

Work is every call of f plus n per Jacobian (SciPy's nfev is true here, since jac is given).
The error is the largest at the end in units of atol + rtol |y_ref|. SciPy's Radau counts its
real and complex factorisations apart in nlu, tavilon's counts the pair once. Counts, not
times: the table is the same on every run.

    python bench/stiff_work.py [--methods Radau BDF] [--rtols 1e-4 1e-7]
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp as scipy_solve_ivp

import tavilon

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from stiff_problems import PROBLEMS, vdpol, vdpol_jac  # noqa: E402

# E5's value at t = 1000 by SciPy's Radau at rtol 1e-13, atol 1e-30 (as in the tests).
E5_REFERENCE = (0.0016180769999072943, 1.382237030498141e-10, 8.251573500683415e-12,
                1.299721295491469e-10)


def counts(solve, p, method, rtol):
    kw = dict(method=method, rtol=rtol, atol=rtol * p.atol_scale, jac=p.jac)
    r = solve(p.fun, (0.0, p.t_end), p.y0, **kw)
    ref = np.array(p.reference if p.reference is not None else E5_REFERENCE)
    err = float(np.max(np.abs(r.y[:, -1] - ref) / (kw["atol"] + rtol * np.abs(ref))))
    return r.nfev, r.njev, r.nlu, r.nfev + len(p.y0) * r.njev, err


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--methods", nargs="+", default=["Radau", "BDF"])
    ap.add_argument("--rtols", nargs="+", type=float, default=[1e-4, 1e-7])
    a = ap.parse_args(argv)
    print("| method | problem | rtol | tavilon nfev / njev / nlu | work | error "
          "| SciPy nfev / njev / nlu | work | error | work ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for method in a.methods:
        for p in PROBLEMS:
            for rtol in a.rtols:
                ours = counts(tavilon.solve_ivp, p, method, rtol)
                theirs = counts(scipy_solve_ivp, p, method, rtol)
                print(f"| {method} | {p.name} | {rtol:g} | {ours[0]} / {ours[1]} / {ours[2]} "
                      f"| {ours[3]} | {ours[4]:.2g} | {theirs[0]} / {theirs[1]} / {theirs[2]} "
                      f"| {theirs[3]} | {theirs[4]:.2g} | {theirs[3] / ours[3]:.2f} |")
    if "Radau" in a.methods:
        r = tavilon.solve_ivp(vdpol, (0.0, 2.0), [2.0, -0.66], method="Radau", rtol=1e-4,
                              atol=1e-4, first_step=1e-6, jac=vdpol_jac)
        print(f"\nScaled van der Pol (eps = 1e-6, rtol = atol = 1e-4, h0 = 1e-6), Radau: "
              f"{r.nfev} calls of f, {r.njev} Jacobians, {r.nlu} LU "
              f"(published for the reference code: 2248, 162, 253)")


if __name__ == "__main__":
    main()
