"""`solve_ivp`: SciPy's initial-value-problem interface over the library's steppers."""

from __future__ import annotations

import math
import numbers
import warnings
import sys
from collections.abc import Callable, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from . import _callbacks
from . import _native
from . import _stiff
from ._records import OdeResult

__all__ = ["OdeSolution", "solve_ivp"]

_METHODS = ("RK45", "RK23", "DOP853", "RK4", "Euler") + _stiff.IMPLICIT
_FIXED = ("RK4", "Euler")

ArrayLike = Union[npt.ArrayLike, Sequence[float]]


class OdeSolution:
    """The continuous solution of a `solve_ivp` run with ``dense_output=True``.

    ``sol(t)`` evaluates the method's continuous extension (RK45: Dormand-Prince's quartic,
    RK23: a cubic, DOP853: a polynomial of degree 7, Radau: its collocation cubic, BDF: its
    interpolating polynomial) of the step whose interval holds t: shape (n,) for a scalar t,
    (n, len(t)) for an array. Times beyond the ends use the first or last step's polynomial.
    ``ts`` holds the step ends, in the order of integration.
    """

    def __init__(self, ts: np.ndarray, hs: np.ndarray, ys: np.ndarray, qs: np.ndarray) -> None:
        self.ts = ts
        self._hs = hs
        self._ys = ys
        self._qs = qs
        self.n_segments = len(hs)
        self.t_min = float(min(ts[0], ts[-1]))
        self.t_max = float(max(ts[0], ts[-1]))

    def __call__(self, t: ArrayLike) -> np.ndarray:
        if self.n_segments == 0:
            raise ValueError("the run took no step, so there is no continuous solution to evaluate")
        tt = np.asarray(t, dtype=np.float64)
        values: np.ndarray = _native.dense_at(self.ts, self._hs, self._ys, self._qs, tt.reshape(-1))
        if tt.ndim == 0:
            first: np.ndarray = values[0]
            return first
        return values.T

    def __repr__(self) -> str:
        return f"OdeSolution(t in [{self.t_min!r}, {self.t_max!r}], {self.n_segments} steps)"


def _tolerance(value: ArrayLike, name: str, n: int) -> np.ndarray:
    if isinstance(value, (float, int)) and not isinstance(value, bool):
        # The common case, checked without NumPy's reductions.
        if not (math.isfinite(value) and value >= 0):
            raise ValueError(f"{name} must be finite and non-negative")
        return np.full(n, float(value))
    a = np.asarray(value, dtype=np.float64)
    if a.ndim == 0:
        a = np.full(n, float(a))
    elif a.shape != (n,):
        raise ValueError(f"{name} must be a scalar or an array of shape ({n},) (the shape of y0); got shape {a.shape}")
    if not np.isfinite(a).all() or (a < 0).any():
        raise ValueError(f"{name} must be finite and non-negative")
    return np.ascontiguousarray(a)


def _events(events: Any) -> tuple[list[Callable[..., float]], np.ndarray, np.ndarray]:
    if events is None:
        return [], np.zeros(0), np.zeros(0)
    listed = [events] if callable(events) else list(events)
    directions, limits = [], []
    for i, g in enumerate(listed):
        if not callable(g):
            raise TypeError(f"events[{i}] must be callable; got {type(g).__name__}")
        terminal = getattr(g, "terminal", None)
        if terminal is None or terminal is False or terminal == 0:
            limits.append(math.inf)
        elif terminal is True:
            limits.append(1.0)
        elif isinstance(terminal, numbers.Integral) and int(terminal) > 0:
            limits.append(float(int(terminal)))
        else:
            raise ValueError(f"events[{i}].terminal must be a bool or a positive int; got {terminal!r}")
        direction = float(getattr(g, "direction", 0.0))
        directions.append(direction)
    return listed, np.array(directions, dtype=np.float64), np.array(limits, dtype=np.float64)


def _warn_unused(options: dict[str, Any]) -> None:
    """SciPy's warning for keywords the chosen (explicit) method has no use for."""
    unused = [key for key, value in options.items() if value is not None]
    if unused:
        warnings.warn(
            "The following arguments have no effect for a chosen solver: "
            f"{', '.join(f'`{key}`' for key in unused)}.",
            UserWarning,
            stacklevel=3,
        )


def _one_column(fun: Callable[..., Any]) -> Callable[..., Any]:
    """A vectorized fun as SciPy's explicit methods call it: y as one column, the result raveled."""

    def column(t: float, y: np.ndarray, *args: Any) -> np.ndarray:
        return np.asarray(fun(t, y[:, None], *args), dtype=np.float64).ravel()

    return column


def solve_ivp(
    fun: Any,
    t_span: Sequence[float],
    y0: ArrayLike,
    method: str = "RK45",
    t_eval: ArrayLike | None = None,
    dense_output: bool = False,
    events: Any = None,
    vectorized: bool = False,
    args: Sequence[Any] | None = (),
    first_step: float | None = None,
    max_step: float = math.inf,
    rtol: ArrayLike = 1e-3,
    atol: ArrayLike = 1e-6,
    *,
    min_step: float = 0.0,
    max_steps: int = 1_000_000,
    progress: bool = False,
    jac: Any = None,
    jac_sparsity: Any = None,
    lband: int | None = None,
    uband: int | None = None,
    mass: Any = None,
    **options: Any,
) -> OdeResult:
    """Solve the initial-value problem y' = fun(t, y), y(t_span[0]) = y0, as
    `scipy.integrate.solve_ivp` does, with a C++ loop and reproducible bits.

    fun : callable ``fun(t, y, *args)``, or a compiled function
        A Python callable receives t as a float and y as a fresh float64 array of shape (n,)
        and returns any 1-D sequence of n floats (list, tuple, ndarray, ``_Tavilon.Vector``).
        Or a Numba ``cfunc``, a ``scipy.LowLevelCallable`` or a ctypes function pointer with
        the C signature ``void rhs(double t, const double *y, double *dydt, int64_t n,
        void *user_data)``, called from C++ with no Python in between; ``args`` is then empty
        (user_data NULL) or one object whose address becomes user_data (a C-contiguous
        NumPy array, a ctypes object or pointer, or an int address). A declared signature
        that differs is refused with ValueError before anything runs. Both forms of the same
        function give the same bits. A compiled run with no events and no progress bar
        releases the interpreter lock (taking it back every 4096 calls to look for Ctrl-C);
        a Python fun runs with the lock held.
    t_span : (t0, t_end)
        Finite and distinct; t_end < t0 integrates backwards.
    y0 : array_like, shape (n,)
    method : "RK45" (default), "RK23", "DOP853", "RK4", "Euler", or the implicit "Radau" and "BDF"
        (stiff problems).
        RK45 is the core's Dormand-Prince 5(4) with its step control (factor
        0.9 * err^-1/5 within [0.1, 10]): seven calls of fun per attempted step. RK23
        (Bogacki-Shampine 3(2)) and DOP853 (Dormand-Prince 8(5,3)) use the same controller
        with the exponent 1/3 and 1/8, and reuse the last stage of an accepted step as the
        next first: fun is called at t0, then 3 (RK23) or 12 (DOP853) times per attempted
        step; DOP853's continuous extension costs 3 more calls for each step it is used on
        (dense output, t_eval values or an event inside the step). RK4 and Euler take fixed
        steps of length ``first_step`` (required): four calls and one per step.
    t_eval : array_like, optional
        Times at which to store the solution, sorted in the direction of integration and
        within t_span; values come from the continuous extension (not RK4, Euler).
    dense_output : bool
        Adds ``sol``, an `OdeSolution` callable at any t (not RK4, Euler).
    events : callable or list of callables ``g(t, y, *args)``, optional
        Sign changes of g within each accepted step are located on the continuous
        extension by Brent's method to about 4 machine epsilons. Optional attributes as in
        SciPy: ``terminal`` (bool, or the count of occurrences that stops the run) and
        ``direction`` (> 0 rising only, < 0 falling only). Not RK4, Euler.
    vectorized : bool
        SciPy's meaning: with True, a Python fun is called with y of shape (n, 1) and its
        result raveled, as SciPy's explicit methods call a vectorized fun (one column per
        call, the same calls and counts as with False). A compiled fun is called as always.
    args : tuple
        Extra arguments of fun and of the events. Anything that unpacks (a list) is taken
        as SciPy takes it; a value that does not unpack is a TypeError.
    first_step : float, optional
        The first step length (RK45, RK23, DOP853; used as is, even above max_step or beyond
        t_end, as the core uses dt_init), or the fixed step (RK4, Euler). By default the
        adaptive methods pick it by Hairer, Norsett and Wanner's starting-step algorithm,
        which costs two calls of fun (the first of which RK23 and DOP853 reuse as their
        first stage).
    max_step, min_step : float
        Bounds applied to every proposed step length (min_step first, so max_step wins when
        they cross); the last step may be shorter than min_step so as to end on t_end.
    rtol, atol : float or array_like of shape (n,)
        The error of a step is the root mean square of err_i / (atol_i + rtol_i *
        max(|y_i|, |ynew_i|)); a step is accepted when it is at most 1.
    max_steps : int
        Attempted steps (accepted and rejected) before the run gives up with status -1.
    progress : bool
        Shows a tqdm bar of t (refreshed at most five times a second); needs tqdm.
    jac : callable ``jac(t, y, *args)``, compiled function, array_like (n, n) or None
        The Jacobian df/dy for the implicit methods: a Python callable returning an (n, n)
        array (or SciPy sparse matrix), a compiled function with fun's C signature writing
        the n*n entries row-major to its third argument, a constant matrix, or None for
        forward differences (one call of fun per column, or per column group with
        ``jac_sparsity``/``lband``/``uband``; counted in ``nfev``).
        With ``lband`` (ml) and ``uband`` (mu), the Jacobian may also come as its band
        packed, as SciPy's LSODA takes it: shape (ml + mu + 1, n), ``packed[mu + i - j, j]``
        = dfi/dyj, never an n x n array. A Python callable may return either shape (a square
        result is always the full matrix, also when ml + mu + 1 == n; another shape is a
        ValueError naming both), and so may a constant array; a compiled function writes
        the packed band, (ml + mu + 1) * n doubles row-major, when it declares the signature
        ``void jac(double t, const double *y, double *J, int64_t n, int64_t lband,
        int64_t uband, void *user_data)`` (called with the two widths). Only the band's
        entries are read, in either form.
    jac_sparsity : array_like (n, n), optional; lband, uband : int, optional
        Where the Jacobian may be nonzero (or its band): difference Jacobians perturb
        columns that share no row together, one call of fun per group. Widths above n - 1
        count as n - 1, and one left out as n - 1.
    mass : array_like (n, n), optional
        Radau only: a constant mass matrix M, possibly singular, for M y' = fun(t, y).
    **options
        The keywords above with an explicit method, which has no use for them, and any other
        keyword are accepted with SciPy's warning: "The following arguments have no effect
        for a chosen solver: ...". A value of None is taken as not given.

    Returns an `OdeResult`: ``t`` (m,), ``y`` (n, m), ``sol``, ``t_events``, ``y_events``,
    ``nfev`` (the true number of calls of fun), ``njev`` and ``nlu`` (evaluations of jac
    and LU factorisations; 0 for the explicit methods), ``status`` (0 end
    reached, 1 a terminal event, -1 failed: max_steps used up or a step that no longer
    advances t), ``message`` and ``success``. Nothing fails silently: on failure ``t[-1]``
    is where the run stopped. The run ends once t is within 1e-12 * min(1, |t_end - t0|)
    of t_end.

    With first_step, min_step, max_step, max_steps, rtol and atol set to an
    ``_Tavilon.ode.RK45Options``' dt_init, dt_min, dt_max, max_steps, rtol and atol, and
    t_end - t0 >= 1, the accepted points are those of ``_Tavilon.ode.rk45``, bit for bit.
    """
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}; got {method!r}")
    if args is None:
        extra: tuple[Any, ...] = ()
    else:
        try:
            extra = tuple(args)
        except TypeError as e:
            raise TypeError(
                f"Supplied 'args' cannot be unpacked. Please supply `args` as a tuple (e.g. `args=({args},)`)"
            ) from e
    if method not in _stiff.IMPLICIT:
        # As SciPy: the implicit methods' keywords mean nothing to an explicit one.
        options = {"jac": jac, "jac_sparsity": jac_sparsity, "lband": lband, "uband": uband,
                   "mass": mass, **options}
        jac = jac_sparsity = lband = uband = mass = None
    _warn_unused(options)

    span = tuple(t_span)
    if len(span) != 2:
        raise ValueError(f"t_span must be a pair (t0, t_end); got {len(span)} values")
    t0, t_end = float(span[0]), float(span[1])
    if not (math.isfinite(t0) and math.isfinite(t_end)):
        raise ValueError(f"t_span must be finite; got ({t0!r}, {t_end!r})")
    if t0 == t_end:
        raise ValueError(f"t_span is empty: t0 == t_end == {t0!r}")
    if not math.isfinite(t_end - t0):
        raise ValueError(f"t_span is too long: t_end - t0 overflows for ({t0!r}, {t_end!r})")
    direction = 1.0 if t_end > t0 else -1.0

    y = np.asarray(y0)
    if y.ndim != 1:
        raise ValueError(f"y0 must be 1-D; got shape {y.shape}")
    if np.iscomplexobj(y):
        raise TypeError("y0 must be real; complex states are not supported")
    y = np.ascontiguousarray(y, dtype=np.float64)
    if not np.isfinite(y).all():
        raise ValueError("y0 must be finite")
    n = y.shape[0]
    rt = _tolerance(rtol, "rtol", n)
    at = _tolerance(atol, "atol", n)
    if not (rt.all() or at.all()) and ((rt == 0) & (at == 0)).any():
        raise ValueError("rtol and atol must not both be 0 for a component")

    if first_step is None:
        if method in _FIXED:
            raise ValueError(f"method {method!r} takes fixed steps: first_step (the step length) is required")
        step = 0.0
    else:
        step = float(first_step)
        if not (step > 0 and math.isfinite(step)):
            raise ValueError(f"first_step must be positive and finite; got {first_step!r}")
    max_step = float(max_step)
    if not max_step > 0:
        raise ValueError(f"max_step must be positive; got {max_step!r}")
    min_step = float(min_step)
    if not (min_step >= 0 and math.isfinite(min_step)):
        raise ValueError(f"min_step must be finite and non-negative; got {min_step!r}")
    if isinstance(max_steps, bool) or not isinstance(max_steps, numbers.Integral) or max_steps < 1:
        raise ValueError(f"max_steps must be a positive int; got {max_steps!r}")
    if max_steps > sys.maxsize:
        raise ValueError(f"max_steps must be at most {sys.maxsize}; got {max_steps!r}")

    te: np.ndarray | None = None
    if t_eval is not None:
        te = np.ascontiguousarray(t_eval, dtype=np.float64)
        if te.ndim != 1:
            raise ValueError(f"t_eval must be 1-D; got shape {te.shape}")
        lo, hi = min(t0, t_end), max(t0, t_end)
        if (te < lo).any() or (te > hi).any() or not np.isfinite(te).all():
            raise ValueError("values in t_eval are not within t_span")
        if (direction * np.diff(te) < 0).any():
            raise ValueError("values in t_eval must be sorted in the direction of integration")
    event_list, event_direction, event_max = _events(events)
    if method in _FIXED and (te is not None or dense_output or event_list):
        raise ValueError(
            "t_eval, dense_output and events need method='RK45', 'RK23' or 'DOP853' (a continuous extension)"
        )
    opts = _native.IvpOptions()
    keep = _stiff.configure(opts, method, n, extra, jac, jac_sparsity, lband, uband, mass)

    native = _callbacks.native_function(fun, _callbacks.RHS, "fun", extra)
    if native is None and not callable(fun):
        raise TypeError(f"`fun` must be callable or a compiled function; got {type(fun).__name__}")
    if vectorized and native is None:
        fun = _one_column(fun)

    bar: Any = None
    report: Any = None
    if progress:
        try:
            from tqdm import tqdm
        except ImportError as e:
            raise ImportError("progress=True needs tqdm: pip install tqdm") from e
        bar = tqdm(total=abs(t_end - t0), unit="t", unit_scale=True)

        def report(t: float) -> None:
            bar.n = abs(t - t0)
            bar.refresh()

    opts.method = getattr(_native.OdeMethod, method)
    opts.t0 = t0
    opts.t_end = t_end
    opts.y0 = y
    opts.rtol = rt
    opts.atol = at
    opts.first_step = step
    opts.min_step = min_step
    opts.max_step = max_step
    opts.max_steps = int(max_steps)
    opts.end_tol = 1e-12 * min(1.0, abs(t_end - t0))
    opts.t_eval = te
    opts.dense_output = bool(dense_output)
    opts.events = event_list
    opts.event_direction = event_direction
    opts.event_max = event_max
    opts.args = extra
    opts.progress = report
    address = None if native is None else (native.address, native.user_data)
    try:
        out = _native.solve_ivp(fun, address, opts)
        del keep
        if bar is not None and len(out["t"]):
            report(float(out["t"][-1]))
    finally:
        if bar is not None:
            bar.close()

    sol = None
    if dense_output:
        sol = OdeSolution(out["dense_t"], out["dense_h"], out["dense_y"], out["dense_q"])
    status = int(out["status"])
    return OdeResult(
        t=out["t"],
        y=out["y"].T,
        sol=sol,
        t_events=None if events is None else list(out["t_events"]),
        y_events=None if events is None else list(out["y_events"]),
        nfev=int(out["nfev"]),
        njev=int(out["njev"]),
        nlu=int(out["nlu"]),
        status=status,
        message=str(out["message"]),
        success=status >= 0,
    )
