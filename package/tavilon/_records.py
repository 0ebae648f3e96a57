"""Result records shaped like SciPy's: dicts whose keys read as attributes."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _native


def _format(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return np.array2string(value, separator=", ", threshold=20)
    return repr(value)


class _Record(dict[str, Any]):
    """A dict with attribute access and an aligned, readable repr."""

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(name) from e

    def __setattr__(self, name: str, value: Any) -> None:
        self[name] = value

    def __delattr__(self, name: str) -> None:
        try:
            del self[name]
        except KeyError as e:
            raise AttributeError(name) from e

    def __dir__(self) -> list[str]:
        return list(self.keys())

    def __repr__(self) -> str:
        if not self:
            return f"{type(self).__name__}()"
        width = max(len(k) for k in self) + 1
        lines = []
        for key, value in self.items():
            # Continuation lines of a long value line up under its first line.
            text = _format(value).replace("\n", "\n" + " " * (width + 2))
            lines.append(f"{key.rjust(width)}: {text}")
        return "\n".join(lines)


class OdeResult(_Record):
    """What `solve_ivp` returns: `t`, `y`, `sol`, `t_events`, `y_events`, `nfev`, `njev`,
    `nlu`, `status`, `message`, `success`."""


class OptimizeResult(_Record):
    """What `minimize` returns: `x`, `fun`, `jac`, `nit`, `nfev`, `njev`, `status`,
    `success`, `message`."""


class LbfgsInvHessProduct:
    """The inverse Hessian approximation an L-BFGS-B run ended with (its `hess_inv`), as an
    operator: `H @ v`, `H.dot(v)`, `H.matvec(v)`, `H.matmat(V)` and `H.todense()`.

    It is the exact inverse of the limited-memory model the run used: the BFGS updates, oldest
    pair first, of (1 / theta) I, theta = y.y / s.y of the newest pair (I when the run kept no
    pair). `sk` and `yk` hold the pairs, oldest first, one per row. Products are computed in
    a fixed order, so they have the same bits on every machine.
    """

    def __init__(self, sk: np.ndarray, yk: np.ndarray, theta: float = 1.0) -> None:
        self.sk = np.ascontiguousarray(sk, dtype=np.float64)
        self.yk = np.ascontiguousarray(yk, dtype=np.float64)
        if self.sk.ndim != 2 or self.sk.shape != self.yk.shape:
            raise ValueError(f"sk and yk must be 2-D arrays of one shape; got {self.sk.shape} and {self.yk.shape}")
        self.theta = float(theta)
        n = self.sk.shape[1]
        self.shape = (n, n)
        self.dtype = np.dtype(np.float64)

    def matmat(self, X: Any) -> np.ndarray:
        X = np.asarray(X, dtype=np.float64)
        if X.ndim != 2 or X.shape[0] != self.shape[1]:
            raise ValueError(f"dimension mismatch: operator of shape {self.shape}, operand of shape {X.shape}")
        out: np.ndarray = _native.inverse_model_product(self.sk, self.yk, self.theta, X)
        return out

    def matvec(self, x: Any) -> np.ndarray:
        x = np.asarray(x, dtype=np.float64)
        if x.shape not in ((self.shape[1],), (self.shape[1], 1)):
            raise ValueError(f"dimension mismatch: operator of shape {self.shape}, operand of shape {x.shape}")
        y = self.matmat(x.reshape(-1, 1))
        return y if x.ndim == 2 else y[:, 0]

    rmatvec = matvec  # symmetric

    def dot(self, x: Any) -> np.ndarray:
        x = np.asarray(x)
        return self.matvec(x) if x.ndim == 1 or (x.ndim == 2 and x.shape[1] == 1) else self.matmat(x)

    __matmul__ = dot
    __call__ = dot

    def todense(self) -> np.ndarray:
        return self.matmat(np.eye(self.shape[0]))

    def __repr__(self) -> str:
        return f"<{self.shape[0]}x{self.shape[1]} LbfgsInvHessProduct with dtype=float64>"


class FindRootResult(_Record):
    """What `elementwise.find_root` returns: `status`, `success`, `x`, `f_x`, `nfev`, `nit`,
    `bracket`, `f_bracket`, arrays of the broadcast shape of the inputs."""


class RootResults(_Record):
    """What `root_scalar` returns: `root`, `iterations`, `function_calls`, `converged`,
    `flag`, `method`."""


def takes_intermediate_result(callback: Callable[..., Any] | None) -> bool:
    """True for callback(intermediate_result), False for callback(xk), as SciPy decides."""
    if callback is None:
        return False
    if not callable(callback):
        raise TypeError(f"callback must be callable; got {type(callback).__name__}")
    try:
        params = inspect.signature(callback).parameters
    except (TypeError, ValueError):
        return False
    return set(params) == {"intermediate_result"}
