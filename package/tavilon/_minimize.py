"""`minimize`: SciPy's signature over Tavilon's minimisers, whose loops run in C++.

This module only normalises arguments and builds the result record; the iterations, the
line search, the finite differences and every call of the user's functions happen in
`tavilon._native.minimize` (or, for the core's four methods, in `_Tavilon.optim`).
"""

from __future__ import annotations

import math
import sys
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final, NamedTuple

import numpy as np

from . import _callbacks, _native
from ._records import LbfgsInvHessProduct, OptimizeResult, takes_intermediate_result

__all__ = ["minimize", "METHODS", "OptimizeWarning"]

# The largest count the loops take.
_INT_MAX: Final = sys.maxsize


def _count(low: int) -> Callable[[str, Any], int]:
    """A check of an int option of at least low (0 or 1), at most _INT_MAX."""
    words = "a non-negative" if low == 0 else "a positive"

    def check(key: str, value: Any) -> int:
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low:
            raise ValueError(f"{key} must be {words} int; got {value!r}")
        if value > _INT_MAX:
            raise ValueError(f"{key} must be at most {_INT_MAX}; got {value!r}")
        return int(value)

    return check


def _real(key: str, value: Any) -> float:
    # Ranges are the library's to check, once, before any call of the user's functions.
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"option {key} must be a real number; got {type(value).__name__}")
    return float(value)


def _rel_step(key: str, value: Any) -> float:
    # None: the library's default relative step.
    return 0.0 if value is None else _real(key, value)


def _norm(key: str, value: Any) -> bool:
    if value not in (math.inf, 2):
        raise ValueError(f"norm must be inf (max |g_i|) or 2 (Euclidean); got {value!r}")
    return bool(value == math.inf)


class _Option(NamedTuple):
    """One option of a method: its default (a function of n where it depends on the size) and
    the check that turns a given value into what the loop takes."""

    default: Any
    check: Callable[[str, Any], Any]


_ITERATIONS: Final = _count(0)
_POSITIVE: Final = _count(1)
_LINE_SEARCH: Final = {"c1": _Option(1e-4, _real), "c2": _Option(0.9, _real), "maxls": _Option(20, _POSITIVE)}


def _common(maxiter: Callable[[int], int], gtol: float = 1e-5) -> dict[str, _Option]:
    return {"gtol": _Option(gtol, _real), "norm": _Option(math.inf, _norm), "maxiter": _Option(maxiter, _ITERATIONS),
            "finite_diff_rel_step": _Option(None, _rel_step)}


def _reals(**defaults: Any) -> dict[str, _Option]:
    return {key: _Option(value, _ITERATIONS if key == "maxiter" else _real) for key, value in defaults.items()}


# Options each method accepts, with their defaults and checks, in the order they are checked.
_OPTIONS: Final[dict[str, dict[str, _Option]]] = {
    "BFGS": {**_common(lambda n: 200 * n), **_LINE_SEARCH},
    "L-BFGS": {**_common(lambda n: 15000), **_LINE_SEARCH, "maxcor": _Option(10, _POSITIVE)},
    # Newton steps converge fast near the end, so a tighter default costs an iteration or two.
    # Its iterations include rejected steps, and a badly scaled valley can take many short
    # ones; runs that converge or stall end long before the limit.
    "trust-ncg": {**_common(lambda n: 1000 * n, gtol=1e-8), **_reals(initial_trust_radius=1.0,
                                                                      max_trust_radius=1e10, eta=0.15)},
    "L-BFGS-B": {"maxcor": _Option(10, _POSITIVE), "ftol": _Option(2.220446049250313e-09, _real),
                 "gtol": _Option(1e-5, _real), "eps": _Option(1e-8, _real), "maxfun": _Option(15000, _POSITIVE),
                 "maxiter": _Option(15000, _ITERATIONS), "maxls": _Option(20, _POSITIVE)},
    "gradient-descent": _reals(lr=0.001, tol=1e-6, maxiter=1000),
    "adam": _reals(lr=0.001, beta1=0.9, beta2=0.999, eps=1e-8, tol=1e-6, maxiter=10000),
    "damped-newton": _reals(tol=1e-8, maxiter=100, h=1e-5, lambda_=1e-6),
    "bfgs-armijo": _reals(tol=1e-6, maxiter=1000),
    "Nelder-Mead": {},  # options read by _nelder_mead
}
# The options tol sets when they are not given: gtol, both tests of the bounded method (as
# SciPy), or the core's tol.
_TOL_SETS: Final[dict[str, tuple[str, ...]]] = {
    "BFGS": ("gtol",), "L-BFGS": ("gtol",), "trust-ncg": ("gtol",), "L-BFGS-B": ("ftol", "gtol"),
}
# The native records' names of options whose names there differ.
_NATIVE_NAMES: Final = {"norm": "inf_norm", "finite_diff_rel_step": "rel_step"}
METHODS: Final[tuple[str, ...]] = tuple(_OPTIONS)
# SciPy's further options of the corresponding methods, taken with SciPy's meaning (see
# _scipy_options); None: not given.
_SCIPY_OPTIONS: Final[dict[str, tuple[str, ...]]] = {
    "BFGS": ("disp", "return_all", "eps", "xrtol", "hess_inv0", "workers"),
    "L-BFGS": ("disp", "iprint", "eps", "ftol", "maxfun", "workers"),
    "L-BFGS-B": ("disp", "iprint", "workers"),
    "trust-ncg": ("disp", "return_all", "inexact", "subproblem_maxiter", "workers"),
}


class OptimizeWarning(UserWarning):
    """A warning of `minimize` (an option it does not know, a run that failed with disp=True),
    as SciPy's `scipy.optimize.OptimizeWarning`."""


_NEW: Final = ("BFGS", "L-BFGS", "trust-ncg")
# The native records' names of the methods and of the ways to the gradient.
_NATIVE_METHODS: Final = {"BFGS": "BFGS", "L-BFGS": "L_BFGS", "trust-ncg": "trust_ncg"}
_JAC_MODES: Final = {"callable": "callable", "fun": "with_fun", "2-point": "forward", "3-point": "central"}
_CORE_FUNCTIONS: Final = {
    "gradient-descent": ("gradient_descent", "GDOptions"),
    "adam": ("adam", "AdamOptions"),
    "damped-newton": ("newton", "NewtonOptions"),
    "bfgs-armijo": ("bfgs", "BFGSOptions"),
}


def _method_name(method: str) -> str:
    if not isinstance(method, str):
        raise TypeError(f"method must be a str; got {type(method).__name__}")
    for name in METHODS:
        if name.lower() == method.lower():
            return name
    raise ValueError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")


def _options(method: str, n: int, tol: float | None, options: Mapping[str, Any] | None) -> dict[str, Any]:
    """The method's options, each checked and converted once as its table entry says; SciPy's
    further options, unchecked, under "_scipy"."""
    table = _OPTIONS[method]
    given = dict(options or {})
    # Options a method takes itself keep their own handling.
    scipy_names = tuple(k for k in _SCIPY_OPTIONS.get(method, ()) if k not in table)
    unknown = [key for key in given if key not in table and key not in scipy_names]
    if unknown:
        # SciPy warns and goes on without them.
        warnings.warn(f"Unknown solver options: {', '.join(map(str, unknown))}", OptimizeWarning, stacklevel=3)
        for key in unknown:
            del given[key]
    extra = {key: given.pop(key) for key in scipy_names if key in given}
    if tol is not None:
        if "ftol" in scipy_names:
            # SciPy's tol sets both tests of the limited-memory method.
            extra.setdefault("ftol", tol)
        for key in _TOL_SETS.get(method, ("tol",)):
            given.setdefault(key, tol)
    opts: dict[str, Any] = {}
    for key, option in table.items():
        value = given.get(key, option.default)
        if callable(option.default) and (value is None or value is option.default):
            value = option.default(n)
        opts[key] = option.check(key, value)
    opts["_scipy"] = extra
    return opts


def _start(x0: Any) -> np.ndarray[Any, np.dtype[np.float64]]:
    # Casting would drop the imaginary parts with no more than a warning.
    if np.iscomplexobj(x0):
        raise TypeError("x0 must be a 1-D array of real numbers; it holds complex values")
    try:
        x = np.array(x0, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"x0 must be a 1-D array of real numbers; got {type(x0).__name__}") from e
    if x.ndim == 0:
        x = x.reshape(1)
    if x.ndim != 1:
        raise ValueError(f"x0 must be 1-D; got an array of shape {x.shape}")
    if x.size == 0:
        raise ValueError("x0 must not be empty")
    if not np.all(np.isfinite(x)):
        raise ValueError("x0 must be finite")
    return np.ascontiguousarray(x)


def minimize(
    fun: Callable[..., Any],
    x0: Any,
    args: tuple[Any, ...] = (),
    method: str | None = None,
    jac: Callable[..., Any] | bool | str | None = None,
    hess: Callable[..., Any] | None = None,
    tol: float | None = None,
    callback: Callable[..., Any] | None = None,
    options: Mapping[str, Any] | None = None,
    *,
    hessp: Callable[..., Any] | None = None,
    bounds: Any = None,
    constraints: Any = (),
) -> OptimizeResult:
    """Minimise a scalar function of one or more variables, as `scipy.optimize.minimize`.

    Methods: "BFGS" (default), "L-BFGS", "L-BFGS-B" (the default when bounds are given),
    "trust-ncg", and the core's "gradient-descent", "adam", "damped-newton" and "bfgs-armijo"
    (the same bits and calls as `_Tavilon.optim`).

    bounds (L-BFGS-B): n pairs (lo, hi), None for no bound, or an object with lb and ub such
    as scipy.optimize.Bounds; an x0 outside is clipped with a RuntimeWarning.

    fun(x, *args) -> float receives a fresh float64 array on every call. jac is a callable
    jac(x, *args) returning n numbers (list, tuple or array), True (fun returns (f, g)),
    None or "2-point" (forward differences; "3-point" for central, the default of
    trust-ncg), or a compiled function (see the guide). hess(x, *args) -> (n, n) array is
    used by trust-ncg. tol sets gtol (or the core's tol). callback(intermediate_result) or
    callback(xk) runs after every iteration; raising StopIteration ends the run.

    The order of calls: f then g at x0, then f then g at every line-search trial (BFGS,
    L-BFGS); for trust-ncg, the Hessian products of each iteration, f at the trial point and
    g there when the step is taken. Counts in the result (nfev, njev, nhev) are the number of
    calls of fun, jac and hess. The run ends with success True only when the gradient norm
    (max |g_i| unless options norm=2) is at most gtol (default 1e-5).
    """
    if method is None:
        method = "L-BFGS-B" if bounds is not None else "BFGS"
    name = _method_name(method)
    if hessp is not None:
        raise ValueError("hessp is not supported: give hess (the n x n Hessian) to trust-ncg, or neither, "
                         "and the Hessian products come from differences of the gradient")
    if constraints is not None and not (isinstance(constraints, (tuple, list)) and len(constraints) == 0):
        raise ValueError("constraints are not supported: none of the methods here handles constraints")
    if name == "Nelder-Mead":
        from ._nelder_mead import nelder_mead

        return nelder_mead(fun, x0, args if isinstance(args, tuple) else (args,), jac, hess, tol, callback, options,
                           bounds)
    x = _start(x0)
    box = None
    if bounds is not None:
        if name == "L-BFGS-B":
            box = _bounds(bounds, x.size)
            x = _clip_start(x, box)
        else:
            warnings.warn(f"Method {name} cannot handle constraints nor bounds.", RuntimeWarning, stacklevel=2)
    if not isinstance(args, tuple):
        args = (args,)
    if not (callable(fun) or _callbacks.is_native(fun)):
        raise TypeError(f"fun must be callable; got {type(fun).__name__}")
    opts = _options(name, x.size, tol, options)
    scipy_options = opts.pop("_scipy")
    if name not in _NEW and name != "L-BFGS-B":
        if hess is not None:
            raise ValueError(f"method {name!r} takes no hess")
        if callback is not None:
            raise ValueError(f"method {name!r} takes no callback (the core's loops have no hook)")
        return _core(name, fun, x, args, jac, opts)
    if hess is not None and name == "L-BFGS-B":
        warnings.warn("Method L-BFGS-B does not use Hessian information (hess).", RuntimeWarning, stacklevel=2)
        hess = None
    if hess is not None and name != "trust-ncg":
        raise ValueError(f"method {name!r} takes no hess; only trust-ncg uses it")
    if hess is not None and not callable(hess):
        raise TypeError(f"hess must be callable; got {type(hess).__name__}")

    native_fun = _callbacks.native_function(fun, _callbacks.OBJECTIVE, "fun", args)
    native_jac = None
    jac_obj: Any = None
    if jac is True:
        if native_fun is not None:
            raise ValueError("jac=True needs a Python `fun` returning (f, g); give a compiled gradient as jac")
        jac_mode = "fun"
    elif jac is None or jac is False:
        jac_mode = "3-point" if name == "trust-ncg" else "2-point"
    elif isinstance(jac, str):
        if jac not in ("2-point", "3-point"):
            raise ValueError(f"jac must be a callable, True, None, '2-point' or '3-point'; got {jac!r}")
        jac_mode = jac
    elif callable(jac) or _callbacks.is_native(jac):
        jac_mode = "callable"
        native_jac = _callbacks.native_function(jac, _callbacks.GRADIENT, "jac", args)
        jac_obj = jac
    else:
        raise TypeError(f"jac must be a callable, True, None, '2-point' or '3-point'; got {type(jac).__name__}")
    if (native_fun is not None or native_jac is not None) and args and (native_fun is None or (native_jac is None and jac_mode == "callable")):
        raise ValueError("args go to compiled functions as user_data; a Python fun or jac beside a compiled one cannot share them")
    if name == "L-BFGS-B":
        if box is None:
            box = (np.full(x.size, -np.inf), np.full(x.size, np.inf))
        if jac_mode == "3-point":
            raise ValueError("method 'L-BFGS-B' takes jac '2-point' (or None) for differences; '3-point' is not offered")
        bounded = _native.LbfgsbOptions()
        bounded.lower, bounded.upper = box
        for key, value in opts.items():
            setattr(bounded, key, value)
        _set_functions(bounded, fun, native_fun, x, args, jac_mode, jac_obj, native_jac, callback)
        found: dict[str, Any] = _native.minimize_lbfgsb(bounded)
        found["hess_inv"] = LbfgsInvHessProduct(found.pop("sk"), found.pop("yk"), found.pop("theta"))
        return OptimizeResult(found)
    run = _native.MinimizeOptions()
    run.method = getattr(_native.MinimizeMethod, _NATIVE_METHODS[name])
    for key, value in opts.items():
        setattr(run, _NATIVE_NAMES.get(key, key), value)
    for key, value in _scipy_options(scipy_options, x.size, jac is None).items():
        setattr(run, key, value)
    if hess is not None:
        run.hess = hess
    _set_functions(run, fun, native_fun, x, args, jac_mode, jac_obj, native_jac, callback)
    raw: dict[str, Any] = _native.minimize(run)
    result = OptimizeResult(raw)
    if name != "trust-ncg":
        del result["nhev"]
    if scipy_options.get("disp") and name != "L-BFGS":
        _summary(result)
    return result


def _scipy_options(given: dict[str, Any], n: int, jac_is_none: bool) -> dict[str, Any]:
    """SciPy's further options as the native loop takes them. Those with no counterpart here
    (workers: the differences run in C++, one after another; iprint, inexact,
    subproblem_maxiter) are accepted and change nothing; disp is the caller's."""
    extra: dict[str, Any] = {}
    if given.get("return_all"):
        extra["return_all"] = True
    eps = given.get("eps")
    if eps is not None and jac_is_none:
        # SciPy's meaning: absolute forward-difference steps, used when jac is None.
        steps = np.atleast_1d(np.asarray(eps, dtype=np.float64))
        if steps.ndim != 1 or steps.size not in (1, n):
            raise ValueError(f"eps must be a scalar or an array of shape ({n},); got shape {np.shape(eps)}")
        extra["eps"] = np.ascontiguousarray(steps)
    for key in ("xrtol", "ftol"):
        if given.get(key) is not None:
            value = given[key]
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) or not value >= 0:
                raise ValueError(f"{key} must be a non-negative number; got {value!r}")
            extra[key] = float(value)
    maxfun = given.get("maxfun")
    if maxfun is not None:
        if isinstance(maxfun, bool) or not isinstance(maxfun, (int, np.integer)) or maxfun < 0:
            raise ValueError(f"maxfun must be a non-negative int; got {maxfun!r}")
        extra["maxfun"] = int(maxfun)
    hess_inv0 = given.get("hess_inv0")
    if hess_inv0 is not None:
        h = np.asarray(hess_inv0, dtype=np.float64)
        if h.shape != (n, n):
            raise ValueError(f"hess_inv0 must be an array of shape ({n}, {n}); got shape {h.shape}")
        try:
            positive = bool(np.array_equal(h, h.T)) and bool(np.all(np.isfinite(h)))
            np.linalg.cholesky(h)
        except np.linalg.LinAlgError:
            positive = False
        if not positive:
            raise ValueError("'hess_inv0' matrix isn't positive definite.")
        extra["hess_inv0"] = np.ascontiguousarray(h)
    return extra


def _summary(result: OptimizeResult) -> None:
    """SciPy's disp=True report: the message (an OptimizeWarning when the run failed), then
    the value and the counts."""
    if result.success:
        print(result.message)
    else:
        warnings.warn(result.message, OptimizeWarning, stacklevel=3)
    print(f"         Current function value: {result.fun:f}")
    print(f"         Iterations: {result.nit:d}")
    print(f"         Function evaluations: {result.nfev:d}")
    print(f"         Gradient evaluations: {result.njev:d}")
    if "nhev" in result:
        print(f"         Hessian evaluations: {result.nhev:d}")


def _set_functions(run: _native.MinimizeOptions | _native.LbfgsbOptions, fun: Any, native_fun: Any, x: Any,
                   args: tuple[Any, ...], jac_mode: str, jac: Any, native_jac: Any, callback: Any) -> None:
    """x0, fun, jac and the callback into a native options record. The record holds the
    addresses of compiled functions only: their owners stay alive in the caller's frame."""
    run.x0 = x
    run.args = () if (native_fun is not None or native_jac is not None) else args
    if native_fun is not None:
        run.set_fun_native(native_fun.address, native_fun.user_data)
    else:
        run.set_fun(fun)
    run.jac_mode = getattr(_native.MinimizeJac, _JAC_MODES[jac_mode])
    if native_jac is not None:
        run.set_jac_native(native_jac.address, native_jac.user_data)
    elif jac_mode == "callable":
        run.set_jac(jac)
    if callback is None:
        return
    if not takes_intermediate_result(callback):
        run.set_callback(callback, False)
        return

    def report(x: Any, fun: float, jac: Any, nit: int) -> None:
        # The record is built here, beside the result's; by keyword, as SciPy passes it: the
        # parameter may be keyword-only. StopIteration passes through to end the run.
        callback(intermediate_result=OptimizeResult(x=x, fun=fun, jac=jac, nit=nit))

    run.set_callback(report, True)


def _bounds(bounds: Any, n: int) -> tuple[np.ndarray[Any, np.dtype[np.float64]], np.ndarray[Any, np.dtype[np.float64]]]:
    """(lower, upper) as float64 arrays of length n, from (lo, hi) pairs (None: no bound) or an
    object with attributes lb and ub (scipy.optimize.Bounds)."""
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):
        try:
            lo = np.broadcast_to(np.asarray(bounds.lb, dtype=np.float64), (n,)).copy()
            hi = np.broadcast_to(np.asarray(bounds.ub, dtype=np.float64), (n,)).copy()
        except ValueError as e:
            raise ValueError(f"bounds.lb and bounds.ub must broadcast to the {n} variables") from e
    else:
        try:
            pairs = list(bounds)
        except TypeError as e:
            raise TypeError(f"bounds must be a sequence of (lo, hi) pairs or a Bounds object; got {type(bounds).__name__}") from e
        if len(pairs) != n:
            raise ValueError(f"bounds must hold one (lo, hi) pair per variable: {n}; got {len(pairs)}")
        lo, hi = np.empty(n), np.empty(n)
        for i, pair in enumerate(pairs):
            try:
                a, b = pair
            except (TypeError, ValueError) as e:
                raise ValueError(f"bounds[{i}] must be a pair (lo, hi); got {pair!r}") from e
            lo[i] = -np.inf if a is None else float(a)
            hi[i] = np.inf if b is None else float(b)
    if np.any(np.isnan(lo)) or np.any(np.isnan(hi)):
        raise ValueError("bounds must not be NaN (None or ±inf for no bound)")
    bad = np.flatnonzero(lo > hi)
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"bounds must satisfy lo <= hi; variable {i} has lo = {lo[i]!r} > hi = {hi[i]!r}")
    return lo, hi


def _clip_start(x: np.ndarray[Any, np.dtype[np.float64]], box: tuple[Any, Any]) -> np.ndarray[Any, np.dtype[np.float64]]:
    lo, hi = box
    if np.any(x < lo) or np.any(x > hi):
        warnings.warn("Initial guess is not within the specified bounds; it is clipped to them.", RuntimeWarning,
                      stacklevel=3)
        x = np.ascontiguousarray(np.clip(x, lo, hi))
    return x


def _core(name: str, fun: Callable[..., Any], x: np.ndarray[Any, np.dtype[np.float64]], args: tuple[Any, ...],
          jac: Any, opts: dict[str, Any]) -> OptimizeResult:
    """One of the core's minimisers, run by `_Tavilon.optim` itself: same bits, same calls."""
    import _Tavilon as core

    function_name, options_name = _CORE_FUNCTIONS[name]
    if _callbacks.is_native(fun) or _callbacks.is_native(jac):
        raise ValueError(f"method {name!r} takes Python functions only")
    record = getattr(core.optim, options_name)()
    for key, value in opts.items():
        setattr(record, "max_iter" if key == "maxiter" else key, value)
    counts = {"fun": 0, "jac": 0}
    memo: dict[str, Any] = {}

    def call_fun(v: Any) -> Any:
        counts["fun"] += 1
        return fun(v.numpy(), *args)

    def real(value: Any, who: str) -> Any:
        # float() and asarray(float64) would keep the real part with only a warning.
        if np.iscomplexobj(value):
            raise TypeError(f"`{who}` must return real numbers; it returned complex values ({type(value).__name__})")
        return value

    def f(v: Any) -> float:
        if jac is True:
            value, grad = call_fun(v)
            memo["x"], memo["g"] = v.numpy(), grad
            return float(real(value, "fun"))
        return float(real(call_fun(v), "fun"))

    def g(v: Any) -> Any:
        if jac is True:
            x_now = v.numpy()
            if "x" in memo and np.array_equal(memo["x"], x_now):
                grad = memo["g"]
            else:
                grad = call_fun(v)[1]
        else:
            counts["jac"] += 1
            grad = jac(v.numpy(), *args)
        out = np.asarray(real(grad, "jac"), dtype=np.float64)
        if out.shape != (x.size,):
            raise ValueError(f"`jac` must return a 1-D array of length {x.size}; it returned one of shape {out.shape}")
        return core.Vector(out)

    start = core.Vector(x)
    if name == "damped-newton":
        if jac is not None:
            warnings.warn(f"method {name!r} does not use jac", RuntimeWarning, stacklevel=3)
        res = core.optim.newton(f, start, record)
    else:
        if jac is None or jac is False or isinstance(jac, str):
            raise ValueError(f"method {name!r} needs jac: a callable, or True when fun returns (f, g)")
        res = getattr(core.optim, function_name)(f, g, start, record)
    status = 0 if res.converged else (2 if res.message == "Hessian is singular" else 1)
    return OptimizeResult(
        x=np.array(res.x.numpy()), fun=res.f_val, nit=res.iterations, nfev=counts["fun"],
        njev=counts["jac"], status=status, success=bool(res.converged), message=res.message,
    )
