# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.

# --- ode.cpp: the loop behind solve_ivp ---
from typing import Any

import numpy as np

def solve_ivp(fun: Any, native: tuple[int, int] | None, opts: dict[str, Any]) -> dict[str, Any]: ...
def dense_at(ts: np.ndarray, hs: np.ndarray, ys: np.ndarray, qs: np.ndarray, t: np.ndarray) -> np.ndarray: ...
