"""Result records shaped like SciPy's: dicts whose keys read as attributes."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

import numpy as np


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
