"""`minimize_scalar`: SciPy's signature over Tavilon's scalar minimisers (Brent, golden
section, bounded Brent), whose loops run in C++ (`tavilon._native`)."""

from __future__ import annotations

import math
import operator
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final

import numpy as np

from . import _callbacks
from ._records import OptimizeResult

__all__ = ["minimize_scalar"]

_OPTIONS: Final = {
    "brent": {"xtol": 1.48e-8, "maxiter": 500, "disp": 0},
    "golden": {"xtol": math.sqrt(np.finfo(float).eps), "maxiter": 5000, "disp": 0},
    "bounded": {"xatol": 1e-5, "maxiter": 500, "disp": 0},
}
_NO_BRACKET: Final = "The algorithm terminated without finding a valid bracket. Consider trying different initial points."


def minimize_scalar(
    fun: Callable[..., Any],
    bracket: Any = None,
    bounds: Any = None,
    args: Any = (),
    method: str | None = None,
    tol: float | None = None,
    options: Mapping[str, Any] | None = None,
) -> OptimizeResult:
    """Minimise a function of one variable, as `scipy.optimize.minimize_scalar`.

    Methods: "brent" (default without bounds: parabolic steps safeguarded by golden
    sections, inside a bracket), "golden" (golden-section search), "bounded" (default with
    bounds=(lo, hi): Brent's bounded method). bracket is (xa, xb) to start a downhill
    search for a bracket, (xa, xb, xc) with f(xb) below both ends, or None for (0, 1).
    Each takes SciPy's steps, so x, fun, nit and nfev are SciPy's. fun(x, *args) is a
    Python callable or a compiled ``double f(double x, void *user_data)``
    (args=(user_data,)). Options: xtol and maxiter (brent, golden), xatol and maxiter
    (bounded); tol sets xtol (xatol for bounded, with SciPy's warning).
    """
    if not isinstance(args, tuple):
        args = (args,)
    if callable(method):
        raise ValueError("a custom method is not supported; pass 'brent', 'golden' or 'bounded'")
    meth = ("brent" if bounds is None else "bounded") if method is None else str(method).lower()
    if meth not in _OPTIONS:
        raise ValueError(f"Unknown solver {method}")
    opts = dict(options or {})
    if bounds is not None and meth in ("brent", "golden"):
        raise ValueError(f"Use of `bounds` is incompatible with 'method={method}'.")
    if tol is not None:
        if meth == "bounded" and "xatol" not in opts:
            warnings.warn("Method 'bounded' does not support relative tolerance in x; defaulting to absolute "
                          "tolerance.", RuntimeWarning, stacklevel=2)
            opts["xatol"] = tol
        elif meth != "bounded":
            opts.setdefault("xtol", tol)
    unknown = sorted(set(opts) - set(_OPTIONS[meth]))
    if unknown:
        warnings.warn(f"Unknown solver options: {', '.join(unknown)}", RuntimeWarning, stacklevel=2)
    opts = {**_OPTIONS[meth], **{k: v for k, v in opts.items() if k in _OPTIONS[meth]}}
    maxiter = operator.index(opts["maxiter"])

    native = _callbacks.native_function(fun, _callbacks.SCALAR, "fun", args) if _callbacks.is_native(fun) else None
    if native is None and not callable(fun):
        raise TypeError(f"fun must be callable; got {type(fun).__name__}")
    points: list[float] = []
    lower = upper = 0.0
    if meth == "bounded":
        if bounds is None:
            raise ValueError("The `bounds` parameter is mandatory for method `bounded`.")
        if len(bounds) != 2:
            raise ValueError("bounds must have two elements.")
        lo, hi = bounds
        if not all(np.ndim(v) == 0 and np.isfinite(v) for v in (lo, hi)):
            raise ValueError("Optimization bounds must be finite scalars.")
        lower, upper = float(lo), float(hi)
        tolerance = float(opts["xatol"])
    else:
        tolerance = float(opts["xtol"])
        if meth == "brent" and tolerance < 0:
            raise ValueError(f"tolerance should be >= 0, got {tolerance!r}")
        if bracket is not None:
            if len(bracket) not in (2, 3):
                raise ValueError("Bracketing interval must be length 2 or 3 sequence.")
            points = [float(v) for v in bracket]

    from . import _native

    raw = _native.minimize_scalar(meth, None if native else fun, native.address if native else 0,
                                  native.user_data if native else 0, () if native else args, points,
                                  lower, upper, tolerance, maxiter)
    if not raw["valid"]:
        xa, xb, xc, fa, fb, fc = raw["points"]
        xs, fs = [xa, xb, xc], [fa, fb, fc]
        if np.any(np.isnan([xs, fs])):
            x, f = np.nan, np.nan
        else:
            i = int(np.argmin(fs))
            x, f = xs[i], fs[i]
        return OptimizeResult(fun=np.float64(f), nfev=raw["nfev"], x=np.float64(x), nit=0, success=False,
                              message=_NO_BRACKET)
    x, f, nit, nfev = np.float64(raw["x"]), np.float64(raw["fun"]), raw["nit"], raw["nfev"]
    if meth == "bounded":
        status = raw["status"]
        message = {0: "Solution found.", 1: "Maximum number of function calls reached.",
                   2: "NaN result encountered."}.get(status, "")
        return OptimizeResult(fun=f, status=status, success=status == 0, message=message, x=x, nfev=nfev, nit=nit)
    nan = bool(np.isnan(x) or np.isnan(f))
    success = nit < maxiter and not nan
    if success:
        message = ("\nOptimization terminated successfully;\nThe returned value satisfies the termination "
                   f"criteria\n(using xtol = {opts['xtol']} )")
    else:
        message = "NaN result encountered." if nan else "\nMaximum number of iterations exceeded"
    if meth == "brent":
        return OptimizeResult(fun=f, x=x, nit=nit, nfev=nfev, success=success, message=message)
    return OptimizeResult(fun=f, nfev=nfev, x=x, nit=nit, success=success, message=message)
