"""The options of solve_ivp's implicit methods ("Radau", "BDF"): the Jacobian in its
accepted forms, its sparsity pattern or band, and the mass matrix, checked and normalised
for the compiled loop."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _callbacks

IMPLICIT = ("Radau", "BDF")

# A compiled Jacobian has the right-hand side's C signature and writes n x n values, or takes
# the band's widths after n and writes only the band, packed: (lband + uband + 1) x n values.
JAC = _callbacks.Signature("jac", _callbacks.RHS.result, _callbacks.RHS.params)
JAC_BAND = _callbacks.Signature(
    "jac", _callbacks.RHS.result, _callbacks.RHS.params[:4] + ("int64", "int64") + _callbacks.RHS.params[4:]
)


def _dense(a: Any) -> Any:
    return a.toarray() if hasattr(a, "toarray") and not isinstance(a, np.ndarray) else a


def _square(value: Any, name: str, n: int, band: tuple[int, int] | None = None) -> np.ndarray:
    """value as an (n, n) float64 array, or, when a band is given, as that band packed:
    (lband + uband + 1, n). A square value is the full matrix, also when the packed shape is
    square too."""
    a = np.asarray(_dense(value))
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be real")
    a = np.ascontiguousarray(a, dtype=np.float64)
    packed = None if band is None else (band[0] + band[1] + 1, n)
    if a.shape != (n, n) and a.shape != packed:
        also = "" if packed is None else f" or, its band packed, {packed}"
        raise ValueError(f"{name} must have shape ({n}, {n}){also} (n = len(y0)); got shape {a.shape}")
    if a.shape == (n, n) or band is None:
        finite = bool(np.isfinite(a).all())
    else:
        # Row r holds the diagonal j - i = uband - r; its places beyond the matrix are unused.
        finite = all(np.isfinite(a[r, max(0, band[1] - r) : n + min(0, band[1] - r)]).all() for r in range(a.shape[0]))
    if not finite:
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
    # The band as the caller declared it (each width at most n - 1): the shape of a packed
    # Jacobian, whatever band the run then holds.
    declared: tuple[int, int] | None = None
    if lband is not None or uband is not None:
        top = max(n - 1, 0)
        declared = min(_band(lband, "lband", n), top), min(_band(uband, "uband", n), top)
    native = _callbacks.native_function(jac, (JAC, JAC_BAND), "jac", args) if jac is not None else None
    differences = False
    if native is not None:
        packed = native.signature == JAC_BAND
        if packed and declared is None:
            raise ValueError(f"`jac` has the band's C signature {JAC_BAND}: it needs lband and uband")
        opts.set_jac_native(native.address, native.user_data, packed)
        if packed and declared is not None:
            opts.set_jac_packed(*declared)
    elif callable(jac):
        opts.set_jac(jac)
        if declared is not None:
            # Its result is read as the band packed, or as the full matrix's band.
            opts.set_jac_packed(*declared)
    elif jac is not None:
        a = _square(jac, "jac", n, declared)
        opts.set_jac_constant(a)
        if declared is not None and a.shape[0] != n:
            opts.set_jac_packed(*declared)
    else:
        differences = True
    # The pattern as coordinates (column-major, rows ascending), never as an n x n array
    # beyond the one the caller gave: a banded problem stays linear in n.
    pattern = None if jac_sparsity is None else _coordinates(jac_sparsity, n)
    band: tuple[int, int] | None = declared
    if band is not None:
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
