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
    pattern = None
    if jac_sparsity is not None:
        p = np.asarray(_dense(jac_sparsity))
        if p.shape != (n, n):
            raise ValueError(f"jac_sparsity must have shape ({n}, {n}) (n = len(y0)); got shape {p.shape}")
        pattern = p != 0
    if lband is not None or uband is not None:
        lo, up = _band(lband, "lband", n), _band(uband, "uband", n)
        i, j = np.indices((n, n))
        band = (j - i <= up) & (i - j <= lo)
        pattern = band if pattern is None else pattern & band
    if pattern is not None and differences:
        opts.set_jac_sparsity(np.ascontiguousarray(pattern, dtype=np.uint8))
    if pattern is not None and n > 0:
        # A narrow band is factored by the banded elimination (BDF).
        rows, cols = np.nonzero(pattern)
        lo = int(max(0, (rows - cols).max())) if len(rows) else 0
        up = int(max(0, (cols - rows).max())) if len(rows) else 0
        if 2 * (lo + up + 1) <= n:
            opts.set_band(lo, up)
    if mass is not None:
        opts.set_mass(_square(mass, "mass", n))
    return native
