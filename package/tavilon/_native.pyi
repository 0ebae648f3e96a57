# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.

import enum
from typing import Any

import numpy as np
import numpy.typing as npt

# linalg (package/native/linalg.cpp): in-place helpers on C-ordered float64 arrays.

def lu_factor(
    a: npt.NDArray[np.float64], check_finite: bool, estimate: bool,
    b: npt.NDArray[np.float64] | None, workers: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.intp], int, float, int]: ...
def lu_solve(
    lu: npt.NDArray[np.float64], piv: npt.NDArray[np.intp], b: npt.NDArray[np.float64],
    workers: int,
) -> None: ...
def qr(
    a: npt.NDArray[np.float64], pivoting: bool, q_cols: int, check_finite: bool, workers: int
) -> tuple[
    npt.NDArray[np.float64], npt.NDArray[np.float64] | None, npt.NDArray[np.intp] | None
]: ...
def lstsq(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], cutoff: float, check_finite: bool,
    workers: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], int]: ...
def matmul(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], workers: int
) -> npt.NDArray[np.float64]: ...
def kernel_path() -> str: ...

# ode (package/native/ode.cpp): the loop behind solve_ivp.

class OdeMethod(enum.Enum):
    RK45 = ...
    RK23 = ...
    DOP853 = ...
    RK4 = ...
    Euler = ...
    Radau = ...
    BDF = ...

class IvpOptions:
    """The options of one run, checked by tavilon.solve_ivp; arrays are copied when set."""
    method: OdeMethod
    t0: float
    t_end: float
    y0: npt.NDArray[np.float64]
    rtol: npt.NDArray[np.float64]  # n values
    atol: npt.NDArray[np.float64]  # n values
    first_step: float  # 0.0: chosen automatically
    min_step: float
    max_step: float
    max_steps: int
    end_tol: float
    t_eval: npt.NDArray[np.float64] | None
    dense_output: bool
    events: list[Any]
    event_direction: npt.NDArray[np.float64]
    event_max: npt.NDArray[np.float64]
    args: tuple[Any, ...]
    progress: Any  # a callable of t, or None
    def __init__(self) -> None: ...
    def set_jac(self, jac: Any) -> None: ...
    def set_jac_native(self, address: int, user_data: int, band: bool = False) -> None: ...
    def set_jac_constant(self, jac: npt.NDArray[np.float64]) -> None: ...
    def set_jac_packed(self, lower: int, upper: int) -> None:
        """jac's result (or the constant jac) as its band packed: (lower + upper + 1, n)."""
    def set_jac_sparsity(self, start: npt.NDArray[np.int64], rows: npt.NDArray[np.int64]) -> None: ...
    def set_mass(self, mass: npt.NDArray[np.float64]) -> None: ...
    def set_band(self, lower: int, upper: int) -> None: ...

def solve_ivp(fun: Any, native: tuple[int, int] | None, options: IvpOptions) -> dict[str, Any]: ...
def dense_at(ts: np.ndarray, hs: np.ndarray, ys: np.ndarray, qs: np.ndarray, t: np.ndarray) -> np.ndarray: ...

# minimize (package/native/minimize.cpp): the loops behind tavilon.minimize.

class MinimizeMethod(enum.Enum):
    BFGS = ...
    L_BFGS = ...
    trust_ncg = ...

class MinimizeJac(enum.Enum):
    callable = ...  # the user's jac (set_jac or set_jac_native)
    with_fun = ...  # jac=True: fun returns (f, g)
    forward = ...  # "2-point" differences of fun
    central = ...  # "3-point" differences of fun

# A base of the stub only: both records below carry these members.
class _MinimizeFunctions:
    """x0, the user's functions and the callback of one run; arrays are copied when set."""
    x0: npt.NDArray[np.float64]
    args: tuple[Any, ...]
    jac_mode: MinimizeJac
    def __init__(self) -> None: ...
    def set_fun(self, fun: Any) -> None: ...
    def set_fun_native(self, address: int, user_data: int) -> None: ...
    def set_jac(self, jac: Any) -> None: ...
    def set_jac_native(self, address: int, user_data: int) -> None: ...
    def set_callback(self, callback: Any, iterate: bool) -> None:
        """callback(x, fun, jac, nit) after each iteration when iterate, else callback(xk)."""

class MinimizeOptions(_MinimizeFunctions):
    """The options of one BFGS, L-BFGS or trust-ncg run, as tavilon.minimize checked them."""
    method: MinimizeMethod
    hess: Any  # trust-ncg's Hessian callable, or None
    return_all: bool
    gtol: float
    inf_norm: bool
    maxiter: int
    rel_step: float  # 0.0: the method's default
    c1: float
    c2: float
    maxls: int
    maxcor: int
    initial_trust_radius: float
    max_trust_radius: float
    eta: float
    eps: npt.NDArray[np.float64]  # absolute difference steps, empty for none
    xrtol: float
    ftol: float
    maxfun: int
    hess_inv0: npt.NDArray[np.float64]  # (n, n) row-major, empty for the identity

class LbfgsbOptions(_MinimizeFunctions):
    """The options of one L-BFGS-B run, as tavilon.minimize checked them."""
    lower: npt.NDArray[np.float64]
    upper: npt.NDArray[np.float64]
    maxcor: int
    ftol: float
    gtol: float
    eps: float
    maxfun: int
    maxiter: int
    maxls: int

def minimize(options: MinimizeOptions) -> dict[str, Any]: ...
def minimize_lbfgsb(options: LbfgsbOptions) -> dict[str, Any]: ...
def inverse_model_product(
    sk: npt.NDArray[np.float64], yk: npt.NDArray[np.float64], theta: float, v: npt.NDArray[np.float64]
) -> npt.NDArray[np.float64]: ...

# roots (package/native/roots.cpp): the loops behind elementwise.find_root, root_scalar, root.
def find_root_python(
    f: Any, a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], fa: npt.NDArray[np.float64],
    fb: npt.NDArray[np.float64], args: list[Any], xatol: float, xrtol: float, fatol: float,
    frtol: float, maxiter: int, report: Any,
) -> dict[str, Any]: ...
def find_root_native(
    address: int, user_data: int, a: npt.NDArray[np.float64], b: npt.NDArray[np.float64],
    params: npt.NDArray[np.float64], xatol: float, xrtol: float, fatol: float, frtol: float,
    maxiter: int, report: Any,
) -> dict[str, Any]: ...

# decompositions (package/native/decompositions.cpp): on fresh C-ordered float64 copies.

def cholesky(a: npt.NDArray[np.float64], workers: int = ...) -> int: ...
def triangular_solve(
    t: npt.NDArray[np.float64], lower: bool, b: npt.NDArray[np.float64], workers: int = ...
) -> None: ...
def eigh(
    a: npt.NDArray[np.float64], vectors: bool, lo: int, hi: int, workers: int = ...
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None, bool]: ...
def eigvals(
    a: npt.NDArray[np.float64],
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], bool]: ...
def eig(
    a: npt.NDArray[np.float64], left: bool, right: bool
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.complex128] | None,
    npt.NDArray[np.complex128] | None,
    bool,
]: ...
def svd(
    a: npt.NDArray[np.float64], vectors: bool, full: bool, workers: int = ...
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.float64] | None,
    bool,
]: ...

def root_scalar(
    method: str, f: Any, f_address: int, f_data: int, fprime: Any, fprime_address: int,
    fprime_data: int, fprime2: Any, fprime2_address: int, fprime2_data: int,
    args: tuple[Any, ...], a: float, b: float, x0: float, x1: float, has_x1: bool, xtol: float,
    rtol: float, maxiter: int, k: int,
) -> dict[str, Any]: ...
def root(
    method: str, fun: Any, fun_address: int, fun_data: int, jac: Any, jac_address: int,
    jac_data: int, x0: npt.NDArray[np.float64], args: tuple[Any, ...], xtol: float, ftol: float,
    gtol: float, maxfev: int, epsfcn: float, factor: float, diag: list[float],
) -> dict[str, Any]: ...
def minimize_scalar(
    method: str, f: Any, f_address: int, f_data: int, args: tuple[Any, ...],
    bracket: list[float], lower: float, upper: float, tol: float, maxiter: int,
) -> dict[str, Any]: ...
def rectangular_lu(a: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]: ...

# nelder_mead (package/native/nelder_mead.cpp): the loop behind minimize(method="Nelder-Mead").
def nelder_mead(
    fun: Any, fun_address: int, fun_data: int, x0: npt.NDArray[np.float64], args: tuple[Any, ...],
    xatol: float, fatol: float, adaptive: bool, maxiter: int, maxfev: int,
    initial_simplex: list[float], lower: list[float], upper: list[float], report: Any,
) -> dict[str, Any]: ...

# least_squares (package/native/least_squares.cpp): the loop behind least_squares/curve_fit.
def least_squares(
    fun: object, fun_address: int, fun_data: int | npt.NDArray[Any], x0: npt.NDArray[np.float64],
    f0: npt.NDArray[np.float64] | None, m: int, args: tuple[Any, ...], jac: object,
    jac_address: int, jac_data: int | npt.NDArray[Any], loss_fn: object, method: str, loss: str, ftol: float,
    xtol: float, gtol: float, x_scale: npt.NDArray[np.float64] | None, jac_scale: bool,
    f_scale: float, max_nfev: int, central: bool, rel_step: float,
    lb: npt.NDArray[np.float64] | None, ub: npt.NDArray[np.float64] | None,
    model: object = None, xdata: object = None, ydata: npt.NDArray[np.float64] | None = None,
    weights: npt.NDArray[np.float64] | None = None, sparsity_start: npt.NDArray[np.uintp] | None = None,
    sparsity_rows: npt.NDArray[np.uintp] | None = None,
) -> dict[str, Any]: ...
def fit_covariance(a: npt.NDArray[np.float64]) -> npt.NDArray[np.float64] | None: ...
