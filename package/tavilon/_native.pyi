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
    a: npt.NDArray[np.float64], pivoting: bool, q_cols: int
) -> tuple[
    npt.NDArray[np.float64], npt.NDArray[np.float64] | None, npt.NDArray[np.intp] | None
]: ...
def lstsq(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], cutoff: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], int]: ...
def matmul(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...

# ode (package/native/ode.cpp): the loop behind solve_ivp.

def solve_ivp(fun: Any, native: tuple[int, int] | None, opts: dict[str, Any]) -> dict[str, Any]: ...
def dense_at(ts: np.ndarray, hs: np.ndarray, ys: np.ndarray, qs: np.ndarray, t: np.ndarray) -> np.ndarray: ...
