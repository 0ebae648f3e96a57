# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.

# linalg (package/native/linalg.cpp): in-place helpers on C-ordered float64 arrays.
import numpy as np
import numpy.typing as npt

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
