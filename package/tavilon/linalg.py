"""Linear algebra on NumPy arrays, exact and reproducible.

Array-likes in, float64 ndarrays out, with the shapes and errors NumPy and SciPy users
expect. Every result is the same bits on every machine: the C++ work runs in a fixed
operation order, without fused multiply-adds and without threads. That work runs with the
interpreter lock released, on private copies of the inputs, so other Python threads keep
running meanwhile; these functions call no Python code of yours.

- ``solve``, ``inv``, ``lu_factor``/``lu_solve``: LU with partial pivoting (the core's
  elimination, same bits). A matrix is refused as singular when U has an exactly zero pivot
  or when the estimated reciprocal condition number (1-norm) is below machine epsilon.
- ``det``, ``slogdet``, ``lu``: the same factorisation, which never refuses: an exactly
  zero pivot gives a zero determinant.
- ``qr``: Householder QR, optionally with column pivoting (rank revealing).
- ``lstsq``: least squares by column-pivoted QR and a complete orthogonal decomposition:
  forward error of order cond(A) * eps, the rank decided relative to the largest diagonal
  of R, and the minimum-norm solution for that rank.
- ``matmul``: the exact product (each element summed in ascending index).
"""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
from numpy.linalg import LinAlgError

from . import _native

__all__ = [
    "LinAlgError",
    "det",
    "inv",
    "lstsq",
    "lu",
    "lu_factor",
    "lu_solve",
    "matmul",
    "qr",
    "slogdet",
    "solve",
]

Array = npt.NDArray[np.float64]
Index = npt.NDArray[np.intp]

_EPS = float(np.finfo(np.float64).eps)


def _as_float(a: npt.ArrayLike, name: str) -> Array:
    # Casting would drop the imaginary parts with no more than a warning.
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be an array of real numbers; it holds complex values")
    try:
        arr = np.asarray(a, dtype=np.float64)
    except TypeError as exc:
        raise TypeError(f"{name} must be an array of real numbers: {exc}") from None
    return arr


def _check_finite(arr: Array, check_finite: bool) -> None:
    if check_finite and not np.isfinite(arr).all():
        raise ValueError("array must not contain infs or NaNs")


def _matrix(a: npt.ArrayLike, check_finite: bool, square: bool = False) -> Array:
    arr = _as_float(a, "a")
    if arr.ndim != 2:
        raise LinAlgError(f"{arr.ndim}-dimensional array given. Array must be two-dimensional")
    if square and arr.shape[0] != arr.shape[1]:
        raise LinAlgError("Last 2 dimensions of the array must be square")
    _check_finite(arr, check_finite)
    return arr


def _private_copy(arr: Array) -> Array:
    # One copy, C-ordered, whatever the input's order: the kernels work in place on it.
    return np.array(arr, dtype=np.float64, order="C", copy=True)


def _rhs(b: npt.ArrayLike, n: int, check_finite: bool) -> tuple[Array, bool]:
    """b as a private C-ordered n x k copy, and whether it was 1-D."""
    arr = _as_float(b, "b")
    if arr.ndim not in (1, 2):
        raise ValueError(f"b must be 1-D or 2-D, got {arr.ndim}-D")
    if arr.shape[0] != n:
        raise ValueError(f"incompatible dimensions: a has {n} rows, b has {arr.shape[0]}")
    _check_finite(arr, check_finite)
    vector = arr.ndim == 1
    return _private_copy(arr.reshape(n, 1) if vector else arr), vector


def _factor(arr: Array, refuse: bool) -> tuple[Array, Index, int, float, int]:
    """LU of the checked square arr, in a private copy; with refuse, LinAlgError when it is
    singular or numerically singular. The last item is 0, or e when the elimination of arr
    overflowed and the factors are those of 2^-e arr (refuse only)."""
    lu_ = _private_copy(arr)
    piv, zero, rcond, shift = _native.lu_factor(lu_, refuse)
    if refuse:
        n = arr.shape[0]
        if zero < n:
            raise LinAlgError(f"Singular matrix: U[{zero}, {zero}] is exactly zero")
        if not rcond >= _EPS:
            raise LinAlgError(
                f"Singular matrix: reciprocal condition number {rcond:.3g} is below machine epsilon"
            )
    return lu_, piv, zero, rcond, shift


def solve(a: npt.ArrayLike, b: npt.ArrayLike, *, check_finite: bool = True) -> Array:
    """Solve ``a @ x = b`` for square ``a``; ``b`` is 1-D or 2-D (one column per system).

    LU with partial pivoting; the solution has the bits of the core's ``linalg.solve`` for
    every matrix the core accepts. Raises ``numpy.linalg.LinAlgError`` when ``a`` is
    singular or numerically singular (estimated reciprocal condition number below
    machine epsilon), ValueError on infs or NaNs unless ``check_finite=False``. The
    factorisation and the substitutions run with the interpreter lock released.
    """
    arr = _matrix(a, check_finite, square=True)
    x, vector = _rhs(b, arr.shape[0], check_finite)  # before the O(n^3) work
    lu_, piv, _, _, shift = _factor(arr, refuse=True)
    _native.lu_solve(lu_, piv, x)
    if shift:
        x = np.ldexp(x, -shift)
    return x[:, 0] if vector else x


def lu_factor(a: npt.ArrayLike, *, check_finite: bool = True) -> tuple[Array, Index]:
    """Factor ``a`` once for many ``lu_solve`` calls: returns ``(lu, piv)`` as SciPy does.

    ``lu`` holds the unit-lower multipliers below the diagonal and U on and above it;
    row ``i`` was exchanged with row ``piv[i]``. Unlike SciPy, a singular or numerically
    singular ``a`` raises ``numpy.linalg.LinAlgError`` here, so every ``lu_solve`` on the
    result is safe. Runs with the interpreter lock released.
    """
    lu_, piv, _, _, shift = _factor(_matrix(a, check_finite, square=True), refuse=True)
    if shift:
        raise LinAlgError(
            "Matrix too large to factor: U overflows the largest float; solve and inv take it "
            "at a smaller scale"
        )
    return lu_, piv


def lu_solve(
    lu_and_piv: tuple[npt.ArrayLike, npt.ArrayLike], b: npt.ArrayLike, *, check_finite: bool = True
) -> Array:
    """Solve ``a @ x = b`` from ``lu_factor(a)``; same bits as ``solve(a, b)``.

    Runs with the interpreter lock released.
    """
    lu_arg, piv_arg = lu_and_piv
    lu_ = np.ascontiguousarray(_matrix(lu_arg, check_finite, square=True))
    piv = np.asarray(piv_arg)
    if piv.size and not np.issubdtype(piv.dtype, np.integer):
        # Casting would truncate 0.9 to row 0 without a word.
        raise TypeError(f"piv must hold integers, as lu_factor returns them; got an array of {piv.dtype}")
    piv = piv.astype(np.intp, copy=False)
    x, vector = _rhs(b, lu_.shape[0], check_finite)
    _native.lu_solve(lu_, piv, x)
    return x[:, 0] if vector else x


def det(a: npt.ArrayLike, *, check_finite: bool = True) -> float:
    """Determinant of square ``a``: the sign of the row exchanges times U's diagonal,
    multiplied in ascending order. Never raises for singularity: an exactly zero pivot
    gives 0.0 (a nearly singular matrix gives a tiny determinant, as in NumPy)."""
    lu_, piv, zero, _, _ = _factor(_matrix(a, check_finite, square=True), refuse=False)
    n = lu_.shape[0]
    if zero < n:
        return 0.0
    d = -1.0 if int(np.count_nonzero(piv != np.arange(n))) % 2 else 1.0
    for u in np.diagonal(lu_).tolist():
        d = d * u
    return d


def slogdet(a: npt.ArrayLike, *, check_finite: bool = True) -> tuple[float, float]:
    """``(sign, logabsdet)`` of square ``a``, as ``numpy.linalg.slogdet``: no overflow or
    underflow of the determinant itself. ``(0.0, -inf)`` at an exactly zero pivot. The
    logarithms come from the C library (``math.log``), the one step whose last bit may
    differ between platforms."""
    lu_, piv, zero, _, _ = _factor(_matrix(a, check_finite, square=True), refuse=False)
    n = lu_.shape[0]
    if zero < n:
        return 0.0, -np.inf
    diag = np.diagonal(lu_)
    flips = int(np.count_nonzero(piv != np.arange(n))) + int(np.count_nonzero(diag < 0))
    logabs = 0.0
    for u in np.abs(diag).tolist():  # the C library's log, summed in ascending index
        logabs = logabs + math.log(u)
    return (-1.0 if flips % 2 else 1.0), logabs


def inv(a: npt.ArrayLike, *, check_finite: bool = True) -> Array:
    """Inverse of square ``a``, all columns substituted at once from one LU; the bits of
    the core's ``linalg.inv``. Raises ``numpy.linalg.LinAlgError`` as ``solve`` does, and
    when the matrix is so small in scale that its inverse overflows."""
    lu_, piv, _, rcond, shift = _factor(_matrix(a, check_finite, square=True), refuse=True)
    x = np.eye(lu_.shape[0])
    _native.lu_solve(lu_, piv, x)
    if shift:
        x = np.ldexp(x, -shift)
    if not np.isfinite(x).all():
        # A matrix that passed the condition test is finite: its scale alone is to blame.
        raise LinAlgError(
            f"Matrix inverse overflows: the matrix is well conditioned (reciprocal condition "
            f"number {rcond:.3g}) but so small that its inverse exceeds the largest float"
        )
    return x


def lu(a: npt.ArrayLike, *, check_finite: bool = True) -> tuple[Array, Array, Array]:
    """``(P, L, U)`` with ``a = P @ L @ U``, as ``scipy.linalg.lu`` for a square ``a``.

    Never raises for singularity: a column with an exactly zero pivot keeps zero
    multipliers. L and U have the bits of the core's ``linalg.lu``.
    """
    lu_, piv, _, _, _ = _factor(_matrix(a, check_finite, square=True), refuse=False)
    n = lu_.shape[0]
    perm = np.arange(n)
    for i, p in enumerate(piv.tolist()):
        perm[i], perm[p] = perm[p], perm[i]
    P = np.zeros((n, n))
    P[perm, np.arange(n)] = 1.0
    L = np.tril(lu_, -1) + np.eye(n)
    U = np.triu(lu_)
    return P, L, U


def qr(
    a: npt.ArrayLike,
    mode: Literal["full", "economic", "r"] = "full",
    pivoting: bool = False,
    *,
    check_finite: bool = True,
) -> Any:
    """Householder QR as ``scipy.linalg.qr``: ``Q, R`` (``a = Q @ R``), or ``Q, R, P``
    with ``pivoting=True`` (``a[:, P] = Q @ R``, ``|diag(R)|`` non-increasing). ``mode``
    is ``"full"`` (Q is m x m), ``"economic"`` (m x k, k = min(m, n)) or ``"r"`` (R alone:
    ``(R,)``, or ``(R, P)`` with pivoting).

    Blocked by panels of 32 columns through the exact product kernels. With pivoting, a
    matrix taller than wide is first reduced to its triangle, which is then factored with
    column pivoting, itself blocked by 32 steps. Runs with the interpreter lock released.
    """
    if mode not in ("full", "economic", "r"):
        raise ValueError(f"mode must be 'full', 'economic' or 'r', got {mode!r}")
    arr = _matrix(a, check_finite=False)  # checked while it is copied
    m, n = arr.shape
    k = min(m, n)
    q_cols = 0 if mode == "r" else (m if mode == "full" else k)
    R, Q, P = _native.qr(arr, bool(pivoting), q_cols, check_finite)
    if Q is None and mode != "r":
        Q = np.zeros((m, q_cols))  # no columns: nothing to form
    if mode != "economic" and m > k:
        R = np.vstack([R, np.zeros((m - k, n))])
    if mode == "r":
        return (R, P) if pivoting else (R,)
    return (Q, R, P) if pivoting else (Q, R)


def lstsq(
    a: npt.ArrayLike, b: npt.ArrayLike, rcond: float | None = None, *, check_finite: bool = True
) -> tuple[Array, Array, int, None]:
    """Least-squares solution of ``a @ x = b``: ``(x, residues, rank, None)``, the layout of
    ``scipy.linalg.lstsq(..., lapack_driver="gelsy")``.

    Column-pivoted Householder QR: the rank is the number of leading ``|R[i, i]|`` above
    ``rcond * |R[0, 0]|`` (default ``rcond = max(m, n) * eps``, the tolerance of
    ``numpy.linalg.matrix_rank``); the columns beyond the rank are removed by orthogonal
    transformations, so ``x`` is the minimum-norm solution for that rank. ``residues``
    holds the squared residual norm of each column of ``b`` (a 0-d value for 1-D ``b``)
    when m > n and the rank is n, else it is empty. Runs with the interpreter lock released.
    """
    arr = _matrix(a, check_finite=False)  # a and b are checked while they are copied
    m, n = arr.shape
    rhs = _as_float(b, "b")
    if rhs.ndim not in (1, 2):
        raise ValueError(f"b must be 1-D or 2-D, got {rhs.ndim}-D")
    if rhs.shape[0] != m:
        raise ValueError(f"incompatible dimensions: a has {m} rows, b has {rhs.shape[0]}")
    vector = rhs.ndim == 1
    cutoff = max(m, n) * _EPS if rcond is None else float(rcond)
    if not cutoff >= 0:
        raise ValueError(f"rcond must be a non-negative number or None; got {rcond!r}")
    x, res, rank = _native.lstsq(
        arr, rhs.reshape(m, 1) if vector else rhs, cutoff, bool(check_finite)
    )
    if vector:
        return x[:, 0], (res[0] if res.size else res), int(rank), None
    return x, res, int(rank), None


def matmul(a: npt.ArrayLike, b: npt.ArrayLike) -> Array:
    """The exact product ``a @ b``: each element summed from 0.0 in ascending index with
    every product rounded (no fused multiply-add), so the bits are the same on every
    machine, unlike a BLAS-backed ``@``. 1-D and 2-D operands, with NumPy's rules for 1-D
    ones. Runs with the interpreter lock released."""
    x = _as_float(a, "a")
    y = _as_float(b, "b")
    if x.ndim == 0 or y.ndim == 0:
        raise ValueError("matmul: Input operand does not have enough dimensions")
    if x.ndim > 2 or y.ndim > 2:
        raise ValueError("matmul: only 1-D and 2-D operands are supported")
    xm = x.reshape(1, -1) if x.ndim == 1 else x
    ym = y.reshape(-1, 1) if y.ndim == 1 else y
    if xm.shape[1] != ym.shape[0]:
        raise ValueError(
            f"matmul: Input operand 1 has a mismatch in its core dimension 0 "
            f"(size {ym.shape[0]} is different from {xm.shape[1]})"
        )
    c = _native.matmul(np.ascontiguousarray(xm), np.ascontiguousarray(ym))
    if x.ndim == 1 and y.ndim == 1:
        return c.reshape(())
    if x.ndim == 1:
        return c.reshape(c.shape[1])
    if y.ndim == 1:
        return c.reshape(c.shape[0])
    return c
