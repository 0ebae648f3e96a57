# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.

# minimize (package/native/minimize.cpp): the loop behind tavilon.minimize.
from typing import Any as _Any

from numpy import float64 as _float64
from numpy.typing import NDArray as _NDArray

def minimize(
    method: str, fun: object, fun_address: int, fun_data: int, x0: _NDArray[_float64],
    args: tuple[_Any, ...], jac_mode: str, jac: object, jac_address: int, jac_data: int,
    hess: object, callback: object, callback_result: bool, record: object, gtol: float,
    inf_norm: bool, maxiter: int, rel_step: float, c1: float, c2: float, maxls: int,
    memory: int, initial_trust_radius: float, max_trust_radius: float, eta: float,
) -> dict[str, _Any]: ...
