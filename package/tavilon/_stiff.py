"""The options of solve_ivp's implicit methods ("Radau", "BDF"): the Jacobian in its
accepted forms, its sparsity pattern or band, and the mass matrix, checked and normalised
for the compiled loop."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _callbacks

IMPLICIT = ("Radau", "BDF")

# A compiled Jacobian has the right-hand side's C signature: it writes n x n values.
JAC = _callbacks.Signature("jac", _callbacks.RHS.result, _callbacks.RHS.params)


def _dense(a: Any) -> Any:
    return a.toarray() if hasattr(a, "toarray") and not isinstance(a, np.ndarray) else a


def _square(value: Any, name: str, n: int) -> np.ndarray:
    a = np.asarray(_dense(value))
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be real")
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.shape != (n, n):
        raise ValueError(f"{name} must have shape ({n}, {n}) (n = len(y0)); got shape {a.shape}")
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite")
    return a


def _band(value: Any, name: str, n: int) -> int:
    if value is None:
        return n
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"{name} must be a non-negative int; got {value!r}")
    return int(value)


def _coordinates(jac_sparsity: Any, n: int) -> tuple[np.ndarray, np.ndarray]:
    """The columns and rows of the nonzeros of an (n, n) pattern, by column, rows ascending;
    a SciPy sparse pattern is never made dense."""
    if hasattr(jac_sparsity, "tocoo") and not isinstance(jac_sparsity, np.ndarray):
        if tuple(jac_sparsity.shape) != (n, n):
            raise ValueError(f"jac_sparsity must have shape ({n}, {n}) (n = len(y0)); got shape {tuple(jac_sparsity.shape)}")
        coo = jac_sparsity.tocoo()
        keep = np.asarray(coo.data) != 0
        r, c = np.asarray(coo.row, dtype=np.int64)[keep], np.asarray(coo.col, dtype=np.int64)[keep]
        order = np.lexsort((r, c))
        cols, rows = c[order], r[order]
        if len(cols) > 1:
            fresh = np.ones(len(cols), dtype=bool)
            fresh[1:] = (np.diff(cols) != 0) | (np.diff(rows) != 0)
            cols, rows = cols[fresh], rows[fresh]
        return cols, rows
    p = np.asarray(jac_sparsity)
    if p.shape != (n, n):
        raise ValueError(f"jac_sparsity must have shape ({n}, {n}) (n = len(y0)); got shape {p.shape}")
    cols, rows = np.nonzero(p.T != 0)
    return cols.astype(np.int64), rows.astype(np.int64)


def configure(
    opts: Any,
    method: str,
    n: int,
    args: tuple[Any, ...],
    jac: Any,
    jac_sparsity: Any,
    lband: Any,
    uband: Any,
    mass: Any,
) -> Any:
    """Sets the Jacobian and the mass matrix of the run's options (an ``_native.IvpOptions``);
    returns what must stay alive while it runs (a compiled jac's wrapper), or None."""
    if method not in IMPLICIT:
        for name, v in (("jac", jac), ("jac_sparsity", jac_sparsity), ("lband", lband), ("uband", uband), ("mass", mass)):
            if v is not None:
                raise ValueError(f"{name} applies to the implicit methods (Radau, BDF) only; method is {method!r}")
        return None
    if mass is not None and method != "Radau":
        raise ValueError("mass (a mass matrix) needs method='Radau'")
    native = _callbacks.native_function(jac, JAC, "jac", args) if jac is not None else None
    differences = False
    if native is not None:
        opts.set_jac_native(native.address, native.user_data)
    elif callable(jac):
        opts.set_jac(jac)
    elif jac is not None:
        opts.set_jac_constant(_square(jac, "jac", n))
    else:
        differences = True
    # The pattern as coordinates (column-major, rows ascending), never as an n x n array
    # beyond the one the caller gave: a banded problem stays linear in n.
    pattern = None if jac_sparsity is None else _coordinates(jac_sparsity, n)
    band: tuple[int, int] | None = None
    if lband is not None or uband is not None:
        top = max(n - 1, 0)
        band = min(_band(lband, "lband", n), top), min(_band(uband, "uband", n), top)
        if pattern is not None:
            cols, rows = pattern
            inside = (cols - rows <= band[1]) & (rows - cols <= band[0])
            pattern = cols[inside], rows[inside]
    if pattern is not None:
        cols, rows = pattern
        band = (int(max(0, (rows - cols).max())), int(max(0, (cols - rows).max()))) if len(rows) else (0, 0)
    if band is not None and n > 0 and 2 * (band[0] + band[1] + 1) <= n:
        # A narrow band: the Jacobian and the iteration matrices held and factored in band
        # storage; without a pattern the band itself groups the difference columns.
        opts.set_band(*band)
    elif band is not None and pattern is None:
        j, i = np.nonzero(np.ones((n, n), dtype=bool).T)
        inside = (j - i <= band[1]) & (i - j <= band[0])
        pattern = j[inside].astype(np.int64), i[inside].astype(np.int64)
    if pattern is not None and differences:
        cols, rows = pattern
        start = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(cols, minlength=n), out=start[1:])
        opts.set_jac_sparsity(start, np.ascontiguousarray(rows, dtype=np.int64))
    if mass is not None:
        opts.set_mass(_square(mass, "mass", n))
    return native
