"""`root_scalar` (and `root`): SciPy's signatures over Tavilon's root finders, whose loops
run in C++ (`tavilon._native`). This module normalises arguments and builds the records."""

from __future__ import annotations

import operator
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final

import numpy as np

from . import _callbacks
from ._records import RootResults

__all__ = ["root_scalar"]

_BRACKETING: Final = ("bisect", "ridder", "brentq", "brenth", "toms748")
_OPEN: Final = ("newton", "secant", "halley")
# SciPy's defaults: bracketing methods, then Newton's family (whose xtol is SciPy's tol).
_XTOL: Final = 2e-12
_RTOL: Final = 4 * np.finfo(float).eps
_NEWTON_TOL: Final = 1.48e-8
_FLAGS: Final = {0: "converged", 1: "convergence error", 3: "convergence error", 4: "convergence error"}


class _MemoizeDer:
    """f returning (f, f') or (f, f', f''): one call per new x, the derivatives read from it."""

    def __init__(self, fun: Callable[..., Any]) -> None:
        self.fun, self.x, self.vals, self.n_calls = fun, None, None, 0

    def __call__(self, x: float, *args: Any) -> Any:
        if self.vals is None or x != self.x:
            fg = self.fun(x, *args)
            self.x, self.n_calls = x, self.n_calls + 1
            self.vals = fg[:]
        return self.vals[0]

    def fprime(self, x: float, *args: Any) -> Any:
        if self.vals is None or x != self.x:
            self(x, *args)
        return self.vals[1]

    def fprime2(self, x: float, *args: Any) -> Any:
        if self.vals is None or x != self.x:
            self(x, *args)
        return self.vals[2]


def _native_or_python(fn: Any, role: str, args: tuple[Any, ...]) -> tuple[Any, int, int, Any]:
    """(Python callable or None, address, user_data, keepalive) for one of f, fprime, fprime2."""
    if fn is None:
        return None, 0, 0, None
    native = _callbacks.native_function(fn, _callbacks.SCALAR, role, args) if _callbacks.is_native(fn) else None
    if native is not None:
        return None, native.address, native.user_data, native
    if not callable(fn):
        raise TypeError(f"`{role}` must be callable; got {type(fn).__name__}")
    return fn, 0, 0, None


def root_scalar(
    f: Callable[..., Any],
    args: Any = (),
    method: str | None = None,
    bracket: Any = None,
    fprime: Callable[..., Any] | bool | None = None,
    fprime2: Callable[..., Any] | bool | None = None,
    x0: float | None = None,
    x1: float | None = None,
    xtol: float | None = None,
    rtol: float | None = None,
    maxiter: int | None = None,
    options: Mapping[str, Any] | None = None,
) -> RootResults:
    """Find a root of a scalar function, as `scipy.optimize.root_scalar`.

    Methods: "brentq" (default with a bracket), "brenth", "bisect", "ridder", "toms748"
    (need bracket=[a, b] with f(a), f(b) of opposite signs), "newton" (default with x0; f'
    by forward differences when fprime is not given), "halley" (fprime and fprime2),
    "secant" (x0, and x1 or a point near x0). fprime=True (or fprime2=True) means f returns
    (f, f') (or (f, f', f'')). f, fprime and fprime2 are Python callables f(x, *args) or
    compiled functions ``double f(double x, void *user_data)`` (args=(user_data,)).

    Each method takes SciPy's steps, so the root, iterations and function_calls are
    SciPy's; newton without fprime makes two calls of f per iteration where SciPy makes
    three (and reports two). Defaults: xtol 2e-12, rtol 4 eps, maxiter 100 (bracketing);
    xtol 1.48e-8, rtol 0, maxiter 50 (newton, halley, secant). options: "k" for toms748.
    """
    if not isinstance(args, tuple):
        args = (args,)
    opts = dict(options or {})
    is_memoized = False
    if fprime2 is not None and not callable(fprime2) and not _callbacks.is_native(fprime2):
        if bool(fprime2):
            f = _MemoizeDer(f)
            is_memoized = True
            fprime2, fprime = f.fprime2, f.fprime
        else:
            fprime2 = None
    if fprime is not None and not callable(fprime) and not _callbacks.is_native(fprime):
        if bool(fprime):
            f = f if is_memoized else _MemoizeDer(f)
            is_memoized = True
            fprime = f.fprime
        else:
            fprime = None
    given = {"xtol": xtol, "rtol": rtol, "maxiter": maxiter}
    for key in ("xtol", "rtol", "maxiter", "k"):
        if key in opts:
            given[key] = opts.pop(key)
    if "tol" in opts:
        given["xtol"] = opts.pop("tol")
    if opts:
        raise TypeError(f"unexpected option{'s' if len(opts) > 1 else ''} {', '.join(map(repr, sorted(opts)))}")

    if not method:
        if bracket is not None:
            method = "brentq"
        elif x0 is not None:
            if fprime:
                method = "halley" if fprime2 else "newton"
            elif x1 is not None:
                method = "secant"
            else:
                method = "newton"
    if not method:
        raise ValueError("Unable to select a solver as neither bracket nor starting point provided.")
    if not isinstance(method, str):
        raise TypeError(f"method must be a str; got {type(method).__name__}")
    meth = method.lower()
    if meth not in _BRACKETING + _OPEN:
        raise ValueError(f"Unknown solver {meth}")

    a = b = 0.0
    start = second = 0.0
    if meth in _BRACKETING:
        if not isinstance(bracket, (list, tuple, np.ndarray)):
            raise ValueError(f"Bracket needed for {method}")
        a, b = (float(v) for v in bracket[:2])
        defaults = (_XTOL, _RTOL, 100)
    else:
        if x0 is None:
            raise ValueError(f"x0 must not be None for {method}")
        start = float(np.asarray(x0)[()] * 1.0)
        defaults = (_NEWTON_TOL, 0.0, 50)
        if meth == "secant":
            fprime = fprime2 = None
            second = 0.0 if x1 is None else float(x1)
        elif meth == "newton":
            fprime2 = None
        elif meth == "halley":
            if not fprime:
                raise ValueError(f"fprime must be specified for {method}")
            if not fprime2:
                raise ValueError(f"fprime2 must be specified for {method}")
    tol = defaults[0] if given["xtol"] is None else float(given["xtol"])
    rel = defaults[1] if given["rtol"] is None else float(given["rtol"])
    limit = defaults[2] if given["maxiter"] is None else operator.index(given["maxiter"])
    if meth in _BRACKETING:
        if tol <= 0:
            raise ValueError(f"xtol too small ({tol:g} <= 0)")
        least = _RTOL / 4 if meth == "toms748" else _RTOL
        if rel < least:
            raise ValueError(f"rtol too small ({rel:g} < {least:g})")
        if meth == "toms748" and limit < 1:
            raise ValueError("maxiter must be greater than 0")
    else:
        if tol <= 0:
            raise ValueError(f"tol too small ({tol:g} <= 0)")
        if limit < 1:
            raise ValueError("maxiter must be greater than 0")
    k = operator.index(given.get("k", 1))
    if meth == "toms748" and k > 100:
        warnings.warn("toms748: Overriding k: ->100", RuntimeWarning, stacklevel=2)
        k = 100

    slots = [_native_or_python(fn, role, args) for fn, role in ((f, "f"), (fprime, "fprime"), (fprime2, "fprime2"))]
    natives = [s[3] for s in slots if s[3] is not None]
    if natives and any(s[0] is not None for s in slots):
        if args:
            raise ValueError("args go to compiled functions as user_data; a Python function beside a compiled one cannot share them")
    call_args = () if natives else args
    from . import _native

    raw = _native.root_scalar(meth, slots[0][0], slots[0][1], slots[0][2], slots[1][0], slots[1][1], slots[1][2],
                              slots[2][0], slots[2][1], slots[2][2], call_args, a, b, start, second,
                              x1 is not None, tol, rel, limit, k)
    del natives
    flag = raw["flag"]
    iterations: Any = raw["iterations"]
    if flag == 2:
        message = f"The function value at x={raw['root']} is NaN; solver cannot continue."
        iterations = np.nan
    else:
        message = _FLAGS[flag]
    if flag == 3:
        warnings.warn("Derivative was zero.", RuntimeWarning, stacklevel=2)
    elif flag == 4:
        warnings.warn(f"Tolerance of {raw['gap']} reached.", RuntimeWarning, stacklevel=2)
    calls = f.n_calls if is_memoized else raw["function_calls"]
    return RootResults(root=raw["root"], iterations=iterations, function_calls=calls,
                       converged=flag == 0, flag=message, method=method)
