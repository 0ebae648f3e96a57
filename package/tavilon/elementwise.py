"""Elementwise solvers: many independent scalar problems at once, as `scipy.optimize.elementwise`.

`find_root` runs Chandrupatla's bracketing method over an array of brackets in C++
(`tavilon._native`). A Python `f` is vectorised: it is called once per iteration with the
abscissae of the elements still in progress. A compiled `f` is called element by element,
with the GIL released.
"""

from __future__ import annotations

import operator
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from . import _callbacks
from ._records import FindRootResult

__all__ = ["find_root"]

_TOLERANCES = ("xatol", "xrtol", "fatol", "frtol")


def _tolerances(tolerances: Mapping[str, Any] | None) -> dict[str, float]:
    tiny = np.finfo(np.float64).tiny
    out = {"xatol": 4 * tiny, "xrtol": 4 * np.finfo(np.float64).eps, "fatol": tiny, "frtol": 0.0}
    given = {} if tolerances is None else dict(tolerances)
    unknown = sorted(set(given) - set(_TOLERANCES))
    if unknown:
        raise ValueError(f"unknown tolerance {', '.join(map(repr, unknown))}; use {', '.join(_TOLERANCES)}")
    for key, value in given.items():
        if value is None:
            continue
        v = np.asarray(value)
        if v.ndim != 0 or not np.issubdtype(v.dtype, np.number) or np.iscomplexobj(v) or not v >= 0:
            raise ValueError("Tolerances must be non-negative scalars.")
        out[key] = float(v)
    return out


def _maxiter(maxiter: Any) -> int:
    if maxiter is None:
        return -1
    try:
        as_int = operator.index(maxiter) if not isinstance(maxiter, float) else int(maxiter)
    except TypeError:
        raise ValueError("`maxiter` must be a non-negative integer.") from None
    if isinstance(maxiter, bool) or as_int != maxiter or as_int < 0:
        raise ValueError("`maxiter` must be a non-negative integer.")
    return as_int


def _real(a: Any) -> np.ndarray[Any, Any]:
    arr = np.asarray(a)
    if not (np.issubdtype(arr.dtype, np.floating) or np.issubdtype(arr.dtype, np.integer)
            or arr.dtype == np.bool_):
        raise ValueError("Abscissae and function output must be real numbers.")
    return arr


def _record(raw: dict[str, Any], shape: tuple[int, ...]) -> FindRootResult:
    def shaped(key: str) -> Any:
        a = raw[key].reshape(shape)
        return a[()] if a.ndim == 0 else a

    status = shaped("status")
    return FindRootResult(
        status=status,
        success=status == 0,
        x=shaped("x"),
        f_x=shaped("f_x"),
        nfev=shaped("nfev"),
        nit=shaped("nit"),
        bracket=(shaped("xl"), shaped("xr")),
        f_bracket=(shaped("fl"), shaped("fr")),
    )


def find_root(
    f: Callable[..., Any],
    init: tuple[Any, Any],
    /,
    *,
    args: Any = (),
    tolerances: Mapping[str, Any] | None = None,
    maxiter: int | None = None,
    callback: Callable[[FindRootResult], Any] | None = None,
) -> FindRootResult:
    """Find a root of each element of a monotone real function, as SciPy's
    `scipy.optimize.elementwise.find_root`, by Chandrupatla's bracketing method.

    init = (xl, xr) are arrays of bracket ends, with f of opposite signs at the two ends of
    each element; they broadcast with the arrays in args. f(x, *args) is a vectorised Python
    callable (it receives a float64 array of the elements still in progress, and args cut to
    the same elements) or a compiled function
    ``double f(double x, const double *args, int64 nargs, void *user_data)`` called element
    by element with that element's args (numbers, converted to float64).
    tolerances: dict of xatol (4 tiny), xrtol (4 eps), fatol (tiny), frtol (0); maxiter
    defaults to 2046. callback(res) runs before the first iteration and after each; raising
    StopIteration ends the run (status -4).

    The calls: f(xl), f(xr) on the whole broadcast arrays, then one call per iteration. A
    compiled f is called, element after element, at xl, xr and the element's iterates.
    Returns a record of arrays of the broadcast shape: x, f_x, bracket (xl, xr),
    f_bracket, nfev, nit, status (0 converged, -1 no sign change, -2 maxiter, -3 not
    finite, -4 callback) and success. The same bits as SciPy's for a Python f.
    """
    try:
        xl, xr = init
    except (TypeError, ValueError):
        raise ValueError("`init` must be a pair (xl, xr) of bracket ends") from None
    if not np.iterable(args) or isinstance(args, (str, bytes)):
        args = (args,)
    args = tuple(args)
    native = _callbacks.native_function(f, _callbacks.ELEMENT, "f") if _callbacks.is_native(f) else None
    if native is None and not callable(f):
        raise ValueError("`f` must be callable.")
    if callback is not None and not callable(callback):
        raise ValueError("`callback` must be callable.")
    tol = _tolerances(tolerances)
    limit = _maxiter(maxiter)

    ends = [_real(xl), _real(xr)]
    arg_arrays = [np.asarray(a) for a in args]
    try:
        broadcast = np.broadcast_arrays(*ends, *arg_arrays)
    except ValueError as e:
        raise ValueError(f"`init` and `args` must broadcast together: {e}") from None
    shape = broadcast[0].shape
    a, b = (np.ascontiguousarray(x, dtype=np.float64).reshape(-1) for x in broadcast[:2])
    report = None
    if callback is not None:
        def report(raw: dict[str, Any]) -> bool:
            try:
                callback(_record(raw, shape))
            except StopIteration:
                return True
            return False

    from . import _native

    if native is not None:
        params = np.empty((a.size, len(args)), dtype=np.float64)
        for j, arg in enumerate(broadcast[2:]):
            params[:, j] = np.asarray(_real(arg), dtype=np.float64).reshape(-1)
        keep = native
        raw = _native.find_root_native(native.address, native.user_data, a, b, params,
                                       tol["xatol"], tol["xrtol"], tol["fatol"], tol["frtol"],
                                       limit, report)
        del keep
        return _record(raw, shape)

    full_args = broadcast[2:]
    values = []
    for x in (broadcast[0].astype(np.float64), broadcast[1].astype(np.float64)):
        fx = np.asarray(f(x, *full_args))
        if fx.shape != shape:
            raise ValueError("The shape of the array returned by `f` must be the same as the "
                             "broadcasted shape of `x` and all other `args`.")
        values.append(np.ascontiguousarray(_real(fx), dtype=np.float64).reshape(-1))
    flat_args = [np.array(arg).reshape(-1) for arg in full_args]
    raw = _native.find_root_python(f, a, b, values[0], values[1], flat_args, tol["xatol"],
                                   tol["xrtol"], tol["fatol"], tol["frtol"], limit, report)
    return _record(raw, shape)
