"""
Tavilon: C++ numerical computing library with python bindings
"""
from __future__ import annotations
import numpy
import numpy.typing
import collections.abc
import typing
from . import linalg
from . import ode
from . import optim
__all__: list[str] = ['Matrix', 'Vector', 'linalg', 'matvec', 'ode', 'optim']

class Matrix:

    @staticmethod
    def eye(arg0: typing.SupportsInt | typing.SupportsIndex, /) -> Matrix:
        ...

    @staticmethod
    def ones(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, /) -> Matrix:
        ...

    @staticmethod
    def zeros(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, /) -> Matrix:
        ...

    def T(self) -> Matrix:
        ...

    def __add__(self, arg0: Matrix, /) -> Matrix:
        ...

    def __getitem__(self, arg0: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex], /) -> float:
        ...

    @typing.overload
    def __init__(self, rows: typing.SupportsInt | typing.SupportsIndex, cols: typing.SupportsInt | typing.SupportsIndex, fill: typing.SupportsFloat | typing.SupportsIndex=0.0) -> None:
        ...

    @typing.overload
    def __init__(self, rows: typing.SupportsInt | typing.SupportsIndex, cols: typing.SupportsInt | typing.SupportsIndex, data: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        construct from flat data list
        """

    @typing.overload
    def __init__(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /) -> None:
        """
        Construct from 2D numpy array
        """

    def __matmul__(self, arg0: Matrix, /) -> Matrix:
        ...

    def __mul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Matrix:
        ...

    def __neg__(self) -> Matrix:
        ...

    def __repr__(self) -> str:
        ...

    def __rmul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Matrix:
        ...

    def __setitem__(self, arg0: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex], arg1: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    def __str__(self) -> str:
        ...

    def __sub__(self, arg0: Matrix, /) -> Matrix:
        ...

    def __truediv__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Matrix:
        ...

    def apply(self, arg0: collections.abc.Callable[[float], float], /) -> Matrix:
        ...

    def col(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> list[float]:
        ...

    def cols(self) -> int:
        ...

    def matmul(self, arg0: Matrix, /) -> Matrix:
        ...

    def max(self) -> float:
        ...

    def min(self) -> float:
        ...

    def norm_frobenius(self) -> float:
        ...

    def numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Return as numpy array
        """

    def row(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> list[float]:
        ...

    def rows(self) -> int:
        ...

    def shape(self) -> tuple[int, int]:
        ...

    def sum(self) -> float:
        ...

class Vector:

    def __add__(self, arg0: Vector, /) -> Vector:
        ...

    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> float:
        ...

    def __iter__(self) -> collections.abc.Iterator[float]:
        ...

    @typing.overload
    def __init__(self, n: typing.SupportsInt | typing.SupportsIndex, fill: typing.SupportsFloat | typing.SupportsIndex=0.0) -> None:
        ...

    @typing.overload
    def __init__(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /) -> None:
        """
        Construct from 1D numpy array
        """

    @typing.overload
    def __init__(self, arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], /) -> None:
        ...

    def __len__(self) -> int:
        ...

    def __mul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Vector:
        ...

    def __neg__(self) -> Vector:
        ...

    def __repr__(self) -> str:
        ...

    def __rmul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Vector:
        ...

    def __setitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...

    def __str__(self) -> str:
        ...

    def __sub__(self, arg0: Vector, /) -> Vector:
        ...

    def __truediv__(self, arg0: typing.SupportsFloat | typing.SupportsIndex, /) -> Vector:
        ...

    def apply(self, arg0: collections.abc.Callable[[float], float], /) -> Vector:
        ...

    def as_column(self) -> Matrix:
        ...

    def as_row(self) -> Matrix:
        ...

    def cross(self, arg0: Vector, /) -> Vector:
        ...

    def dot(self, arg0: Vector, /) -> float:
        ...

    def max(self) -> float:
        ...

    def mean(self) -> float:
        ...

    def min(self) -> float:
        ...

    def norm(self) -> float:
        ...

    def normalized(self) -> Vector:
        ...

    def numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Return as numpy array
        """

    def size(self) -> int:
        ...

    def sum(self) -> float:
        ...

def matvec(arg0: Matrix, arg1: Vector, /) -> Vector:
    """
    Matrix-vector multiply
    """
