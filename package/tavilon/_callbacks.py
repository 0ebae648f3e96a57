"""Compiled user functions: recognising them and checking their C signatures.

The package's loops can call a compiled function directly, with no Python in between. Three
kinds are taken: a Numba ``cfunc``, a ``scipy.LowLevelCallable`` and a ctypes function
pointer. Each declares its C signature, and it is checked here against the one the caller
needs before anything runs: a function whose declared signature differs is refused with a
ValueError and never called.

The signatures, with ``int64`` a signed 64-bit integer:

- right-hand side: ``void rhs(double t, const double *y, double *dydt, int64 n, void *user_data)``
- objective: ``double f(const double *x, int64 n, void *user_data)``
- gradient: ``void grad(const double *x, double *g, int64 n, void *user_data)``
- a scalar function (``root_scalar``'s f, fprime, fprime2): ``double f(double x, void *user_data)``
- one element's function (``elementwise.find_root``):
  ``double f(double x, const double *args, int64 nargs, void *user_data)``, args the element's
  own parameters
- residuals: ``void fun(const double *x, double *f, int64 m, int64 n, void *user_data)``
- Jacobian: ``void jac(const double *x, double *J, int64 m, int64 n, void *user_data)`` (row-major)

A role may take one of several signatures (solve_ivp's ``jac``: the right-hand side's, writing
n x n values, or one with the band's widths, writing the band packed); the one the function
declares tells the caller which it is.

``user_data`` is an opaque pointer passed through unchanged on every call, so that one
compiled function serves many parameter sets. It comes from the caller's ``args``: empty
(a null pointer), or a single object that is an int (an address), a ctypes pointer, array
or ``c_void_p``, or a C-contiguous NumPy array (its data pointer; a float64 array of
parameters is the usual choice). A ``LowLevelCallable`` may carry its own ``user_data``.
"""

from __future__ import annotations

import ctypes
import re
from dataclasses import dataclass
from typing import Any, Final

import numpy as np

# The C types a signature may name, each under one canonical spelling.
_DOUBLE: Final = "double"
_DOUBLE_PTR: Final = "double *"
_INT64: Final = "int64"
_VOID_PTR: Final = "void *"
_VOID: Final = "void"


@dataclass(frozen=True)
class Signature:
    """A C signature: the result type and the parameter types, in canonical spelling."""

    name: str
    result: str
    params: tuple[str, ...]

    def __str__(self) -> str:
        return f"{self.result} {self.name}({', '.join(self.params)})"


RHS: Final = Signature("rhs", _VOID, (_DOUBLE, _DOUBLE_PTR, _DOUBLE_PTR, _INT64, _VOID_PTR))
OBJECTIVE: Final = Signature("f", _DOUBLE, (_DOUBLE_PTR, _INT64, _VOID_PTR))
GRADIENT: Final = Signature("grad", _VOID, (_DOUBLE_PTR, _DOUBLE_PTR, _INT64, _VOID_PTR))
SCALAR: Final = Signature("f", _DOUBLE, (_DOUBLE, _VOID_PTR))
ELEMENT: Final = Signature("f", _DOUBLE, (_DOUBLE, _DOUBLE_PTR, _INT64, _VOID_PTR))
RESIDUALS: Final = Signature("fun", _VOID, (_DOUBLE_PTR, _DOUBLE_PTR, _INT64, _INT64, _VOID_PTR))
JACOBIAN: Final = Signature("jac", _VOID, (_DOUBLE_PTR, _DOUBLE_PTR, _INT64, _INT64, _VOID_PTR))


@dataclass(frozen=True)
class NativeFunction:
    """A checked compiled function: its address, the user_data pointer to pass it, and the
    Python objects that must stay alive while it may be called."""

    address: int
    user_data: int
    keepalive: tuple[Any, ...]
    kind: str
    signature: Signature | None = None  # the one it declares, of those the role takes


def _ctype_name(t: Any) -> str:
    """The canonical spelling of a ctypes type, or a readable name for one we do not take."""
    if t is None:
        return _VOID
    if t is ctypes.c_double:
        return _DOUBLE
    if t is ctypes.c_void_p:
        return _VOID_PTR
    if isinstance(t, type) and issubclass(t, ctypes._Pointer) and t._type_ is ctypes.c_double:
        return _DOUBLE_PTR
    signed_ints = (ctypes.c_int, ctypes.c_long, ctypes.c_longlong, ctypes.c_int64)
    if t in signed_ints and ctypes.sizeof(t) == 8:
        return _INT64
    return getattr(t, "__name__", repr(t))


# C spellings of the signed 64-bit integer types, on this platform.
_INT64_SPELLINGS = {"int64_t", "int64", "long long", "signed long long", "long long int", "ssize_t", "intptr_t"}
if ctypes.sizeof(ctypes.c_long) == 8:
    _INT64_SPELLINGS |= {"long", "signed long", "long int"}


def _c_type_name(text: str) -> str:
    """The canonical spelling of one C type written in a signature string."""
    t = re.sub(r"\bconst\b", "", text)
    t = re.sub(r"\s+", " ", t.replace("*", " * ")).strip()
    pointers = t.count("*")
    base = t.replace("*", "").strip()
    if pointers == 0 and base in _INT64_SPELLINGS:
        return _INT64
    if pointers == 1 and base in ("double", "void"):
        return f"{base} *"
    if pointers == 0 and base in ("double", "void"):
        return base
    return text.strip()


def _parse_signature(text: str) -> tuple[str, tuple[str, ...]]:
    """Result and parameter types of a signature string such as
    ``"void (double, double *, double *, int64_t, void *)"``."""
    m = re.fullmatch(r"\s*(.*?)\s*\(\s*(.*?)\s*\)\s*", text)
    if m is None:
        raise ValueError(f"cannot read the C signature {text!r}")
    params = tuple(_c_type_name(p) for p in m.group(2).split(",")) if m.group(2) else ()
    if params == (_VOID,):
        params = ()
    return _c_type_name(m.group(1)), params


def _spelled(wants: tuple[Signature, ...]) -> str:
    return " or ".join(str(w) for w in wants)


def _check(kind: str, role: str, wants: tuple[Signature, ...], result: str, params: tuple[str, ...]) -> Signature:
    for want in wants:
        if result == want.result and params == want.params:
            return want
    got = f"{result} ({', '.join(params)})"
    raise ValueError(
        f"`{role}` is a {kind} with the C signature {got}; "
        f"it must be {_spelled(wants)} (int64: a signed 64-bit integer)"
    )


def _from_ctypes(fn: Any, role: str, wants: tuple[Signature, ...], kind: str) -> tuple[int, Signature]:
    if getattr(fn, "argtypes", None) is None:
        raise ValueError(
            f"`{role}` is a {kind} without declared argument types; declare them "
            f"(e.g. with ctypes.CFUNCTYPE) as {_spelled(wants)}"
        )
    params = tuple(_ctype_name(t) for t in fn.argtypes)
    matched = _check(kind, role, wants, _ctype_name(fn.restype), params)
    address = ctypes.cast(fn, ctypes.c_void_p).value
    if not address:
        raise ValueError(f"`{role}` is a null {kind}")
    return address, matched


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def _capsule_address(capsule: Any) -> int:
    return _capsule_pointer(capsule, _capsule_name(capsule)) or 0


def _is_capsule(obj: Any) -> bool:
    return type(obj).__name__ == "PyCapsule"


def user_data_pointer(obj: Any) -> tuple[int, tuple[Any, ...]]:
    """The address that a user_data object stands for, and what must be kept alive with it."""
    if obj is None:
        return 0, ()
    if isinstance(obj, bool):
        raise TypeError("user_data must be an address, a ctypes object or a NumPy array, not bool")
    if isinstance(obj, int):
        if not 0 <= obj < 1 << (8 * ctypes.sizeof(ctypes.c_void_p)):
            raise ValueError(
                f"user_data given as an int is an address: it must lie in [0, 2**{8 * ctypes.sizeof(ctypes.c_void_p)}); got {obj!r}"
            )
        return obj, ()
    if isinstance(obj, np.ndarray):
        if not obj.flags.c_contiguous:
            raise ValueError("a NumPy array given as user_data must be C-contiguous")
        return obj.ctypes.data, (obj,)
    if isinstance(obj, ctypes.c_void_p):
        return obj.value or 0, (obj,)
    if isinstance(obj, (ctypes._Pointer, ctypes.Array, ctypes.Structure, ctypes._SimpleCData)):
        if isinstance(obj, ctypes._Pointer):
            return ctypes.cast(obj, ctypes.c_void_p).value or 0, (obj,)
        return ctypes.addressof(obj), (obj,)
    if _is_capsule(obj):
        return _capsule_address(obj), (obj,)
    raise TypeError(
        "user_data must be None, an int address, a ctypes pointer or object, or a "
        f"C-contiguous NumPy array; got {type(obj).__name__}"
    )


def _is_numba_cfunc(obj: Any) -> bool:
    return type(obj).__name__ == "CFunc" and hasattr(obj, "address") and hasattr(obj, "ctypes")


def _is_low_level_callable(obj: Any) -> bool:
    # Recognised by shape, so SciPy is needed only by users who pass one.
    return type(obj).__name__ == "LowLevelCallable" and isinstance(obj, tuple) and hasattr(obj, "signature")


def is_native(obj: Any) -> bool:
    """Whether obj is one of the compiled kinds the loops can call directly."""
    return (
        _is_numba_cfunc(obj)
        or _is_low_level_callable(obj)
        or isinstance(obj, ctypes._CFuncPtr)  # type: ignore[attr-defined]
    )


def native_function(
    obj: Any, want: Signature | tuple[Signature, ...], role: str, args: tuple[Any, ...] = ()
) -> NativeFunction | None:
    """The checked compiled function behind obj, or None when obj is not a compiled kind
    (a plain Python callable, taken by the Python path).

    `want` is the signature the role takes, or those it takes (the result's ``signature``
    says which obj declares); `role` names the argument in messages (``fun``, ``jac``);
    `args` is the caller's extra arguments: empty or a single user_data object. Raises
    ValueError when the declared signature is none of `want`, or when args cannot be a
    user_data pointer.
    """
    wants = want if isinstance(want, tuple) else (want,)
    if _is_numba_cfunc(obj):
        kind = "Numba cfunc"
        address, matched = _from_ctypes(obj.ctypes, role, wants, kind)
        if address != obj.address:
            raise ValueError(f"`{role}`: the Numba cfunc's address and its ctypes pointer differ")
        keep: tuple[Any, ...] = (obj,)
        own_data: tuple[int, tuple[Any, ...]] | None = None
    elif _is_low_level_callable(obj):
        kind = "LowLevelCallable"
        result, params = _parse_signature(obj.signature)
        matched = _check(kind, role, wants, result, params)
        fn = obj.function
        address = _capsule_address(fn) if _is_capsule(fn) else ctypes.cast(fn, ctypes.c_void_p).value or 0
        if not address:
            raise ValueError(f"`{role}` is a LowLevelCallable with a null function pointer")
        keep = (obj,)
        own_data = user_data_pointer(obj.user_data) if obj.user_data is not None else None
    elif isinstance(obj, ctypes._CFuncPtr):  # type: ignore[attr-defined]
        kind = "ctypes function pointer"
        address, matched = _from_ctypes(obj, role, wants, kind)
        keep = (obj,)
        own_data = None
    else:
        return None

    if len(args) > 1:
        raise ValueError(
            f"a compiled `{role}` takes its parameters through one user_data pointer: pass "
            f"args=(user_data,) with a single object (e.g. a float64 NumPy array), not {len(args)} objects"
        )
    if args:
        if own_data is not None:
            raise ValueError(f"`{role}` is a LowLevelCallable with its own user_data; do not pass args as well")
        data, held = user_data_pointer(args[0])
    else:
        data, held = own_data if own_data is not None else (0, ())
    return NativeFunction(address=address, user_data=data, keepalive=keep + held, kind=kind, signature=matched)
