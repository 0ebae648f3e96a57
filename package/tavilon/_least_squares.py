"""`least_squares` and `curve_fit`: SciPy's signatures over Tavilon's least-squares solver.

This module normalises arguments and builds the records; the iterations, the finite
differences and every call of the user's functions happen in `tavilon._native.least_squares`.
"""

from __future__ import annotations

import functools
import inspect
import math
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Final

import numpy as np

from . import _callbacks
from ._minimize import OptimizeWarning
from ._records import OptimizeResult

__all__ = ["least_squares", "curve_fit", "OptimizeWarning"]

_LOSSES: Final = ("linear", "soft_l1", "huber", "cauchy", "arctan")
_METHODS: Final = ("trf", "lm")
_EPS: Final = float(np.finfo(float).eps)
# The default bounds, one object, so that a call leaving them alone is recognised at once.
_DEFAULT_BOUNDS: Final = (-np.inf, np.inf)


# Compiled functions already checked, by identity (each held, so its id stays its own): a
# loop of many small fits pays the signature check once. LowLevelCallables, which may carry
# their own user_data, are checked on every call.
_CHECKED: dict[int, tuple[Any, _callbacks.NativeFunction]] = {}


def _compiled(obj: Any, want: _callbacks.Signature, role: str, args: tuple[Any, ...]) -> Any:
    hit = _CHECKED.get(id(obj))
    if hit is not None and hit[0] is obj and hit[1].kind != "LowLevelCallable":
        if len(args) > 1:
            return _callbacks.native_function(obj, want, role, args)  # raises as it should
        data, held = _callbacks.user_data_pointer(args[0]) if args else (0, ())
        known = hit[1]
        return _callbacks.NativeFunction(known.address, data, known.keepalive + held, known.kind)
    nf = _callbacks.native_function(obj, want, role, args)
    if nf is not None and nf.kind != "LowLevelCallable":
        bare = _callbacks.native_function(obj, want, role, ())
        if len(_CHECKED) > 64:
            _CHECKED.clear()
        if bare is not None:
            _CHECKED[id(obj)] = (obj, bare)
    return nf


def _float_vector(value: Any, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
    if np.iscomplexobj(value):
        raise TypeError(f"{name} must hold real numbers; it holds complex values")
    try:
        a = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must be an array of real numbers; got {type(value).__name__}") from e
    return a


def _bounds(bounds: Any, n: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):
        lo, hi = bounds.lb, bounds.ub
    else:
        try:
            lo, hi = bounds
        except (TypeError, ValueError) as e:
            raise ValueError("`bounds` must contain 2 elements.") from e
    lb = _float_vector(lo, "the lower bounds")
    ub = _float_vector(hi, "the upper bounds")
    if lb.ndim > 1 or ub.ndim > 1:
        raise ValueError("Inconsistent shapes between bounds and `x0`.")
    if lb.ndim == 0:
        lb = np.full(n, float(lb))
    if ub.ndim == 0:
        ub = np.full(n, float(ub))
    if lb.shape != (n,) or ub.shape != (n,):
        raise ValueError("Inconsistent shapes between bounds and `x0`.")
    if np.any(np.isnan(lb)) or np.any(np.isnan(ub)):
        raise ValueError("bounds must not be NaN")
    if np.any(lb >= ub):
        raise ValueError("Each lower bound must be strictly less than each upper bound.")
    return lb, ub


def _tolerance(value: Any, name: str) -> float:
    if value is None:
        return 0.0
    v = float(value)
    if not v >= 0.0:
        raise ValueError(f"`{name}` must be non-negative; got {value!r}")
    return v


def _strictly_feasible(x: np.ndarray[Any, Any], lb: np.ndarray[Any, Any], ub: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    # The point the solver starts from: x moved off a bound it sits on (by 1e-10 relative),
    # written as the solver writes it so that the residuals computed here are reused.
    x = x.copy()
    ld, ud = x - lb, ub - x
    lt = 1e-10 * np.maximum(1.0, np.abs(lb))
    ut = 1e-10 * np.maximum(1.0, np.abs(ub))
    low = np.isfinite(lb) & (ld <= np.minimum(lt, ud))
    high = ~low & np.isfinite(ub) & (ud <= np.minimum(ut, ld))
    x[low] = lb[low] + lt[low]
    x[high] = ub[high] - ut[high]
    bad = (x < lb) | (x > ub)
    x[bad] = 0.5 * (lb[bad] + ub[bad])
    return x


def least_squares(
    fun: Callable[..., Any],
    x0: Any,
    jac: Callable[..., Any] | str = "2-point",
    bounds: Any = _DEFAULT_BOUNDS,
    method: str = "trf",
    ftol: float | None = 1e-8,
    xtol: float | None = 1e-8,
    gtol: float | None = 1e-8,
    x_scale: Any = 1.0,
    loss: str | Callable[..., Any] = "linear",
    f_scale: float = 1.0,
    diff_step: Any = None,
    tr_solver: str | None = None,
    tr_options: Mapping[str, Any] | None = None,
    jac_sparsity: Any = None,
    max_nfev: int | None = None,
    verbose: int = 0,
    args: tuple[Any, ...] = (),
    kwargs: Mapping[str, Any] | None = None,
    *,
    n_residuals: int | None = None,
) -> OptimizeResult:
    """Solve a nonlinear least-squares problem with bounds on the variables, as
    `scipy.optimize.least_squares`.

    Minimises ``0.5 * sum(rho(fun(x)**2))`` subject to ``lb <= x <= ub``. fun(x, *args,
    **kwargs) returns the m residuals; it is a Python callable or a compiled function
    ``void fun(const double *x, double *f, int64 m, int64 n, void *user_data)`` (then
    ``n_residuals=m`` must be given and args is at most one user_data object). jac is
    "2-point", "3-point" or a callable returning the (m, n) Jacobian (compiled: ``void
    jac(const double *x, double *J, int64 m, int64 n, void *user_data)``, row-major).
    jac_sparsity (differences, method "trf"): the (m, n) pattern of the Jacobian's nonzeros,
    array_like or sparse; columns with no row in common are differenced by one call of fun
    (two for "3-point"), and the Jacobian is exactly zero outside the pattern.

    method "trf" (trust-region reflective, bounds allowed) or "lm" (Levenberg-Marquardt, no
    bounds, m >= n). loss "linear", "soft_l1", "huber", "cauchy", "arctan" or a callable
    loss(z) -> (3, m) array of rho, rho', rho''. x_scale positive numbers or "jac".

    Calls: fun at x0, then the Jacobian at x0; one call of fun per trial step and one
    Jacobian per accepted step. nfev counts the calls of fun made for steps (not those of
    finite differences), njev the Jacobians. Returns an OptimizeResult with x, cost, fun,
    jac, grad, optimality, active_mask, nfev, njev, status, message, success.
    """
    fast = _fast_compiled(fun, x0, jac, bounds, method, ftol, xtol, gtol, x_scale, loss, f_scale, diff_step,
                          tr_solver, jac_sparsity, max_nfev, args, kwargs, n_residuals)
    if fast is not None:
        return fast
    if method not in _METHODS:
        raise ValueError("`method` must be 'trf' or 'lm'" + (" ('dogbox' is not offered)" if method == "dogbox" else ""))
    if tr_solver not in (None, "exact"):
        raise ValueError("`tr_solver` must be None or 'exact' (the subproblem is solved by SVD)")
    if jac_sparsity is not None and method == "lm":
        raise ValueError("method='lm' does not support `jac_sparsity`.")
    del tr_options, verbose
    if kwargs is None:
        kwargs = {}
    if not isinstance(args, tuple):
        args = (args,)

    x = _float_vector(x0, "x0")
    if x.ndim > 1:
        raise ValueError("`x0` must have at most 1 dimension.")
    x = np.ascontiguousarray(np.atleast_1d(x))
    n = x.size
    if n == 0:
        raise ValueError("x0 must not be empty")
    if not np.isfinite(x).all():
        raise ValueError("`x0` must be finite")
    if (type(bounds) is tuple and len(bounds) == 2 and type(bounds[0]) is float and type(bounds[1]) is float
            and bounds[0] == -math.inf and bounds[1] == math.inf):
        bounded = False  # the default, without building arrays
        lb = ub = np.empty(0)
    else:
        lb, ub = _bounds(bounds, n)
        if not np.all((lb <= x) & (x <= ub)):
            raise ValueError("`x0` is infeasible.")
        bounded = bool(np.any(np.isfinite(lb) | np.isfinite(ub)))
    if method == "lm" and bounded:
        raise ValueError("Method 'lm' doesn't support bounds.")

    ft, xt, gt = _tolerance(ftol, "ftol"), _tolerance(xtol, "xtol"), _tolerance(gtol, "gtol")
    if ft < _EPS and xt < _EPS and gt < _EPS:
        raise ValueError("At least one of the tolerances must be higher than machine epsilon.")

    jac_scale = isinstance(x_scale, str)
    if type(x_scale) in (float, int) and x_scale == 1:
        scale = None
    elif jac_scale:
        if x_scale != "jac":
            raise ValueError("`x_scale` must be 'jac' or array_like with positive numbers.")
        scale = None
    else:
        s = _float_vector(x_scale, "x_scale")
        s = np.broadcast_to(s, (n,)) if s.ndim <= 1 and s.size in (1, n) else None  # type: ignore[assignment]
        if s is None or not np.all((s > 0) & np.isfinite(s)):
            raise ValueError("`x_scale` must be 'jac' or array_like with positive numbers.")
        scale = None if np.all(s == 1.0) else np.ascontiguousarray(s, dtype=np.float64)

    loss_fn = None
    if callable(loss):
        loss_fn, loss_name = loss, "callable"
    elif loss in _LOSSES:
        loss_name = loss
    else:
        raise ValueError(f"`loss` must be one of {', '.join(_LOSSES)} or a callable.")
    if method == "lm" and loss_name != "linear":
        raise ValueError("method='lm' supports only 'linear' loss function.")
    f_scale = float(f_scale)
    if not (f_scale > 0 and math.isfinite(f_scale)):
        raise ValueError("`f_scale` must be positive.")
    if max_nfev is not None and (isinstance(max_nfev, bool) or int(max_nfev) < 1):
        raise ValueError("`max_nfev` must be None or a positive integer.")

    native_fun = _compiled(fun, _callbacks.RESIDUALS, "fun", args)
    native_jac = None
    jac_obj: Any = None
    central = False
    if isinstance(jac, str):
        if jac not in ("2-point", "3-point", "cs"):
            raise ValueError("`jac` must be '2-point', '3-point', 'cs' or callable.")
        if jac == "cs":
            raise ValueError("jac='cs' is not supported: the solver works in real arithmetic")
        central = jac == "3-point"
    elif _callbacks.is_native(jac):
        native_jac = _compiled(jac, _callbacks.JACOBIAN, "jac", args)
    elif callable(jac):
        jac_obj = jac
    else:
        raise TypeError(f"`jac` must be '2-point', '3-point' or callable; got {type(jac).__name__}")
    if native_fun is None and not callable(fun):
        raise TypeError(f"`fun` must be callable; got {type(fun).__name__}")
    if (native_fun is not None) != (native_jac is not None) and jac_obj is not None or (
        native_jac is not None and native_fun is None and args
    ):
        raise ValueError("args go to compiled functions as user_data; a Python fun or jac beside a compiled one cannot share them")
    if kwargs:
        if native_fun is not None:
            raise ValueError("a compiled `fun` takes no kwargs")
        fun = functools.partial(fun, **kwargs)
        if jac_obj is not None:
            jac_obj = functools.partial(jac_obj, **kwargs)

    rel = 0.0
    if diff_step is not None:
        rel = float(diff_step)
        if not rel > 0:
            raise ValueError("`diff_step` must be positive")

    start = _strictly_feasible(x, lb, ub) if bounded and method == "trf" else x
    f0 = None
    if native_fun is not None:
        if n_residuals is None:
            raise ValueError("a compiled `fun` needs n_residuals=m, the number of residuals")
        m = int(n_residuals)
        if m < 1:
            raise ValueError("n_residuals must be positive")
    else:
        f0 = np.atleast_1d(np.asarray(fun(start.copy(), *args), dtype=np.float64))
        if f0.ndim != 1:
            raise ValueError(f"`fun` must return at most 1-d array_like. f0.shape: {f0.shape}")
        m = f0.size
        if n_residuals is not None and int(n_residuals) != m:
            raise ValueError(f"`fun` returned {m} residuals; n_residuals is {n_residuals}")
        if not np.isfinite(f0).all():
            raise ValueError("Residuals are not finite in the initial point.")
        if m == 0:
            raise ValueError("`fun` must return at least one residual")
        f0 = np.ascontiguousarray(f0)
    pattern: dict[str, Any] = {}
    if jac_sparsity is not None and isinstance(jac, str):
        pattern.update(zip(("sparsity_start", "sparsity_rows"), _pattern_by_columns(jac_sparsity, m, n)))
    if method == "lm" and m < n:
        raise ValueError(
            "Method 'lm' doesn't work when the number of residuals is less than the number of variables."
        )

    from . import _native

    model: dict[str, Any] = {}
    if type(fun) is _ModelResidual and fun.whiten is None and not kwargs and not args:
        # curve_fit's model, called by the solver itself.
        model.update(model=fun.f, xdata=fun.x, ydata=np.ascontiguousarray(fun.y, dtype=np.float64),
                     weights=None if fun.weights is None else np.ascontiguousarray(fun.weights, dtype=np.float64))
    keep = (native_fun, native_jac)
    raw: dict[str, Any] = _native.least_squares(
        None if native_fun is not None else fun,
        native_fun.address if native_fun is not None else 0,
        native_fun.user_data if native_fun is not None else 0,
        x, f0, m, () if native_fun is not None or native_jac is not None else args,
        jac_obj, native_jac.address if native_jac is not None else 0,
        native_jac.user_data if native_jac is not None else 0,
        loss_fn, method, loss_name, ft, xt, gt, scale, jac_scale, f_scale,
        0 if max_nfev is None else int(max_nfev), central, rel,
        lb if bounded else None, ub if bounded else None, **model, **pattern)
    del keep
    return OptimizeResult(raw)


def _pattern_by_columns(sparsity: Any, m: int, n: int) -> tuple[np.ndarray, np.ndarray]:
    """The nonzero rows of each column of an m x n pattern (array_like or anything with
    toarray(), such as a SciPy sparse matrix): column starts (n + 1) and rows, ascending."""
    a = np.atleast_2d(np.asarray(sparsity.toarray() if hasattr(sparsity, "toarray") else sparsity))
    if a.shape != (m, n):
        raise ValueError("`jac_sparsity` has wrong shape.")
    cols, rows = np.nonzero(a.T)
    start = np.zeros(n + 1, dtype=np.uintp)
    np.cumsum(np.bincount(cols, minlength=n), out=start[1:])
    return start, rows.astype(np.uintp)


def _known_address(obj: Any) -> int:
    """The address of a compiled function whose signature is already checked, or 0."""
    hit = _CHECKED.get(id(obj))
    if hit is None or hit[0] is not obj or hit[1].kind == "LowLevelCallable":
        return 0
    return hit[1].address


def _fast_compiled(fun: Any, x0: Any, jac: Any, bounds: Any, method: Any, ftol: Any, xtol: Any, gtol: Any,
                   x_scale: Any, loss: Any, f_scale: Any, diff_step: Any, tr_solver: Any, jac_sparsity: Any,
                   max_nfev: Any, args: Any, kwargs: Any, n_residuals: Any) -> OptimizeResult | None:
    # The loop of many small fits: compiled functions seen before, a float64 x0, options
    # left at their defaults, user_data a C-contiguous array or nothing. Anything else, or
    # anything the checks below are unsure of, goes the full way (which words the errors).
    if not (type(x0) is np.ndarray and x0.ndim == 1 and x0.dtype == np.float64 and x0.size > 0
            and bounds is _DEFAULT_BOUNDS and kwargs is None and diff_step is None and tr_solver is None
            and jac_sparsity is None and type(n_residuals) is int and n_residuals > 0
            and (method == "trf" or method == "lm") and type(loss) is str and loss == "linear"
            and type(f_scale) is float and f_scale == 1.0 and type(args) is tuple and len(args) <= 1
            and (max_nfev is None or (type(max_nfev) is int and max_nfev > 0))):
        return None
    if type(x_scale) in (float, int) and x_scale == 1:
        jac_scale = False
    elif type(x_scale) is str and x_scale == "jac":
        jac_scale = True
    else:
        return None
    tols = []
    for t in (ftol, xtol, gtol):
        if t is None:
            t = 0.0
        elif type(t) is not float or not t >= 0.0:
            return None
        tols.append(t)
    if tols[0] < _EPS and tols[1] < _EPS and tols[2] < _EPS:
        return None
    fun_address = _known_address(fun)
    if fun_address == 0:
        return None
    jac_address, central = 0, False
    if type(jac) is str:
        if jac != "2-point" and jac != "3-point":
            return None
        central = jac == "3-point"
    else:
        jac_address = _known_address(jac)
        if jac_address == 0:
            return None
    data: Any = 0
    if args:
        data = args[0]  # its address is taken in the native call
        if type(data) is not np.ndarray or not data.flags.c_contiguous:
            return None
    from . import _native

    raw: dict[str, Any] = _native.least_squares(
        None, fun_address, data, x0, None, n_residuals, (), None, jac_address, data, None, method, "linear",
        tols[0], tols[1], tols[2], None, jac_scale, 1.0, 0 if max_nfev is None else max_nfev, central, 0.0,
        None, None)
    return OptimizeResult(raw)


class _ModelResidual:
    """curve_fit's residuals, (f(xdata, *p) - y) * weights or whitened by a 2-D sigma's factor.

    The solver calls f itself (the parameters as Python floats) when there is no 2-D sigma,
    with the same arithmetic as __call__, which the Python layer uses for the first point.
    """

    __slots__ = ("f", "x", "y", "weights", "whiten")

    def __init__(self, f: Callable[..., Any], x: Any, y: Any, weights: Any, whiten: Any) -> None:
        self.f, self.x, self.y, self.weights, self.whiten = f, x, y, weights, whiten

    def __call__(self, p: Any) -> Any:
        r = np.asarray(self.f(self.x, *p.tolist()), dtype=float).ravel() - self.y
        if self.weights is not None:
            return self.weights * r
        if self.whiten is not None:
            from .linalg import matmul

            return matmul(self.whiten, r[:, None]).ravel()
        return r


def _parameter_count(f: Callable[..., Any]) -> int:
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError) as e:
        raise ValueError("Unable to determine number of fit parameters.") from e
    params = [
        p for p in sig.parameters.values()
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
    ]
    if any(p.kind == p.VAR_POSITIONAL for p in sig.parameters.values()) or len(params) < 2:
        raise ValueError("Unable to determine number of fit parameters.")
    return len(params) - 1


def curve_fit(
    f: Callable[..., Any],
    xdata: Any,
    ydata: Any,
    p0: Any = None,
    sigma: Any = None,
    absolute_sigma: bool = False,
    check_finite: bool | None = None,
    bounds: Any = (-np.inf, np.inf),
    method: str | None = None,
    jac: Callable[..., Any] | str | None = None,
    *,
    full_output: bool = False,
    nan_policy: str | None = None,
    **kwargs: Any,
) -> tuple[Any, ...]:
    """Fit f(xdata, *params) to ydata by least squares, as `scipy.optimize.curve_fit`.

    Returns (popt, pcov), and with full_output also infodict (nfev, fvec), mesg and ier.
    sigma is None, 1-D (standard deviations of ydata) or 2-D (their covariance);
    absolute_sigma says whether pcov uses sigma as given or rescales it by the reduced
    chi-square. pcov = inv(J^T J) from the SVD of the Jacobian at the solution (times the
    reduced chi-square unless absolute_sigma); when it cannot be estimated (a rank-deficient
    Jacobian, or no more data points than parameters) it is filled with inf and an
    OptimizeWarning is issued. method None is "lm" without bounds and "trf" with them;
    remaining keyword arguments go to `least_squares` (maxfev is taken as max_nfev).
    """
    if p0 is None:
        n = _parameter_count(f)
        p0 = np.ones(n)
    else:
        p0 = np.atleast_1d(_float_vector(p0, "p0"))
        n = p0.size
    if p0.ndim != 1 or n == 0:
        raise ValueError("p0 must be a non-empty 1-D array")
    lb, ub = _bounds(bounds, n)
    bounded = bool(np.any(np.isfinite(lb) | np.isfinite(ub)))
    if method is None:
        method = "trf" if bounded else "lm"
    if method == "lm" and bounded:
        raise ValueError("Method 'lm' only works for unconstrained problems. Use 'trf' instead.")
    if method not in _METHODS:
        raise ValueError("method must be None, 'lm' or 'trf'")
    if check_finite is None:
        check_finite = nan_policy is None
    if nan_policy not in (None, "raise", "omit"):
        raise ValueError("nan_policy must be None, 'raise' or 'omit'")

    convert = np.asarray_chkfinite if check_finite else np.asarray
    y = convert(ydata, float)
    if isinstance(xdata, (list, tuple, np.ndarray)):
        x = convert(xdata, float)
    else:
        x = xdata
    if y.size == 0:
        raise ValueError("`ydata` must not be empty!")
    if nan_policy is not None:
        y_nan = np.isnan(y)
        x_nan: Any = np.isnan(x) if isinstance(x, np.ndarray) else np.zeros(y.shape, bool)
        if x_nan.ndim > y_nan.ndim:
            x_nan = x_nan.any(axis=tuple(range(x_nan.ndim - y_nan.ndim)))
        has_nan = y_nan | x_nan
        if has_nan.any():
            if nan_policy == "raise":
                raise ValueError("The input contains nan values")
            keep = ~has_nan
            y = y[keep]
            x = x[..., keep] if isinstance(x, np.ndarray) else x
            if sigma is not None:
                s_arr = np.asarray(sigma)
                sigma = s_arr[keep] if s_arr.ndim == 1 else s_arr[np.ix_(keep, keep)]

    ymat = y.ravel()
    m = ymat.size
    transform = None
    if sigma is not None:
        s_arr = np.asarray(sigma, dtype=float)
        if s_arr.shape == (m,):
            transform = 1.0 / s_arr
        elif s_arr.shape == (m, m):
            try:
                transform = np.linalg.cholesky(s_arr)
            except np.linalg.LinAlgError as e:
                raise ValueError("`sigma` must be positive definite.") from e
        else:
            raise ValueError("`sigma` has incorrect shape.")

    whiten: Any = None
    if transform is not None and transform.ndim == 2:
        # A 2-D sigma = L L^T: residuals whitened by inv(L), formed once (the products are the
        # package's exact ones).
        from .linalg import inv, matmul

        whiten = inv(transform)
    residual = _ModelResidual(f, x, ymat, None if whiten is not None else transform, whiten)

    jac_arg: Any = "2-point"
    if callable(jac):
        user_jac = jac
        if transform is None:
            def jac_arg(p: Any) -> Any:
                return np.asarray(user_jac(x, *p), dtype=float)
        elif transform.ndim == 1:
            def jac_arg(p: Any) -> Any:
                return transform[:, None] * np.asarray(user_jac(x, *p), dtype=float)
        else:
            def jac_arg(p: Any) -> Any:
                return matmul(whiten, np.asarray(user_jac(x, *p), dtype=float))
    elif jac is not None:
        jac_arg = jac

    if "max_nfev" not in kwargs:
        kwargs["max_nfev"] = kwargs.pop("maxfev", None)
    if method == "lm":
        if m < n:
            raise TypeError(f"The number of func parameters={n} must not exceed the number of data points={m}")
        # Moré's scaling, as MINPACK's driver uses it.
        kwargs.setdefault("x_scale", "jac")
    res = least_squares(residual, p0, jac=jac_arg, bounds=(lb, ub) if bounded else (-math.inf, math.inf),
                        method=method, **kwargs)
    if not res.success:
        raise RuntimeError("Optimal parameters not found: " + res.message)
    popt = res.x
    infodict = {"nfev": res.nfev, "fvec": res.fun}
    if method == "lm":
        infodict["njev"] = res.njev
    cost = 2.0 * res.cost

    from . import _native

    unscaled = _native.fit_covariance(np.ascontiguousarray(res.jac))
    warn_cov = False
    if unscaled is None or np.isnan(unscaled).any():
        pcov = np.full((n, n), np.inf)
        warn_cov = True
    elif absolute_sigma:
        pcov = unscaled
    elif m > n:
        pcov = unscaled * (cost / (m - n))
    else:
        pcov = np.full((n, n), np.inf)
        warn_cov = True
    if warn_cov:
        warnings.warn("Covariance of the parameters could not be estimated", OptimizeWarning, stacklevel=2)
    if full_output:
        return popt, pcov, infodict, res.message, res.status
    return popt, pcov
