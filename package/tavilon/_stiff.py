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


def options(
    method: str,
    n: int,
    args: tuple[Any, ...],
    jac: Any,
    jac_sparsity: Any,
    lband: Any,
    uband: Any,
    mass: Any,
) -> dict[str, Any]:
    """The entries of the compiled loop's options for the Jacobian and the mass matrix."""
    given = method in IMPLICIT
    if not given:
        for name, v in (("jac", jac), ("jac_sparsity", jac_sparsity), ("lband", lband), ("uband", uband), ("mass", mass)):
            if v is not None:
                raise ValueError(f"{name} applies to the implicit methods (Radau, BDF) only; method is {method!r}")
        return {"jac_kind": "differences", "jac": None, "jac_native": None, "jac_sparsity": None, "mass": None, "band": None}
    if mass is not None and method != "Radau":
        raise ValueError("mass (a mass matrix) needs method='Radau'")
    out: dict[str, Any] = {"jac_native": None, "jac_sparsity": None, "mass": None, "jac": None, "band": None}
    native = _callbacks.native_function(jac, JAC, "jac", args) if jac is not None else None
    if native is not None:
        out["jac_kind"] = "compiled"
        out["jac_native"] = (native.address, native.user_data)
        out["_keep"] = native
    elif callable(jac):
        out["jac_kind"] = "python"
        out["jac"] = jac
    elif jac is not None:
        out["jac_kind"] = "constant"
        out["jac"] = _square(jac, "jac", n)
    else:
        out["jac_kind"] = "differences"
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
    if pattern is not None and out["jac_kind"] == "differences":
        out["jac_sparsity"] = np.ascontiguousarray(pattern, dtype=np.uint8)
    if pattern is not None and n > 0:
        # A narrow band is factored by the banded elimination (BDF).
        rows, cols = np.nonzero(pattern)
        lo = int(max(0, (rows - cols).max())) if len(rows) else 0
        up = int(max(0, (cols - rows).max())) if len(rows) else 0
        if 2 * (lo + up + 1) <= n:
            out["band"] = (lo, up)
    if mass is not None:
        out["mass"] = _square(mass, "mass", n)
    return out
