"""Linear algebra on NumPy arrays, exact and reproducible.

Array-likes in, float64 ndarrays out, with the shapes and errors NumPy and SciPy users
expect. Every result is the same bits on every machine: the C++ work runs in a fixed
operation order, without fused multiply-adds. That work runs with the interpreter lock
released, on private copies of the inputs, so other Python threads keep running meanwhile;
these functions call no Python code of yours.

``workers``, a keyword of every function here: how many threads share one call's products
and substitutions. By default (``None``) or with ``-1``, every core this process may run on
(``os.sched_getaffinity``); ``workers=1`` keeps the work on the calling thread; 0 or below -1
is a ValueError. Threads only share out whole rows or columns of each product, every element
computed by one thread with its sum in its usual order, so the bits are the same for every
value of ``workers``.

- ``solve``, ``inv``, ``lu_factor``/``lu_solve``: LU with partial pivoting (the core's
  elimination, same bits). A matrix is refused as singular when U has an exactly zero pivot
  or when the estimated reciprocal condition number (1-norm) is below machine epsilon.
- ``det``, ``slogdet``, ``lu``: the same factorisation, which never refuses: an exactly
  zero pivot gives a zero determinant (``lu`` takes rectangular matrices too).
- ``qr``: Householder QR, optionally with column pivoting (rank revealing).
- ``lstsq``: least squares by column-pivoted QR and a complete orthogonal decomposition:
  forward error of order cond(A) * eps, the rank decided relative to the largest diagonal
  of R, and the minimum-norm solution for that rank.
- ``matmul``: the exact product (each element summed in ascending index).
- ``cholesky``, ``cho_factor``/``cho_solve``, ``solve_triangular``: blocked Cholesky and
  substitution through the product kernels.
- ``eigh``/``eigvalsh``: Householder tridiagonalisation and implicit QL; ``svd``/``svdvals``:
  Householder bidiagonalisation and the Golub-Kahan implicit QR; ``pinv``, ``matrix_rank``,
  ``norm``, ``cond`` built on them. Vectors carry a fixed sign: in each eigenvector, and in
  each left singular vector (its right partner flipped with it), the component of largest
  magnitude (the first of equal ones) is positive.
- ``eig``/``eigvals``: balancing, Hessenberg reduction and the Francis double-shift QR
  iteration; ``eig``'s vectors by substitution in the real Schur form, each of unit 2-norm
  with its component of largest modulus real and positive.
- ``expm``: scaling and squaring with a Pade approximant, the degree by Al-Mohy and
  Higham's 2009 rules, every product through the exact kernel and the solve by LU.
"""

from __future__ import annotations

import math
import operator
import os
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
from numpy.linalg import LinAlgError

from . import _native

__all__ = [
    "LinAlgError",
    "cho_factor",
    "cho_solve",
    "cholesky",
    "cond",
    "det",
    "eig",
    "eigh",
    "eigvals",
    "eigvalsh",
    "expm",
    "inv",
    "lstsq",
    "lu",
    "lu_factor",
    "lu_solve",
    "matmul",
    "matrix_rank",
    "norm",
    "pinv",
    "qr",
    "slogdet",
    "solve",
    "solve_triangular",
    "svd",
    "svdvals",
]

Array = npt.NDArray[np.float64]
Index = npt.NDArray[np.intp]

_EPS = float(np.finfo(np.float64).eps)


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity masks on this platform
        return os.cpu_count() or 1


def _workers(workers: int | None) -> int:
    """The thread count asked for: None and -1 mean every core this process may use."""
    if workers is None:
        return _cores()
    try:
        count = operator.index(workers)
    except TypeError:
        raise TypeError(
            f"workers must be an int or None, not {type(workers).__name__}"
        ) from None
    if count == -1:
        return _cores()
    if count < 1:
        raise ValueError(f"workers must be a positive int or -1, got {count}")
    return count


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


def _factor(
    arr: Array, refuse: bool, workers: int, check_finite: bool = False, rhs: Array | None = None
) -> tuple[Array, Index, int, float, int]:
    """LU of the square arr, in a private copy taken (and with check_finite, checked for infs
    and NaNs) in C++ over the workers; with refuse, LinAlgError when it is singular or
    numerically singular. The last item is 0, or e when the elimination of arr overflowed and
    the factors are those of 2^-e arr (refuse only). rhs, a private copy from _rhs, is
    overwritten by its solution from those factors."""
    lu_, piv, zero, rcond, shift = _native.lu_factor(arr, check_finite, refuse, rhs, workers)
    if refuse:
        n = arr.shape[0]
        if zero < n:
            raise LinAlgError(f"Singular matrix: U[{zero}, {zero}] is exactly zero")
        if not rcond >= _EPS:
            raise LinAlgError(
                f"Singular matrix: reciprocal condition number {rcond:.3g} is below machine epsilon"
            )
    return lu_, piv, zero, rcond, shift


def solve(
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    *,
    lower: bool = False,
    assume_a: str = "gen",
    check_finite: bool = True,
    workers: int | None = None,
) -> Array:
    """Solve ``a @ x = b`` for square ``a``; ``b`` is 1-D or 2-D (one column per system).

    LU with partial pivoting; the solution has the bits of the core's ``linalg.solve`` for
    every matrix the core accepts. Raises ``numpy.linalg.LinAlgError`` when ``a`` is
    singular or numerically singular (estimated reciprocal condition number below
    machine epsilon), ValueError on infs or NaNs unless ``check_finite=False``. The
    factorisation and the substitutions run with the interpreter lock released.

    ``assume_a`` as in SciPy: ``"pos"`` (positive definite) solves by ``cho_factor``'s
    Cholesky factor of the triangle ``lower`` names, and raises ``LinAlgError`` naming the
    leading minor that is not positive definite; ``"sym"``/``"her"`` read that triangle
    alone and solve by LU; ``"lower triangular"``/``"upper triangular"``/``"diagonal"`` by
    substitution, as ``solve_triangular``; the other kinds by LU on the whole matrix.
    """
    kind = _ASSUME.get(assume_a)
    if kind is None:
        raise ValueError(f"{assume_a!r} is not a recognized matrix structure")
    count = _workers(workers)
    general = kind == "gen"  # the whole of a is checked as it is copied for its LU
    arr = _matrix(a, check_finite and not general, square=True)
    try:
        x, vector = _rhs(b, arr.shape[0], check_finite)  # before the O(n^3) work
    except Exception:
        if general and check_finite and not np.isfinite(arr).all():
            # a is looked at before b, as a whole check of a in advance would have it.
            raise ValueError("array must not contain infs or NaNs") from None
        raise
    if kind == "pos":
        _cho_solve_into(_cho_factor(arr, lower, count), True, x, count)
    elif kind in ("lower", "upper", "diagonal"):
        t = np.diag(np.diagonal(arr)) if kind == "diagonal" else arr
        _triangular_into(t, kind == "lower", False, x, count)
    else:
        if kind == "sym":
            arr = _symmetric_from(arr, lower)
        _, _, _, _, shift = _factor(arr, True, count, check_finite and general, rhs=x)
        if shift:
            x = np.ldexp(x, -shift)
    return x[:, 0] if vector else x


def lu_factor(
    a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None
) -> tuple[Array, Index]:
    """Factor ``a`` once for many ``lu_solve`` calls: returns ``(lu, piv)`` as SciPy does.

    ``lu`` holds the unit-lower multipliers below the diagonal and U on and above it;
    row ``i`` was exchanged with row ``piv[i]``. Unlike SciPy, a singular or numerically
    singular ``a`` raises ``numpy.linalg.LinAlgError`` here, so every ``lu_solve`` on the
    result is safe. Runs with the interpreter lock released.
    """
    count = _workers(workers)
    arr = _matrix(a, False, square=True)
    lu_, piv, _, _, shift = _factor(arr, True, count, check_finite)
    if shift:
        raise LinAlgError(
            "Matrix too large to factor: U overflows the largest float; solve and inv take it "
            "at a smaller scale"
        )
    return lu_, piv


def lu_solve(
    lu_and_piv: tuple[npt.ArrayLike, npt.ArrayLike],
    b: npt.ArrayLike,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Array:
    """Solve ``a @ x = b`` from ``lu_factor(a)``; same bits as ``solve(a, b)``.

    Runs with the interpreter lock released.
    """
    count = _workers(workers)
    lu_arg, piv_arg = lu_and_piv
    lu_ = np.ascontiguousarray(_matrix(lu_arg, check_finite, square=True))
    piv = np.asarray(piv_arg)
    if piv.size and not np.issubdtype(piv.dtype, np.integer):
        # Casting would truncate 0.9 to row 0 without a word.
        raise TypeError(f"piv must hold integers, as lu_factor returns them; got an array of {piv.dtype}")
    piv = piv.astype(np.intp, copy=False)
    x, vector = _rhs(b, lu_.shape[0], check_finite)
    _native.lu_solve(lu_, piv, x, count)
    return x[:, 0] if vector else x


def det(a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None) -> float:
    """Determinant of square ``a``: the sign of the row exchanges times U's diagonal,
    multiplied in ascending order. Never raises for singularity: an exactly zero pivot
    gives 0.0 (a nearly singular matrix gives a tiny determinant, as in NumPy)."""
    count = _workers(workers)
    arr = _matrix(a, False, square=True)
    lu_, piv, zero, _, _ = _factor(arr, False, count, check_finite)
    n = lu_.shape[0]
    if zero < n:
        return 0.0
    d = -1.0 if int(np.count_nonzero(piv != np.arange(n))) % 2 else 1.0
    for u in np.diagonal(lu_).tolist():
        d = d * u
    return d


def slogdet(
    a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None
) -> tuple[float, float]:
    """``(sign, logabsdet)`` of square ``a``, as ``numpy.linalg.slogdet``: no overflow or
    underflow of the determinant itself. ``(0.0, -inf)`` at an exactly zero pivot. The
    logarithms come from the C library (``math.log``), the one step whose last bit may
    differ between platforms."""
    count = _workers(workers)
    arr = _matrix(a, False, square=True)
    lu_, piv, zero, _, _ = _factor(arr, False, count, check_finite)
    n = lu_.shape[0]
    if zero < n:
        return 0.0, -np.inf
    diag = np.diagonal(lu_)
    flips = int(np.count_nonzero(piv != np.arange(n))) + int(np.count_nonzero(diag < 0))
    logabs = 0.0
    for u in np.abs(diag).tolist():  # the C library's log, summed in ascending index
        logabs = logabs + math.log(u)
    return (-1.0 if flips % 2 else 1.0), logabs


def inv(a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None) -> Array:
    """Inverse of square ``a``, all columns substituted at once from one LU; the bits of
    the core's ``linalg.inv``. Raises ``numpy.linalg.LinAlgError`` as ``solve`` does, and
    when the matrix is so small in scale that its inverse overflows."""
    count = _workers(workers)
    lu_, piv, _, rcond, shift = _factor(_matrix(a, False, square=True), True, count, check_finite)
    x = np.eye(lu_.shape[0])
    _native.lu_solve(lu_, piv, x, count)
    if shift:
        x = np.ldexp(x, -shift)
    if not np.isfinite(x).all():
        # A matrix that passed the condition test is finite: its scale alone is to blame.
        raise LinAlgError(
            f"Matrix inverse overflows: the matrix is well conditioned (reciprocal condition "
            f"number {rcond:.3g}) but so small that its inverse exceeds the largest float"
        )
    return x


def lu(
    a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None
) -> tuple[Array, Array, Array]:
    """``(P, L, U)`` with ``a = P @ L @ U``, as ``scipy.linalg.lu``: for an m x n ``a``,
    P is m x m, L m x k with a unit diagonal, U k x n (k = min(m, n)).

    Never raises for singularity: a column with an exactly zero pivot keeps zero
    multipliers. For a square ``a``, L and U have the bits of the core's ``linalg.lu``;
    a rectangular one is eliminated column by column with the same pivot rule (the largest
    magnitude, the first of equal ones).
    """
    count = _workers(workers)
    arr = _matrix(a, False)
    m, n = arr.shape
    if m != n:  # a square one is checked as it is copied for its LU
        _check_finite(arr, check_finite)
    k = min(m, n)
    if arr.size == 0:  # SciPy's shapes for an empty matrix
        return np.empty((0, 0)), np.empty((m, k)), np.empty((k, n))
    if m == n:
        lu_, piv, _, _, _ = _factor(arr, False, count, check_finite)
    else:
        lu_ = _private_copy(arr)
        piv = _native.rectangular_lu(lu_)
    perm = np.arange(m)
    for i, p in enumerate(piv.tolist()):
        perm[i], perm[p] = perm[p], perm[i]
    P = np.zeros((m, m))
    P[perm, np.arange(m)] = 1.0
    L = np.tril(lu_[:, :k], -1) + np.eye(m, k)
    U = np.triu(lu_[:k, :])
    return P, L, U


def qr(
    a: npt.ArrayLike,
    mode: Literal["full", "economic", "r"] = "full",
    pivoting: bool = False,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Any:
    """Householder QR as ``scipy.linalg.qr``: ``Q, R`` (``a = Q @ R``), or ``Q, R, P``
    with ``pivoting=True`` (``a[:, P] = Q @ R``, ``|diag(R)|`` non-increasing). ``mode``
    is ``"full"`` (Q is m x m), ``"economic"`` (m x k, k = min(m, n)) or ``"r"`` (R alone:
    ``(R,)``, or ``(R, P)`` with pivoting).

    Blocked by panels of 32 columns through the exact product kernels. With pivoting, a
    matrix taller than wide is first reduced to its triangle, which is then factored with
    column pivoting, itself blocked by 32 steps. Runs with the interpreter lock released.
    """
    count = _workers(workers)
    if mode not in ("full", "economic", "r"):
        raise ValueError(f"mode must be 'full', 'economic' or 'r', got {mode!r}")
    arr = _matrix(a, check_finite=False)  # checked while it is copied
    m, n = arr.shape
    k = min(m, n)
    q_cols = 0 if mode == "r" else (m if mode == "full" else k)
    R, Q, P = _native.qr(arr, bool(pivoting), q_cols, check_finite, count)
    if Q is None and mode != "r":
        Q = np.zeros((m, q_cols))  # no columns: nothing to form
    if mode != "economic" and m > k:
        R = np.vstack([R, np.zeros((m - k, n))])
    if mode == "r":
        return (R, P) if pivoting else (R,)
    return (Q, R, P) if pivoting else (Q, R)


def lstsq(
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    rcond: float | None = None,
    *,
    check_finite: bool = True,
    workers: int | None = None,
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
    count = _workers(workers)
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
        arr, rhs.reshape(m, 1) if vector else rhs, cutoff, bool(check_finite), count
    )
    if vector:
        return x[:, 0], (res[0] if res.size else res), int(rank), None
    return x, res, int(rank), None


def matmul(a: npt.ArrayLike, b: npt.ArrayLike, *, workers: int | None = None) -> Array:
    """The exact product ``a @ b``: each element summed from 0.0 in ascending index with
    every product rounded (no fused multiply-add), so the bits are the same on every
    machine, unlike a BLAS-backed ``@``. 1-D and 2-D operands, with NumPy's rules for 1-D
    ones. Runs with the interpreter lock released."""
    count = _workers(workers)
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
    c = _native.matmul(np.ascontiguousarray(xm), np.ascontiguousarray(ym), count)
    if x.ndim == 1 and y.ndim == 1:
        return c.reshape(())
    if x.ndim == 1:
        return c.reshape(c.shape[1])
    if y.ndim == 1:
        return c.reshape(c.shape[0])
    return c


# --- Decompositions: Cholesky, triangular solves, symmetric eigenproblems, SVD -------------

_ASSUME = {
    "gen": "gen",
    "general": "gen",
    "sym": "sym",
    "symmetric": "sym",
    "her": "sym",
    "hermitian": "sym",
    "pos": "pos",
    "positive definite": "pos",
    "lower triangular": "lower",
    "upper triangular": "upper",
    "diagonal": "diagonal",
    "tridiagonal": "gen",
    "banded": "gen",
}


def _symmetric_from(arr: Array, lower: bool) -> Array:
    """The symmetric matrix one triangle of arr describes."""
    t = np.tril(arr) if lower else np.triu(arr)
    return t + np.tril(t, -1).T if lower else t + np.triu(t, 1).T


def _cho_factor(arr: Array, lower: bool, count: int, what: str = "the array") -> Array:
    """L with L @ L.T = arr from arr's lower triangle (its upper one when not lower), as a
    fresh C-ordered array whose strict upper triangle is zero; LinAlgError naming the first
    leading minor that is not positive definite."""
    c = _private_copy(arr if lower else arr.T)
    info = _native.cholesky(c, count)
    if info < arr.shape[0]:
        raise LinAlgError(f"{info + 1}-th leading minor of {what} is not positive definite")
    return np.tril(c)


def _triangular_into(t: Array, lower: bool, transpose: bool, x: Array, count: int) -> None:
    """x overwritten by t^-1 x (t^-T x with transpose), t's triangle named by lower."""
    if transpose:
        t, lower = t.T, not lower
    diag = np.diagonal(t)
    zero = np.flatnonzero(diag == 0.0)
    if zero.size:
        raise LinAlgError(f"singular matrix: resolution failed at diagonal {int(zero[0])}")
    _native.triangular_solve(np.ascontiguousarray(t), lower, x, count)


def _cho_solve_into(c: Array, lower: bool, x: Array, count: int) -> None:
    """x overwritten by (L L^T)^-1 x, L = c's lower triangle (U^T, U = c's upper, if not)."""
    if lower:
        _native.triangular_solve(np.ascontiguousarray(c), True, x, count)
        _native.triangular_solve(np.ascontiguousarray(c.T), False, x, count)
    else:
        _native.triangular_solve(np.ascontiguousarray(c.T), True, x, count)
        _native.triangular_solve(np.ascontiguousarray(c), False, x, count)


def cholesky(
    a: npt.ArrayLike,
    lower: bool = False,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Array:
    """Cholesky factor of the symmetric positive definite ``a``, as ``scipy.linalg.cholesky``:
    upper triangular ``U`` with ``a = U.T @ U`` (reading ``a``'s upper triangle), or with
    ``lower=True`` lower triangular ``L`` with ``a = L @ L.T`` (reading the lower one).

    Blocked by 128 columns through the exact product kernels; ``cholesky(a, lower=True)``
    is bit for bit ``cholesky(a).T`` for symmetric ``a``. Raises ``LinAlgError`` naming the
    first leading minor that is not positive definite. Runs with the interpreter lock
    released.
    """
    count = _workers(workers)
    arr = _matrix(a, check_finite, square=True)
    L = _cho_factor(arr, lower, count)
    return L if lower else np.ascontiguousarray(L.T)


def cho_factor(
    a: npt.ArrayLike,
    lower: bool = False,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> tuple[Array, bool]:
    """``(c, lower)`` for ``cho_solve``, as ``scipy.linalg.cho_factor``: the factor in the
    triangle ``lower`` names, ``a``'s own entries in the other one."""
    count = _workers(workers)
    arr = _matrix(a, check_finite, square=True)
    L = _cho_factor(arr, lower, count)
    c = L + np.triu(arr, 1) if lower else L.T + np.tril(arr, -1)
    return np.ascontiguousarray(c), bool(lower)


def cho_solve(
    c_and_lower: tuple[npt.ArrayLike, bool],
    b: npt.ArrayLike,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Array:
    """Solve ``a @ x = b`` from ``cho_factor(a)``: a forward and a backward substitution
    with the factor (its other triangle is not read). Runs with the interpreter lock
    released."""
    count = _workers(workers)
    c_arg, lower = c_and_lower
    c = _matrix(c_arg, check_finite, square=True)
    x, vector = _rhs(b, c.shape[0], check_finite)
    _cho_solve_into(c, bool(lower), x, count)
    return x[:, 0] if vector else x


def solve_triangular(
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    trans: int | str = 0,
    lower: bool = False,
    unit_diagonal: bool = False,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Array:
    """Solve ``a @ x = b`` (``trans=0`` or ``"N"``) or ``a.T @ x = b`` (``1``, ``"T"``, and
    ``2``, ``"C"`` for real ``a``) for triangular ``a``, as ``scipy.linalg.solve_triangular``:
    only the triangle ``lower`` names is read, its diagonal taken as ones with
    ``unit_diagonal``. The kernels' substitution: each unknown is its right-hand side minus
    the known terms in ascending index, divided by the diagonal. An exactly zero diagonal
    entry raises ``LinAlgError``. Runs with the interpreter lock released.
    """
    modes = {0: False, 1: True, 2: True, "N": False, "T": True, "C": True}
    if trans not in modes:
        raise ValueError(f"trans must be 0, 1, 2, 'N', 'T' or 'C', got {trans!r}")
    count = _workers(workers)
    arr = _matrix(a, check_finite, square=True)
    x, vector = _rhs(b, arr.shape[0], check_finite)
    t = arr
    if unit_diagonal:
        t = _private_copy(arr)
        np.fill_diagonal(t, 1.0)
    _triangular_into(t, bool(lower), modes[trans], x, count)
    return x[:, 0] if vector else x


def _orient(z: Array) -> Array:
    """-1.0 for each column of z whose first component of largest magnitude is negative,
    else 1.0."""
    if z.shape[0] == 0:
        return np.ones(z.shape[1])
    lead = z[np.argmax(np.abs(z), axis=0), np.arange(z.shape[1])]
    return np.where(lead < 0.0, -1.0, 1.0)


def _subset(subset_by_index: Any, n: int) -> tuple[int, int]:
    if subset_by_index is None:
        return 0, n
    lo, hi = (int(i) for i in subset_by_index)
    if not 0 <= lo <= hi < n:
        raise ValueError(
            f"Requested eigenvalue indices are not valid. Valid range is [0, {n - 1}] and "
            f"start <= end, but start={lo}, end={hi} is given"
        )
    return lo, hi + 1


def eigh(
    a: npt.ArrayLike,
    b: npt.ArrayLike | None = None,
    *,
    lower: bool = True,
    eigvals_only: bool = False,
    check_finite: bool = True,
    subset_by_index: Any = None,
    workers: int | None = None,
) -> Any:
    """Eigenvalues (ascending) and eigenvectors (columns) of the symmetric ``a``, as
    ``scipy.linalg.eigh``: ``w`` or ``(w, v)`` with ``a @ v = v * w``. Only the triangle
    ``lower`` names is read. With ``b`` (symmetric positive definite) the generalised
    problem ``a @ v = b @ v * w``, ``v.T @ b @ v = I``, reduced through ``b``'s Cholesky
    factor ``L`` to ``L^-1 a L^-T``. ``subset_by_index=(lo, hi)`` keeps eigenvalues lo to
    hi (inclusive) and forms only their vectors.

    Householder tridiagonalisation and the implicit QL iteration with Wilkinson's shift;
    the eigenvalues have the same bits with or without vectors. Each eigenvector's
    component of largest magnitude (the first of equal ones) is positive. Raises
    ``LinAlgError`` if the iteration does not converge or ``b`` is not positive definite.
    Runs with the interpreter lock released.
    """
    count = _workers(workers)
    arr = _matrix(a, check_finite, square=True)
    n = arr.shape[0]
    lo, hi = _subset(subset_by_index, n)
    if b is None:
        c = _private_copy(arr if lower else arr.T)
        L = None
    else:
        barr = _as_float(b, "b")
        if barr.shape != arr.shape:
            raise ValueError(f"wrong b dimensions {barr.shape}, should be {arr.shape}")
        _check_finite(barr, check_finite)
        L = _cho_factor(barr, lower, count, "B")
        # L^-1 A L^-T: L^-1 A, transposed (A symmetric), then L^-1 again.
        c = _private_copy(_symmetric_from(arr, lower))
        _native.triangular_solve(L, True, c, count)
        c = _private_copy(c.T)
        _native.triangular_solve(L, True, c, count)
    w, v, converged = _native.eigh(c, not eigvals_only, lo, hi, count)
    if not converged:
        raise LinAlgError("eigenvalue algorithm did not converge")
    w = w[lo:hi]
    if eigvals_only:
        return w
    assert v is not None
    if L is not None:
        _native.triangular_solve(np.ascontiguousarray(L.T), False, v, count)
    return w, v * _orient(v)


def eigvalsh(
    a: npt.ArrayLike,
    b: npt.ArrayLike | None = None,
    *,
    lower: bool = True,
    check_finite: bool = True,
    subset_by_index: Any = None,
    workers: int | None = None,
) -> Array:
    """The eigenvalues of ``eigh``, ascending, with the same bits, without the vectors."""
    w: Array = eigh(
        a, b, lower=lower, eigvals_only=True, check_finite=check_finite,
        subset_by_index=subset_by_index, workers=workers,
    )
    return w


def eigvals(
    a: npt.ArrayLike,
    b: None = None,
    overwrite_a: bool = False,
    check_finite: bool = True,
    homogeneous_eigvals: bool = False,
) -> npt.NDArray[np.complex128]:
    """Eigenvalues of the general square ``a``, as ``scipy.linalg.eigvals``: complex128, in
    the order the iteration deflates them, a complex pair as ``x + iy, x - iy`` (y > 0) in
    consecutive places.

    Balancing by exact powers of two, Householder reduction to Hessenberg form and the
    shifted Francis double-shift QR iteration, each in a fixed order, so the bits are the
    same on every machine. The generalised problem (``b``) is not supported. Raises
    ``LinAlgError`` for a non-square ``a`` or when the iteration does not converge (30 steps
    for one eigenvalue), and ValueError on infs or NaNs (the iteration cannot take them,
    whatever ``check_finite`` says). Runs with the interpreter lock released.
    """
    if b is not None:
        raise NotImplementedError("eigvals: the generalised problem (b) is not supported")
    arr = _matrix(a, True, square=True)
    re, im, converged = _native.eigvals(_private_copy(arr))
    if not converged:
        raise LinAlgError("eig algorithm did not converge")
    w: npt.NDArray[np.complex128] = re + 1j * im
    if homogeneous_eigvals:
        return np.vstack([w, np.ones_like(w)])
    return w


def eig(
    a: npt.ArrayLike,
    b: None = None,
    left: bool = False,
    right: bool = True,
    overwrite_a: bool = False,
    check_finite: bool = True,
    homogeneous_eigvals: bool = False,
) -> Any:
    """Eigenvalues and eigenvectors of the general square ``a``, as ``scipy.linalg.eig``:
    ``w``, ``(w, vr)``, ``(w, vl)`` or ``(w, vl, vr)`` after ``left`` and ``right``, with
    ``a @ vr[:, i] = w[i] * vr[:, i]`` and ``vl[:, i].conj() @ a = w[i] * vl[:, i].conj()``.

    ``w`` is complex128 and has the very bits of ``eigvals(a)``: same order, a complex pair
    as ``x + iy, x - iy`` (y > 0) side by side. The vectors are float64 when every
    eigenvalue is real and complex128 otherwise (as SciPy's), one per column; the vector of
    ``x - iy`` is the conjugate of that of ``x + iy``. Each vector has unit 2-norm and its
    component of largest modulus (the first of equal ones) real and positive, so the same
    matrix gives the same vectors everywhere.

    The iteration runs on the balanced Hessenberg matrix with its transforms accumulated;
    the eigenvectors of the real Schur form come by substitution, then go back through the
    Schur vectors and the balancing. The generalised problem (``b``) is not supported.
    Raises ``LinAlgError`` for a non-square ``a`` or when the iteration does not converge
    (30 steps for one eigenvalue), and ValueError on infs or NaNs (whatever
    ``check_finite`` says). Runs with the interpreter lock released.
    """
    if b is not None:
        raise NotImplementedError("eig: the generalised problem (b) is not supported")
    arr = _matrix(a, True, square=True)
    re, im, cl, cr, converged = _native.eig(_private_copy(arr), bool(left), bool(right))
    if not converged:
        raise LinAlgError("eig algorithm did not converge")
    w: npt.NDArray[np.complex128] = re + 1j * im
    if homogeneous_eigvals:
        w = np.vstack([w, np.ones_like(w)])
    if not (left or right):
        return w
    vl: Any = cl
    vr: Any = cr
    if not im.any():  # every eigenvalue real: real vectors, as SciPy's
        vl = None if cl is None else cl.real.copy()
        vr = None if cr is None else cr.real.copy()
    if left and right:
        return w, vl, vr
    return (w, vl) if left else (w, vr)


def svd(
    a: npt.ArrayLike,
    full_matrices: bool = True,
    compute_uv: bool = True,
    *,
    check_finite: bool = True,
    workers: int | None = None,
) -> Any:
    """Singular value decomposition ``a = U @ diag(s) @ Vh`` as ``scipy.linalg.svd``:
    ``(U, s, Vh)`` with ``s`` descending, ``U`` m x m and ``Vh`` n x n (m x k and k x n with
    ``full_matrices=False``, k = min(m, n)), or ``s`` alone without ``compute_uv``.

    Householder bidiagonalisation and the implicit-shift QR iteration of Golub and Kahan;
    the singular values have the same bits with or without vectors. Each of the first k
    columns of ``U`` has its component of largest magnitude (the first of equal ones)
    positive, its row of ``Vh`` flipped with it; the further columns of ``U`` and rows of
    ``Vh`` (full_matrices) follow the same rule on their own. Raises ``LinAlgError`` if the
    iteration does not converge. Runs with the interpreter lock released.
    """
    count = _workers(workers)
    arr = _matrix(a, check_finite)
    m, n = arr.shape
    s, u, vt, converged = _native.svd(
        _private_copy(arr), bool(compute_uv), bool(full_matrices), count
    )
    if not converged:
        raise LinAlgError("SVD did not converge")
    if not compute_uv:
        return s
    assert u is not None and vt is not None
    k = min(m, n)
    su = _orient(u)
    u = u * su
    sv = np.ones(vt.shape[0])
    sv[:k] = su[:k]
    if vt.shape[0] > k:
        sv[k:] = _orient(vt[k:].T)
    return u, s, vt * sv[:, None]


def svdvals(
    a: npt.ArrayLike, *, check_finite: bool = True, workers: int | None = None
) -> Array:
    """The singular values of ``svd``, descending, with the same bits, without vectors."""
    s: Array = svd(a, compute_uv=False, check_finite=check_finite, workers=workers)
    return s


def pinv(
    a: npt.ArrayLike,
    *,
    atol: float | None = None,
    rtol: float | None = None,
    return_rank: bool = False,
    check_finite: bool = True,
    workers: int | None = None,
) -> Any:
    """Moore-Penrose pseudo-inverse as ``scipy.linalg.pinv``: from the economy SVD, keeping
    the singular values above ``atol + rtol * s.max()`` (defaults 0 and ``max(m, n) * eps``);
    ``(x, rank)`` with ``return_rank``. The product is the exact ``matmul``."""
    arr = _matrix(a, check_finite)
    m, n = arr.shape
    if atol is not None and atol < 0 or rtol is not None and rtol < 0:
        raise ValueError("atol and rtol values must be positive.")
    count = _workers(workers)
    u, s, vh = svd(arr, full_matrices=False, check_finite=False, workers=count)
    top = float(s[0]) if s.size else 0.0
    cutoff = (0.0 if atol is None else float(atol)) + (
        max(m, n) * _EPS if rtol is None else float(rtol)
    ) * top
    rank = int(np.count_nonzero(s > cutoff))
    scaled = u[:, :rank] / s[:rank]
    x = matmul(np.ascontiguousarray(vh[:rank].T), np.ascontiguousarray(scaled.T), workers=count)
    return (x, rank) if return_rank else x


def matrix_rank(A: npt.ArrayLike, tol: float | None = None) -> int:
    """Rank as ``numpy.linalg.matrix_rank``: the number of singular values above ``tol``,
    by default ``s.max() * max(m, n) * eps``. A 0-D or 1-D ``A`` has rank 1 unless it is
    all zeros."""
    arr = _as_float(A, "A")
    if arr.ndim < 2:
        return int(not np.all(arr == 0))
    if arr.ndim > 2:
        raise LinAlgError(f"{arr.ndim}-dimensional array given. Array must be two-dimensional")
    s = svdvals(arr, check_finite=False)
    if tol is None:
        tol = (float(s[0]) if s.size else 0.0) * max(arr.shape) * _EPS
    return int(np.count_nonzero(s > tol))


def _sum(x: Array, axis: int) -> Array:
    # Left to right in ascending index along the axis, whatever NumPy's own sum does.
    if x.shape[axis] == 0:
        return np.zeros(np.delete(np.array(x.shape), axis).tolist())
    out: Array = np.take(np.cumsum(x, axis=axis), -1, axis=axis)
    return out


def _svals_last2(x: Array) -> Array:
    """Singular values of each matrix held in x's last two axes."""
    flat = x.reshape((-1,) + x.shape[-2:])
    s = [svdvals(m, check_finite=False) for m in flat]
    k = min(x.shape[-2:])
    return np.array(s).reshape(x.shape[:-2] + (k,))


def norm(
    x: npt.ArrayLike, ord: Any = None, axis: Any = None, keepdims: bool = False
) -> Any:
    """Matrix or vector norm as ``numpy.linalg.norm``, with its ``ord``, ``axis`` and
    ``keepdims``. Sums run left to right in ascending index (not NumPy's pairwise order),
    so the bits are fixed; ``ord=2``, ``-2`` and ``"nuc"`` come from ``svdvals``."""
    arr = _as_float(x, "x")
    nd = arr.ndim
    r: Any
    if axis is None:
        if ord is None or (ord in ("f", "fro") and nd == 2) or (ord == 2 and nd == 1):
            flat = arr.ravel()
            r = math.sqrt(float(_sum(flat * flat, 0))) if flat.size else 0.0
            if keepdims:
                return np.full((1,) * nd, r)
            return np.float64(r)
        axis = tuple(range(nd))
    elif not isinstance(axis, tuple):
        axis = (int(axis),)
    if len(axis) == 1:
        ax = axis[0] % nd if nd else axis[0]
        if ord in ("fro", "nuc", "f") or isinstance(ord, str):
            raise ValueError(f"Invalid norm order '{ord}' for vectors")
        a = np.abs(arr)
        if ord == np.inf:
            r = a.max(axis=ax)
        elif ord == -np.inf:
            r = a.min(axis=ax)
        elif ord == 0:
            r = _sum((arr != 0).astype(np.float64), ax)
        elif ord == 1:
            r = _sum(a, ax)
        elif ord is None or ord == 2:
            r = np.sqrt(_sum(arr * arr, ax))
        else:
            p = float(ord)
            with np.errstate(divide="ignore"):
                r = _sum(a**p, ax) ** (1.0 / p)
        return np.expand_dims(r, ax) if keepdims else r
    if len(axis) != 2:
        raise ValueError("Improper number of dimensions to norm.")
    r_ax, c_ax = (axis[0] % nd, axis[1] % nd)
    if r_ax == c_ax:
        raise ValueError("Duplicate axes given.")
    a = np.abs(arr)
    if ord in (2, -2, "nuc"):
        s = _svals_last2(np.moveaxis(arr, (r_ax, c_ax), (-2, -1)))
        if ord == 2:
            r = s[..., 0] if s.shape[-1] else np.zeros(s.shape[:-1])
        elif ord == -2:
            r = s[..., -1]
        else:
            r = _sum(s, s.ndim - 1)
    elif ord in (1, -1):
        sums = _sum(a, r_ax)
        c = c_ax - 1 if c_ax > r_ax else c_ax
        r = sums.max(axis=c) if ord == 1 else sums.min(axis=c)
    elif ord in (np.inf, -np.inf):
        sums = _sum(a, c_ax)
        rr = r_ax - 1 if r_ax > c_ax else r_ax
        r = sums.max(axis=rr) if ord == np.inf else sums.min(axis=rr)
    elif ord in (None, "fro", "f"):
        sq = np.moveaxis(arr * arr, (r_ax, c_ax), (-2, -1))
        sq = sq.reshape(sq.shape[:-2] + (-1,))
        r = np.sqrt(_sum(sq, sq.ndim - 1))
    else:
        raise ValueError("Invalid norm order for matrices.")
    if keepdims:
        shape = list(arr.shape)
        shape[r_ax] = shape[c_ax] = 1
        r = np.reshape(r, shape)
    return r


def cond(x: npt.ArrayLike, p: Any = None) -> Any:
    """Condition number as ``numpy.linalg.cond`` for a square or rectangular matrix:
    ``s[0] / s[-1]`` for ``p`` None or 2 (``s[-1] / s[0]`` for -2), else
    ``norm(x, p) * norm(inv(x), p)``, inf when ``x`` is singular."""
    arr = _matrix(x, check_finite=False)
    if arr.size == 0:
        raise LinAlgError("cond is not defined on empty arrays")
    if p is None or p in (2, -2):
        s = svdvals(arr, check_finite=False)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = s[0] / s[-1] if p != -2 else s[-1] / s[0]
        return np.float64(np.inf) if np.isnan(r) else np.float64(r)
    if arr.shape[0] != arr.shape[1]:
        raise LinAlgError("Last 2 dimensions of the array must be square")
    # As NumPy: the inverse of a numerically singular matrix is used as it comes; only an
    # exactly zero pivot gives inf.
    lu_, piv, zero, _, _ = _factor(arr, refuse=False, workers=1)
    if zero < arr.shape[0]:
        return np.float64(np.inf)
    inverse = np.eye(arr.shape[0])
    _native.lu_solve(lu_, piv, inverse, 1)
    return np.float64(norm(arr, p) * norm(inverse, p))


# --- Matrix exponential -------------------------------------------------------------------

# Numerator coefficients b_0..b_m of the [m/m] Pade approximant of exp (the denominator's
# are the same with alternating signs); all are exact in binary64.
_PADE: dict[int, tuple[float, ...]] = {
    3: (120.0, 60.0, 12.0, 1.0),
    5: (30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0),
    7: (17297280.0, 8648640.0, 1995840.0, 277200.0, 25200.0, 1512.0, 56.0, 1.0),
    9: (
        17643225600.0, 8821612800.0, 2075673600.0, 302702400.0, 30270240.0,
        2162160.0, 110880.0, 3960.0, 90.0, 1.0,
    ),
    13: (
        64764752532480000.0, 32382376266240000.0, 7771770303897600.0,
        1187353796428800.0, 129060195264000.0, 10559470521600.0, 670442572800.0,
        33522128640.0, 1323241920.0, 40840800.0, 960960.0, 16380.0, 182.0, 1.0,
    ),
}

# theta_m: the largest eta = max(||A^k||^(1/k), ...) for which the degree-m approximant's
# backward error is at most 2^-53 (Al-Mohy and Higham 2009, Table 3.1).
_THETA = {
    3: 1.495585217958292e-2,
    5: 2.539398330063230e-1,
    7: 9.504178996162932e-1,
    9: 2.097847961257068e0,
    13: 4.25,
}


def _mm(x: Array, y: Array, count: int) -> Array:
    """x @ y through the exact product kernel, over count threads (the bits do not depend
    on it)."""
    return _native.matmul(x, y, count)


def _norm1(x: Array, count: int) -> float:
    # Column sums through the exact kernel, in ascending row index (NumPy's sums are
    # pairwise, their bits depend on the SIMD path).
    sums = _mm(np.ones((1, x.shape[0])), np.ascontiguousarray(np.abs(x)), count)
    return float(sums.max()) if sums.size else 0.0


def _ell(a: Array, m: int, count: int) -> int:
    """The extra squarings that keep the backward error of degree m's approximant to
    2^-53 * ||a||_1 (the 2009 paper's ell(A, m)), from the exact 1-norm of |a|^(2m+1)."""
    absa = np.ascontiguousarray(np.abs(a))
    norm_a = _norm1(absa, count)
    if norm_a == 0.0:
        return 0
    # |a| is nonnegative, so ||(|a|)^k||_1 is the largest entry of e^T |a|^k: k products
    # of a row vector, each through the exact kernel.
    row = np.ones((1, absa.shape[0]))
    for _ in range(2 * m + 1):
        row = _mm(row, absa, count)
    c_recip = float(
        math.factorial(2 * m) * math.factorial(2 * m + 1) // math.factorial(m) ** 2
    )
    alpha = float(row.max()) / norm_a
    if not alpha > 0.0 or math.isinf(alpha):
        return 0
    value = math.ceil(math.log2(alpha / (c_recip * 2.0**-53)) / (2 * m))
    return max(int(value), 0)


def _pade(a: Array, powers: dict[int, Array], m: int, count: int) -> Array:
    """r_m(a) = (V - U)^-1 (V + U), U the odd part of the numerator and V the even one."""
    b = _PADE[m]
    n = a.shape[0]
    eye = np.eye(n)
    def mm(x: Array, y: Array) -> Array:
        return _mm(x, y, count)

    if m == 13:
        a2, a4, a6 = powers[2], powers[4], powers[6]
        u_hi = b[9] * a2 + b[11] * a4 + b[13] * a6
        u = b[1] * eye + b[3] * a2 + b[5] * a4 + b[7] * a6 + mm(a6, u_hi)
        u = mm(a, u)
        v_hi = b[8] * a2 + b[10] * a4 + b[12] * a6
        v = b[0] * eye + b[2] * a2 + b[4] * a4 + b[6] * a6 + mm(a6, v_hi)
    else:
        if m == 9:
            powers[8] = mm(powers[4], powers[4])
        u = b[1] * eye
        v = b[0] * eye
        for k in range(2, m + 1, 2):
            u = u + b[k + 1] * powers[k]
            v = v + b[k] * powers[k]
        u = mm(a, u)
    p = v + u
    q = v - u
    _native.lu_factor(q, False, False, p, count)
    return p


def _expm_one(a: Array, count: int) -> Array:
    n = a.shape[0]
    if not (np.count_nonzero(a) - np.count_nonzero(np.diagonal(a))):
        return np.diag(np.exp(np.diagonal(a)))  # diagonal: exact per entry, infs as exp's
    if not np.isfinite(a).all():
        return np.full((n, n), np.nan)
    a = _private_copy(a)

    def mm(x: Array, y: Array) -> Array:
        return _mm(x, y, count)

    def norm1(x: Array) -> float:
        return _norm1(x, count)

    s0 = 0
    norm_a = norm1(a)
    if norm_a > 2.0**150:
        # A^6 would overflow: scale first, to theta_13, and go on with the scaled matrix.
        s0 = math.ceil(math.log2(norm_a / _THETA[13]))
        a = a * 2.0**-s0
    powers = {2: mm(a, a)}
    powers[4] = mm(powers[2], powers[2])
    powers[6] = mm(powers[2], powers[4])
    d4 = norm1(powers[4]) ** 0.25
    d6 = norm1(powers[6]) ** (1.0 / 6.0)
    m = 13
    if max(d4, d6) <= _THETA[3] and _ell(a, 3, count) == 0:
        m = 3
    elif max(d4, d6) <= _THETA[5] and _ell(a, 5, count) == 0:
        m = 5
    # ||A^8|| and ||A^10|| are bounded by products of the norms in hand (no estimator, so
    # no randomness): the bound is never below the norm, so the choice errs to accuracy.
    n2, n4, n6 = norm1(powers[2]), norm1(powers[4]), norm1(powers[6])
    d8 = min(n4 * n4, n2 * n6) ** 0.125
    d10 = min(n4 * n6, n2 * n4 * n4) ** 0.1
    eta3 = max(d6, d8)
    if m == 13 and eta3 <= _THETA[7] and _ell(a, 7, count) == 0:
        m = 7
    elif m == 13 and eta3 <= _THETA[9] and _ell(a, 9, count) == 0:
        m = 9
    s = 0
    if m == 13:
        eta5 = min(eta3, max(d8, d10))
        s = 0 if eta5 == 0.0 else max(math.ceil(math.log2(eta5 / _THETA[13])), 0)
        s += _ell(a * 2.0**-s, 13, count)
        if s:
            a = a * 2.0**-s
            for k in (2, 4, 6):
                for _ in range(k):  # k exact halvings by 2^s: 2^(-ks) itself may underflow
                    powers[k] = powers[k] * 2.0**-s
    r = _pade(a, powers, m, count)
    for _ in range(s0 + s):
        r = mm(r, r)
    return r


def expm(A: npt.ArrayLike, *, workers: int | None = None) -> Array:
    """Matrix exponential of square ``A``, or of each matrix of a stack ``(..., n, n)``, as
    ``scipy.linalg.expm``: float64 out, the shape of ``A``.

    Scaling and squaring with a Pade approximant, its degree m (3, 5, 7, 9 or 13) and the
    number of squarings s chosen by Al-Mohy and Higham's 2009 rules (their Algorithm 5.1
    without the triangular refinement): eta = max(||A^k||_1^(1/k), ...) against theta_m,
    with the exact 1-norms of A^4 and A^6, ||A^8|| and ||A^10|| bounded by products of
    those norms (never below the true norm, and deterministic, where the paper estimates
    them), and the backward-error correction ell(A, m) from the exact 1-norm of
    ``|A|^(2m+1)``. The order of operations is fixed: A^2 = A A, A^4 = A^2 A^2,
    A^6 = A^2 A^4 (always formed), A^8 = A^4 A^4 for degree 9; the scaled powers are
    multiplied by 2^-s k times, exactly; U and V are summed term by term in ascending power
    with the product by A^6 last (degree 13), then U = A (sum); (V - U) X = V + U is solved
    by LU with partial pivoting; X is squared s times.
    Every product goes through the exact kernel of ``matmul``, so the bits are the same on
    every machine and for every ``workers``.

    A diagonal matrix gives ``exp`` of its diagonal (1 x 1 and 0 x 0 included). As in SciPy
    there is no ``check_finite``: a non-diagonal matrix holding an inf or NaN gives a
    matrix of NaN. Raises ``LinAlgError`` (a ``ValueError``) when ``A`` has fewer than two
    dimensions or its last two are not equal; a scalar or one-element 1-D ``A`` gives a
    1 x 1 result, as in SciPy.
    """
    count = _workers(workers)
    arr = _as_float(A, "A")
    if arr.size == 1 and arr.ndim < 2:
        return np.exp(arr.reshape(1, 1))
    if arr.ndim < 2:
        raise LinAlgError("The input array must be at least two-dimensional")
    if arr.shape[-1] != arr.shape[-2]:
        raise LinAlgError("Last 2 dimensions of the array must be square")
    out = np.empty(arr.shape, dtype=np.float64)
    if arr.size == 0:
        return out
    n = arr.shape[-1]
    flat_in = arr.reshape(-1, n, n)
    flat_out = out.reshape(-1, n, n)
    for i in range(flat_in.shape[0]):
        flat_out[i] = _expm_one(flat_in[i], count)
    return out
