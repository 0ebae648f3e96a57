"""Pickling for the core's value types, registered from outside the classes.

The core's classes carry no pickling support of their own, so copyreg supplies it; the
data travel as raw float64 bytes, so a round trip gives back every bit.
"""

from __future__ import annotations

import copyreg
from typing import Any

import numpy as np

import _Tavilon
from _Tavilon import Matrix, Vector, ode, optim

_OPTION_FIELDS: dict[type, tuple[str, ...]] = {
    ode.RK45Options: ("rtol", "atol", "dt_init", "dt_min", "dt_max", "max_steps"),
    optim.GDOptions: ("lr", "tol", "max_iter"),
    optim.AdamOptions: ("lr", "beta1", "beta2", "eps", "tol", "max_iter"),
    optim.NewtonOptions: ("tol", "max_iter", "h", "lambda_"),
    optim.BFGSOptions: ("tol", "max_iter"),
}


def _doubles(data: bytes) -> list[float]:
    return np.frombuffer(data, dtype="<f8").tolist()  # type: ignore[no-any-return]


def _make_matrix(rows: int, cols: int, data: bytes) -> Matrix:
    return Matrix(rows, cols, _doubles(data))


def _make_vector(data: bytes) -> Vector:
    return Vector(_doubles(data))


def _make_options(cls: type, values: tuple[Any, ...]) -> Any:
    opts = cls()
    for name, value in zip(_OPTION_FIELDS[cls], values):
        setattr(opts, name, value)
    return opts


def _reduce_matrix(m: Matrix) -> tuple[Any, ...]:
    rows, cols = m.rows(), m.cols()
    # An empty matrix may be too wide for a NumPy array; it has no data to carry anyway.
    data = b"" if rows == 0 or cols == 0 else np.ascontiguousarray(m.numpy(), "<f8").tobytes()
    return _make_matrix, (rows, cols, data)


def _reduce_vector(v: Vector) -> tuple[Any, ...]:
    return _make_vector, (np.ascontiguousarray(v.numpy(), dtype="<f8").tobytes(),)


def _reduce_options(opts: Any) -> tuple[Any, ...]:
    cls = type(opts)
    return _make_options, (cls, tuple(getattr(opts, f) for f in _OPTION_FIELDS[cls]))


def register() -> None:
    """Teach pickle (and everything built on it: multiprocessing, Dask) the core's types."""
    copyreg.pickle(_Tavilon.Matrix, _reduce_matrix)
    copyreg.pickle(_Tavilon.Vector, _reduce_vector)
    for cls in _OPTION_FIELDS:
        copyreg.pickle(cls, _reduce_options)
