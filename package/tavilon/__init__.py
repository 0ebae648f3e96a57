"""Tavilon: exact, reproducible dense numerics with SciPy-shaped functions.

The package is the face users import: NumPy arrays in and out, SciPy's signatures and
result records, C++ loops around your functions. Underneath it runs the exact core
`_Tavilon`, whose results are the same bits on every machine.
"""

from importlib.metadata import version as _version

from . import _pickling, linalg
from ._ivp import OdeSolution, solve_ivp
from ._least_squares import OptimizeWarning, curve_fit, least_squares
from ._minimize import minimize
from ._records import OdeResult, OptimizeResult
from .linalg import matmul

__version__: str = _version("tavilon")

_pickling.register()

__all__ = [
    "OdeResult",
    "OdeSolution",
    "OptimizeResult",
    "OptimizeWarning",
    "__version__",
    "curve_fit",
    "least_squares",
    "linalg",
    "matmul",
    "minimize",
    "solve_ivp",
]
