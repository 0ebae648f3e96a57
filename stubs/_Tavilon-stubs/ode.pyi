"""
ODE solvers
"""
from __future__ import annotations
import _Tavilon
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['ODESolution', 'RK45Options', 'euler', 'extract_component', 'rk4', 'rk45']

class ODESolution:

    def t_array(self) -> numpy.typing.NDArray[numpy.float64]:
        ...

    def y_array(self) -> numpy.typing.NDArray[numpy.float64]:
        ...

    @property
    def t(self) -> list[float]:
        ...

    @property
    def y(self) -> list[_Tavilon.Vector]:
        ...

class RK45Options:

    def __init__(self) -> None:
        ...

    @property
    def atol(self) -> float:
        ...

    @atol.setter
    def atol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def dt_init(self) -> float:
        ...

    @dt_init.setter
    def dt_init(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def dt_max(self) -> float:
        ...

    @dt_max.setter
    def dt_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def dt_min(self) -> float:
        ...

    @dt_min.setter
    def dt_min(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def max_steps(self) -> int:
        ...

    @max_steps.setter
    def max_steps(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...

    @property
    def rtol(self) -> float:
        ...

    @rtol.setter
    def rtol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

def euler(f: collections.abc.Callable[[float, _Tavilon.Vector], _Tavilon.Vector], t0: typing.SupportsFloat | typing.SupportsIndex, t_end: typing.SupportsFloat | typing.SupportsIndex, y0: _Tavilon.Vector, dt: typing.SupportsFloat | typing.SupportsIndex) -> ODESolution:
    """
    Euler method
    """

def extract_component(arg0: ODESolution, arg1: typing.SupportsInt | typing.SupportsIndex, /) -> list[float]:
    ...

def rk4(f: collections.abc.Callable[[float, _Tavilon.Vector], _Tavilon.Vector], t0: typing.SupportsFloat | typing.SupportsIndex, t_end: typing.SupportsFloat | typing.SupportsIndex, y0: _Tavilon.Vector, dt: typing.SupportsFloat | typing.SupportsIndex) -> ODESolution:
    """
    Classic 4th-order Runge-Kutta
    """

def rk45(f: collections.abc.Callable[[float, _Tavilon.Vector], _Tavilon.Vector], t0: typing.SupportsFloat | typing.SupportsIndex, t_end: typing.SupportsFloat | typing.SupportsIndex, y0: _Tavilon.Vector, opts: RK45Options=...) -> ODESolution:
    """
    Dormand-Prince RK45 (adaptive step)
    """
