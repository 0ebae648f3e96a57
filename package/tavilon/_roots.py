"""`root_scalar` (and `root`): SciPy's signatures over Tavilon's root finders, whose loops
run in C++ (`tavilon._native`). This module normalises arguments and builds the records."""

from __future__ import annotations

import operator
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final

import numpy as np

from . import _callbacks
from ._records import OptimizeResult, RootResults

__all__ = ["root", "root_scalar"]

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
        self.fun = fun
        self.x: Any = None
        self.vals: Any = None
        self.n_calls = 0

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
    memo: _MemoizeDer | None = None
    if fprime2 is not None and not callable(fprime2) and not _callbacks.is_native(fprime2):
        if bool(fprime2):
            memo = _MemoizeDer(f)
            f, fprime2, fprime = memo, memo.fprime2, memo.fprime
        else:
            fprime2 = None
    if fprime is not None and not callable(fprime) and not _callbacks.is_native(fprime):
        if bool(fprime):
            memo = memo if memo is not None else _MemoizeDer(f)
            f, fprime = memo, memo.fprime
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
        defaults: tuple[float, float, int] = (_XTOL, float(_RTOL), 100)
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
    limit = defaults[2] if given["maxiter"] is None else operator.index(given["maxiter"])  # type: ignore[arg-type]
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
    k = operator.index(given.get("k", 1))  # type: ignore[arg-type]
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
    calls = memo.n_calls if memo is not None else raw["function_calls"]
    return RootResults(root=raw["root"], iterations=iterations, function_calls=calls,
                       converged=flag == 0, flag=message, method=method)


_HYBR_OPTIONS: Final = {"col_deriv": False, "xtol": 1.49012e-08, "maxfev": 0, "band": None, "eps": None,
                        "factor": 100, "diag": None}
_LM_OPTIONS: Final = {"col_deriv": False, "xtol": 1.49012e-08, "ftol": 1.49012e-08, "gtol": 0.0, "maxiter": 0,
                      "eps": 0.0, "factor": 100, "diag": None}


def _hybr_message(status: int, maxfev: int, xtol: float) -> str:
    return {
        0: "Improper input parameters were entered.",
        1: "The solution converged.",
        2: f"The number of calls to function has reached maxfev = {maxfev}.",
        3: f"xtol={xtol:f} is too small, no further improvement in the approximate\n solution is possible.",
        4: "The iteration is not making good progress, as measured by the \n improvement from the last "
           "five Jacobian evaluations.",
        5: "The iteration is not making good progress, as measured by the \n improvement from the last "
           "ten iterations.",
    }.get(status, "An error occurred.")


def _lm_message(status: int, maxfev: int, ftol: float, xtol: float, gtol: float) -> str:
    both = (f"Both actual and predicted relative reductions in the sum of squares\n  are at most {ftol:f}",
            f"The relative error between two consecutive iterates is at most {xtol:f}")
    return {
        0: "Improper input parameters.",
        1: both[0],
        2: both[1],
        3: f"{both[0]} and the relative error between two consecutive iterates is at \n  most {xtol:f}",
        4: f"The cosine of the angle between func(x) and any column of the\n  Jacobian is at most {gtol:f} in "
           "absolute value",
        5: f"Number of calls to function has reached maxfev = {maxfev}.",
        6: f"ftol={ftol:f} is too small, no further reduction in the sum of squares\n  is possible.",
        7: f"xtol={xtol:f} is too small, no further improvement in the approximate\n solution is possible.",
        8: f"gtol={gtol:f} is too small, func(x) is orthogonal to the columns of\n  the Jacobian to machine "
           "precision.",
    }.get(status, "Unknown error.")


class _MemoizeJac:
    """fun returning (F, J): one call per new x, J read from it."""

    def __init__(self, fun: Callable[..., Any]) -> None:
        self.fun = fun
        self.x: Any = None
        self.value: Any = None

    def _compute(self, x: Any, *args: Any) -> None:
        if self.value is None or self.x is None or not np.array_equal(x, self.x):
            self.x = np.array(x, copy=True)
            self.value = self.fun(x, *args)

    def __call__(self, x: Any, *args: Any) -> Any:
        self._compute(x, *args)
        return self.value[0]

    def derivative(self, x: Any, *args: Any) -> Any:
        self._compute(x, *args)
        return self.value[1]


def root(
    fun: Callable[..., Any],
    x0: Any,
    args: Any = (),
    method: str = "hybr",
    jac: Callable[..., Any] | bool | None = None,
    tol: float | None = None,
    callback: Callable[..., Any] | None = None,
    options: Mapping[str, Any] | None = None,
) -> OptimizeResult:
    """Solve F(x) = 0 for n equations in n unknowns, as `scipy.optimize.root`.

    Methods: "hybr" (Powell's hybrid method: dogleg steps, Broyden updates of the
    Jacobian's QR factors) and "lm" (Levenberg-Marquardt on the residuals), each taking the
    steps SciPy's MINPACK does, so x, nfev and status are SciPy's. fun(x, *args) returns n
    numbers; jac(x, *args) the (n, n) Jacobian dF_i/dx_j (True: fun returns (F, J); None:
    forward differences, n calls of fun per Jacobian). Both may be compiled:
    ``void f(const double *x, double *out, int64 n, void *user_data)`` (the Jacobian
    row-major), args=(user_data,). tol sets xtol. Options as SciPy's: xtol, maxfev, eps,
    factor, diag (hybr); xtol, ftol, gtol, maxiter, eps, factor, diag (lm).
    """
    if not isinstance(args, tuple):
        args = (args,)
    if not isinstance(method, str):
        raise TypeError(f"method must be a str; got {type(method).__name__}")
    meth = method.lower()
    if meth not in ("hybr", "lm"):
        raise ValueError(f"Unknown solver {method}")
    if callback is not None:
        warnings.warn(f"Method {method} does not accept callback.", RuntimeWarning, stacklevel=2)
    defaults = _HYBR_OPTIONS if meth == "hybr" else _LM_OPTIONS
    opts = dict(options or {})
    if tol is not None:
        opts.setdefault("xtol", tol)
    unknown = sorted(set(opts) - set(defaults))
    if unknown:
        warnings.warn(f"Unknown solver options: {', '.join(unknown)}", RuntimeWarning, stacklevel=2)
    opts = {**defaults, **{k: v for k, v in opts.items() if k in defaults}}
    if opts.get("band") is not None:
        raise ValueError("option band is not supported; the Jacobian is dense")

    if np.iscomplexobj(x0):
        raise TypeError("x0 must hold real numbers")
    x = np.ascontiguousarray(np.atleast_1d(np.asarray(x0, dtype=np.float64))).reshape(-1)
    n = x.size
    if jac is True or (jac is not None and not callable(jac) and not _callbacks.is_native(jac) and bool(jac)):
        fun = _MemoizeJac(fun)
        jac = fun.derivative
    elif jac is not None and not callable(jac) and not _callbacks.is_native(jac):
        jac = None
    if opts["col_deriv"] and jac is not None and callable(jac) and not _callbacks.is_native(jac):
        jac_rows = jac
        jac = lambda x, *a: np.transpose(jac_rows(x, *a))  # noqa: E731
    fun_py, fun_addr, fun_data, fun_keep = _native_or_vector(fun, "fun", args)
    jac_py, jac_addr, jac_data, jac_keep = _native_or_vector(jac, "jac", args)
    if (fun_keep is not None or jac_keep is not None) and args and (fun_py is not None or jac_py is not None):
        raise ValueError("args go to compiled functions as user_data; a Python function beside a compiled one cannot share them")
    call_args = () if (fun_keep is not None or jac_keep is not None) else args

    diag = [] if opts["diag"] is None else [float(v) for v in np.asarray(opts["diag"], dtype=float).reshape(-1)]
    eps = opts["eps"]
    maxfev = opts["maxfev"] if meth == "hybr" else opts["maxiter"]
    maxfev = 0 if maxfev is None else operator.index(maxfev)
    if maxfev < 0:
        raise ValueError("maxfev must be non-negative")
    from . import _native

    raw = _native.root(meth, fun_py, fun_addr, fun_data, jac_py, jac_addr, jac_data, x, call_args,
                       float(opts["xtol"]), float(opts.get("ftol", 0.0)), float(opts.get("gtol", 0.0)), maxfev,
                       0.0 if eps is None else float(eps), float(opts["factor"]), diag)
    del fun_keep, jac_keep
    status = raw["status"]
    used_maxfev = maxfev if maxfev else (100 if jac is not None else 200) * (n + 1)
    if meth == "hybr":
        result = OptimizeResult(x=raw["x"], success=status == 1, status=status, method="hybr", nfev=raw["nfev"])
        if jac is not None:
            result["njev"] = raw["njev"]
        # SciPy hands back MINPACK's column-major Q read by rows, that is Q^T.
        result.update(fjac=np.ascontiguousarray(raw["fjac"].T), r=raw["r"], qtf=raw["qtf"], fun=raw["fun"],
                      message=_hybr_message(status, used_maxfev, float(opts["xtol"])))
    else:
        success = status in (1, 2, 3, 4)
        fjac = np.ascontiguousarray(raw["fjac"].T)  # MINPACK's column-major array read by rows, as SciPy
        result = OptimizeResult(
            x=raw["x"], message=_lm_message(status, used_maxfev, float(opts["ftol"]), float(opts["xtol"]),
                                            float(opts["gtol"])),
            status=status, success=success, cov_x=_covariance(fjac, raw["ipvt"]) if success else None,
            fun=raw["fun"], method="lm", nfev=raw["nfev"])
        if jac is not None:
            result["njev"] = raw["njev"]
        result.update(fjac=fjac, ipvt=raw["ipvt"], qtf=raw["qtf"])
    return result


def _native_or_vector(fn: Any, role: str, args: tuple[Any, ...]) -> tuple[Any, int, int, Any]:
    if fn is None:
        return None, 0, 0, None
    native = _callbacks.native_function(fn, _callbacks.GRADIENT, role, args) if _callbacks.is_native(fn) else None
    if native is not None:
        return None, native.address, native.user_data, native
    if not callable(fn):
        raise TypeError(f"`{role}` must be callable; got {type(fn).__name__}")
    return fn, 0, 0, None


def _covariance(fjac: np.ndarray[Any, Any], ipvt: np.ndarray[Any, Any]) -> np.ndarray[Any, Any] | None:
    """(J^T J)^-1 from the pivoted R of the last factorisation (None when R is singular), as
    SciPy's leastsq computes cov_x."""
    n = ipvt.size
    r = np.triu(np.transpose(fjac)[:n, :])
    if not np.all(np.isfinite(r)) or np.any(np.diag(r) == 0):
        return None
    inv_r = np.linalg.solve(r, np.eye(n))
    inv_r[ipvt] = inv_r.copy()
    return inv_r @ inv_r.T
