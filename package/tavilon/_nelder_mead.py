"""minimize(method="Nelder-Mead"): SciPy's options and record over the C++ simplex loop."""

from __future__ import annotations

import math
import operator
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final

import numpy as np

from . import _callbacks
from ._records import OptimizeResult, takes_intermediate_result

OPTIONS: Final[dict[str, Any]] = {
    "xatol": 1e-4, "fatol": 1e-4, "adaptive": False, "initial_simplex": None, "maxiter": None, "maxfev": None,
    "disp": False, "return_all": False,
}
_MESSAGES: Final = {
    0: "Optimization terminated successfully.",
    1: "Maximum number of function evaluations has been exceeded.",
    2: "Maximum number of iterations has been exceeded.",
    99: "`callback` raised `StopIteration`.",
}


def _limit(value: Any, name: str) -> float:
    if value is None or value == math.inf:
        return math.inf
    count = operator.index(value) if not isinstance(value, float) else int(value)
    if count < 0:
        raise ValueError(f"{name} must be non-negative; got {value!r}")
    return count


def nelder_mead(fun: Callable[..., Any], x0: Any, args: tuple[Any, ...], jac: Any, hess: Any, tol: float | None,
                callback: Callable[..., Any] | None, options: Mapping[str, Any] | None,
                bounds: Any = None) -> OptimizeResult:
    """The simplex method as SciPy's: the same trial points, calls and record (see minimize)."""
    if jac is not None and jac is not False:
        warnings.warn("Method Nelder-Mead does not use gradient information (jac).", RuntimeWarning, stacklevel=3)
    if hess is not None:
        warnings.warn("Method Nelder-Mead does not use Hessian information (hess).", RuntimeWarning, stacklevel=3)
    opts = dict(options or {})
    if tol is not None:
        opts.setdefault("xatol", tol)
        opts.setdefault("fatol", tol)
    unknown = sorted(set(opts) - set(OPTIONS))
    if unknown:
        warnings.warn(f"Unknown solver options: {', '.join(unknown)}", RuntimeWarning, stacklevel=3)
    opts = {**OPTIONS, **{k: v for k, v in opts.items() if k in OPTIONS}}
    if np.iscomplexobj(x0):
        raise TypeError("x0 must be a 1-D array of real numbers; it holds complex values")
    x = np.ascontiguousarray(np.atleast_1d(np.asarray(x0, dtype=np.float64)).reshape(-1))
    n = x.size
    simplex: list[float] = []
    if opts["initial_simplex"] is not None:
        sim = np.atleast_2d(np.asarray(opts["initial_simplex"], dtype=np.float64))
        if sim.ndim != 2 or sim.shape[0] != sim.shape[1] + 1:
            raise ValueError("`initial_simplex` should be an array of shape (N+1,N)")
        if sim.shape[1] != n:
            raise ValueError("Size of `initial_simplex` is not consistent with `x0`")
        simplex = list(sim.reshape(-1))
    maxiter, maxfev = _limit(opts["maxiter"], "maxiter"), _limit(opts["maxfev"], "maxfev")
    if opts["maxiter"] is None and opts["maxfev"] is None:
        maxiter = maxfev = 200 * n
    elif opts["maxiter"] is None:
        maxiter = 200 * n if maxfev == math.inf else math.inf
    elif opts["maxfev"] is None:
        maxfev = 200 * n if maxiter == math.inf else math.inf
    lower: list[float] = []
    upper: list[float] = []
    if bounds is not None:
        lb, ub = (bounds.lb, bounds.ub) if hasattr(bounds, "lb") else zip(*bounds)
        lo = np.broadcast_to(np.asarray([-np.inf if v is None else v for v in np.atleast_1d(lb)], float), (n,))
        hi = np.broadcast_to(np.asarray([np.inf if v is None else v for v in np.atleast_1d(ub)], float), (n,))
        if np.any(lo > hi):
            raise ValueError("Nelder Mead - one of the lower bounds is greater than an upper bound.")
        if np.any(lo > x) or np.any(x > hi):
            warnings.warn("Initial guess is not within the specified bounds", RuntimeWarning, stacklevel=3)
        lower, upper = list(lo), list(hi)

    native = _callbacks.native_function(fun, _callbacks.OBJECTIVE, "fun", args) if _callbacks.is_native(fun) else None
    if native is None and not callable(fun):
        raise TypeError(f"fun must be callable; got {type(fun).__name__}")
    allvecs: list[np.ndarray[Any, Any]] = []
    report = None
    if callback is not None or opts["return_all"]:
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable; got {type(callback).__name__}")
        with_result = takes_intermediate_result(callback)

        def report(xk: np.ndarray[Any, Any], fk: float) -> bool:
            allvecs.append(xk)
            if callback is None:
                return False
            try:
                callback(OptimizeResult(x=xk, fun=fk) if with_result else xk)
            except StopIteration:
                return True
            return False

    from . import _native

    def count(limit: float) -> int:
        return -1 if limit == math.inf else int(limit)

    raw = _native.nelder_mead(None if native else fun, native.address if native else 0,
                              native.user_data if native else 0, x, () if native else args,
                              float(opts["xatol"]), float(opts["fatol"]), bool(opts["adaptive"]),
                              count(maxiter), count(maxfev), simplex, lower, upper, report)
    status = raw["status"]
    result = OptimizeResult(fun=raw["fun"], nit=raw["nit"], nfev=raw["nfev"], status=status,
                            success=status == 0, message=_MESSAGES[status], x=raw["x"],
                            final_simplex=(raw["simplex"], raw["fsim"]))
    if opts["return_all"]:
        result["allvecs"] = [x.copy() if not simplex else np.asarray(simplex[:n])] + allvecs
    return result
