"""Tavilon: exact, reproducible dense numerics with SciPy-shaped functions.

The package is the face users import: NumPy arrays in and out, SciPy's signatures and
result records, C++ loops around your functions. Underneath it runs the exact core
`_Tavilon`, whose results are the same bits on every machine.
"""

from importlib.metadata import version as _version

from . import _pickling, elementwise, linalg
from ._ivp import OdeSolution, solve_ivp
from ._least_squares import curve_fit, least_squares
from ._minimize import OptimizeWarning, minimize
from ._minimize_scalar import minimize_scalar
from ._records import LbfgsInvHessProduct, OdeResult, OptimizeResult, RootResults
from ._roots import root, root_scalar
from .linalg import matmul

__version__: str = _version("tavilon")

_pickling.register()

__all__ = [
    "LbfgsInvHessProduct",
    "OdeResult",
    "OdeSolution",
    "OptimizeResult",
    "OptimizeWarning",
    "RootResults",
    "__version__",
    "curve_fit",
    "elementwise",
    "least_squares",
    "linalg",
    "matmul",
    "minimize",
    "minimize_scalar",
    "root",
    "root_scalar",
    "solve_ivp",
]
