"""
Optimization algorithms
"""
from __future__ import annotations
import _Tavilon
import collections.abc
import typing
__all__: list[str] = ['AdamOptions', 'BFGSOptions', 'GDOptions', 'NewtonOptions', 'OptimResult', 'adam', 'bfgs', 'gradient_descent', 'newton', 'numerical_grad']

class OptimResult:

    @property
    def converged(self) -> bool:
        ...

    @property
    def f_val(self) -> float:
        ...

    @property
    def iterations(self) -> int:
        ...

    @property
    def message(self) -> str:
        ...

    @property
    def x(self) -> _Tavilon.Vector:
        ...

class GDOptions:

    def __init__(self) -> None:
        ...

    @property
    def lr(self) -> float:
        ...

    @lr.setter
    def lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def max_iter(self) -> int:
        ...

    @max_iter.setter
    def max_iter(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...

    @property
    def tol(self) -> float:
        ...

    @tol.setter
    def tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

class AdamOptions:

    def __init__(self) -> None:
        ...

    @property
    def beta1(self) -> float:
        ...

    @beta1.setter
    def beta1(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def beta2(self) -> float:
        ...

    @beta2.setter
    def beta2(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def eps(self) -> float:
        ...

    @eps.setter
    def eps(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def lr(self) -> float:
        ...

    @lr.setter
    def lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def max_iter(self) -> int:
        ...

    @max_iter.setter
    def max_iter(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...

    @property
    def tol(self) -> float:
        ...

    @tol.setter
    def tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

class NewtonOptions:

    def __init__(self) -> None:
        ...

    @property
    def h(self) -> float:
        ...

    @h.setter
    def h(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def lambda_(self) -> float:
        ...

    @lambda_.setter
    def lambda_(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    @property
    def max_iter(self) -> int:
        ...

    @max_iter.setter
    def max_iter(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...

    @property
    def tol(self) -> float:
        ...

    @tol.setter
    def tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

class BFGSOptions:

    def __init__(self) -> None:
        ...

    @property
    def max_iter(self) -> int:
        ...

    @max_iter.setter
    def max_iter(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...

    @property
    def tol(self) -> float:
        ...

    @tol.setter
    def tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

def adam(f: collections.abc.Callable[[_Tavilon.Vector], float], grad: collections.abc.Callable[[_Tavilon.Vector], _Tavilon.Vector], x0: _Tavilon.Vector, opts: AdamOptions=...) -> OptimResult:
    ...

def bfgs(f: collections.abc.Callable[[_Tavilon.Vector], float], grad: collections.abc.Callable[[_Tavilon.Vector], _Tavilon.Vector], x0: _Tavilon.Vector, opts: BFGSOptions=...) -> OptimResult:
    ...

def gradient_descent(f: collections.abc.Callable[[_Tavilon.Vector], float], grad: collections.abc.Callable[[_Tavilon.Vector], _Tavilon.Vector], x0: _Tavilon.Vector, opts: GDOptions=...) -> OptimResult:
    ...

def newton(f: collections.abc.Callable[[_Tavilon.Vector], float], x0: _Tavilon.Vector, opts: NewtonOptions=...) -> OptimResult:
    ...

def numerical_grad(f: collections.abc.Callable[[_Tavilon.Vector], float], x: _Tavilon.Vector, eps: typing.SupportsFloat | typing.SupportsIndex=1e-07) -> _Tavilon.Vector:
    ...
