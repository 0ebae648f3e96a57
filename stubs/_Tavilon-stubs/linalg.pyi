"""
Linear algebra routines
"""
from __future__ import annotations
import _Tavilon
__all__: list[str] = ['LUResult', 'det', 'gauss_jordan', 'inv', 'lstsq', 'lu', 'norm', 'norm_frobenius', 'solve']

class LUResult:

    @property
    def L(self) -> _Tavilon.Matrix:
        ...

    @property
    def U(self) -> _Tavilon.Matrix:
        ...

    @property
    def perm(self) -> list[int]:
        ...

    @property
    def sign(self) -> int:
        ...

def det(arg0: _Tavilon.Matrix, /) -> float:
    """
    Determinant
    """

def gauss_jordan(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector, /) -> _Tavilon.Vector:
    """
    Gauss-Jordan solver
    """

def inv(arg0: _Tavilon.Matrix, /) -> _Tavilon.Matrix:
    """
    Matrix inverse
    """

def lstsq(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector, /) -> _Tavilon.Vector:
    """
    Least-squares: argmin ||Ax - b||
    """

def lu(arg0: _Tavilon.Matrix, /) -> LUResult:
    """
    LU decomposition with partial pivoting
    """

def norm(arg0: _Tavilon.Vector, /) -> float:
    ...

def norm_frobenius(arg0: _Tavilon.Matrix, /) -> float:
    ...

def solve(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector, /) -> _Tavilon.Vector:
    """
    Solve A @ x = b
    """
