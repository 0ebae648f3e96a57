# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.

from typing import Any

import numpy as np
import numpy.typing as npt

# linalg (package/native/linalg.cpp): in-place helpers on C-ordered float64 arrays.

def lu_factor(
    a: npt.NDArray[np.float64], estimate: bool
) -> tuple[npt.NDArray[np.intp], int, float]: ...
def lu_solve(
    lu: npt.NDArray[np.float64], piv: npt.NDArray[np.intp], b: npt.NDArray[np.float64]
) -> None: ...
def qr(
    a: npt.NDArray[np.float64], pivoting: bool, q_cols: int, check_finite: bool
) -> tuple[
    npt.NDArray[np.float64], npt.NDArray[np.float64] | None, npt.NDArray[np.intp] | None
]: ...
def lstsq(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], cutoff: float, check_finite: bool
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], int]: ...
def matmul(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...

# ode (package/native/ode.cpp): the loop behind solve_ivp.

def solve_ivp(fun: Any, native: tuple[int, int] | None, opts: dict[str, Any]) -> dict[str, Any]: ...
def dense_at(ts: np.ndarray, hs: np.ndarray, ys: np.ndarray, qs: np.ndarray, t: np.ndarray) -> np.ndarray: ...

# minimize (package/native/minimize.cpp): the loop behind tavilon.minimize.
def minimize(
    method: str, fun: object, fun_address: int, fun_data: int, x0: npt.NDArray[np.float64],
    args: tuple[Any, ...], jac_mode: str, jac: object, jac_address: int, jac_data: int,
    hess: object, callback: object, callback_result: bool, record: object, gtol: float,
    inf_norm: bool, maxiter: int, rel_step: float, c1: float, c2: float, maxls: int,
    memory: int, initial_trust_radius: float, max_trust_radius: float, eta: float,
) -> dict[str, Any]: ...

# decompositions (package/native/decompositions.cpp): on fresh C-ordered float64 copies.

def cholesky(a: npt.NDArray[np.float64]) -> int: ...
def triangular_solve(
    t: npt.NDArray[np.float64], lower: bool, b: npt.NDArray[np.float64]
) -> None: ...
def eigh(
    a: npt.NDArray[np.float64], vectors: bool, lo: int, hi: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None, bool]: ...
def eigvals(
    a: npt.NDArray[np.float64],
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], bool]: ...
def svd(
    a: npt.NDArray[np.float64], vectors: bool, full: bool
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.float64] | None,
    bool,
]: ...
def rectangular_lu(a: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]: ...
