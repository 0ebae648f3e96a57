"""Recognising compiled user functions and checking their C signatures before any call."""

import ctypes

import numpy as np
import pytest
from scipy import LowLevelCallable

from tavilon import _callbacks as cb

c_double_p = ctypes.POINTER(ctypes.c_double)
RHS_TYPE = ctypes.CFUNCTYPE(None, ctypes.c_double, c_double_p, c_double_p, ctypes.c_int64, ctypes.c_void_p)
OBJ_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, c_double_p, ctypes.c_int64, ctypes.c_void_p)
GRAD_TYPE = ctypes.CFUNCTYPE(None, c_double_p, c_double_p, ctypes.c_int64, ctypes.c_void_p)


@RHS_TYPE
def decay(t, y, dydt, n, data):
    k = 1.0 if not data else ctypes.cast(data, c_double_p)[0]
    for i in range(n):
        dydt[i] = -k * y[i]


@OBJ_TYPE
def sphere(x, n, data):
    return sum(x[i] * x[i] for i in range(n))


@GRAD_TYPE
def sphere_grad(x, g, n, data):
    for i in range(n):
        g[i] = 2.0 * x[i]


def call_rhs(nf, y):
    """Calls the checked address the way the loops do: proves it is the function itself."""
    y = np.ascontiguousarray(y, dtype=np.float64)
    out = np.zeros_like(y)
    RHS_TYPE(nf.address)(0.0, y.ctypes.data_as(c_double_p), out.ctypes.data_as(c_double_p), len(y), nf.user_data)
    return out


def test_python_callables_are_left_to_the_python_path():
    assert cb.native_function(lambda t, y: y, cb.RHS, "fun") is None
    assert not cb.is_native(np.sin)


@pytest.mark.parametrize(
    "fn, want", [(decay, cb.RHS), (sphere, cb.OBJECTIVE), (sphere_grad, cb.GRADIENT)], ids=["rhs", "objective", "gradient"]
)
def test_ctypes_pointer_with_the_right_signature_is_taken(fn, want):
    nf = cb.native_function(fn, want, "fun")
    assert nf is not None and nf.kind == "ctypes function pointer"
    assert nf.address == ctypes.cast(fn, ctypes.c_void_p).value and nf.user_data == 0
    assert fn in nf.keepalive


@pytest.mark.parametrize(
    "fn, want, role",
    [
        (sphere, cb.RHS, "fun"),
        (decay, cb.OBJECTIVE, "fun"),
        (sphere_grad, cb.OBJECTIVE, "fun"),
        (sphere, cb.GRADIENT, "jac"),
        (ctypes.CFUNCTYPE(None, ctypes.c_double, c_double_p, c_double_p, ctypes.c_int32, ctypes.c_void_p)(lambda *a: None), cb.RHS, "fun"),
        (ctypes.CFUNCTYPE(ctypes.c_float, c_double_p, ctypes.c_int64, ctypes.c_void_p)(lambda *a: 0.0), cb.OBJECTIVE, "fun"),
    ],
)
def test_a_wrong_signature_is_refused_naming_the_role_and_the_expected_signature(fn, want, role):
    with pytest.raises(ValueError, match=rf"`{role}` is a ctypes function pointer with the C signature .*; it must be "):
        cb.native_function(fn, want, role)


def test_undeclared_ctypes_types_are_refused():
    fn = ctypes.CDLL(None).abs  # a real C function with no declared types
    with pytest.raises(ValueError, match="without declared argument types"):
        cb.native_function(fn, cb.OBJECTIVE, "fun")


def test_user_data_reaches_the_function():
    k = np.array([3.0])
    nf = cb.native_function(decay, cb.RHS, "fun", (k,))
    assert nf.user_data == k.ctypes.data and any(o is k for o in nf.keepalive)
    np.testing.assert_array_equal(call_rhs(nf, [1.0, 2.0]), [-3.0, -6.0])


@pytest.mark.parametrize(
    "data, expect",
    [
        (None, 0),
        (1234, 1234),
        (ctypes.c_void_p(5678), 5678),
    ],
)
def test_user_data_pointer_of_plain_objects(data, expect):
    assert cb.user_data_pointer(data)[0] == expect


def test_user_data_pointer_of_ctypes_objects_is_their_address():
    value = ctypes.c_double(2.0)
    arr = (ctypes.c_double * 3)()
    assert cb.user_data_pointer(value)[0] == ctypes.addressof(value)
    assert cb.user_data_pointer(arr)[0] == ctypes.addressof(arr)
    assert cb.user_data_pointer(ctypes.pointer(value))[0] == ctypes.addressof(value)


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((np.zeros(4)[::2],), ValueError, "C-contiguous"),
        (("params",), TypeError, "user_data must be"),
        ((True,), TypeError, "not bool"),
        ((1, 2), ValueError, "one user_data pointer"),
        ((-1,), ValueError, r"user_data given as an int is an address: it must lie in \[0, 2\*\*64\); got -1"),
        ((2**64,), ValueError, "user_data given as an int is an address"),
    ],
)
def test_bad_user_data_is_refused(args, error, match):
    with pytest.raises(error, match=match):
        cb.native_function(decay, cb.RHS, "fun", args)


@pytest.mark.parametrize(
    "signature",
    [
        "void (double, double *, double *, int64_t, void *)",
        "void (double, const double *, double *, long long, void *)",
        "void(double,const double*,double*,int64_t,void*)",
    ],
)
def test_low_level_callable_signature_spellings(signature):
    llc = LowLevelCallable(decay, signature=signature)
    nf = cb.native_function(llc, cb.RHS, "fun")
    assert nf.kind == "LowLevelCallable"
    np.testing.assert_array_equal(call_rhs(nf, [2.0]), [-2.0])


def test_low_level_callable_from_ctypes_and_its_own_user_data():
    k = ctypes.c_double(0.5)
    llc = LowLevelCallable(decay, user_data=ctypes.cast(ctypes.pointer(k), ctypes.c_void_p))
    nf = cb.native_function(llc, cb.RHS, "fun")
    assert nf.user_data == ctypes.addressof(k)
    np.testing.assert_array_equal(call_rhs(nf, [4.0]), [-2.0])
    with pytest.raises(ValueError, match="its own user_data"):
        cb.native_function(llc, cb.RHS, "fun", (np.ones(1),))


def test_low_level_callable_with_a_wrong_signature_is_refused():
    llc = LowLevelCallable(sphere, signature="double (double *, int, void *)")
    with pytest.raises(ValueError, match=r"`fun` is a LowLevelCallable with the C signature double \(double \*, int, void \*\)"):
        cb.native_function(llc, cb.OBJECTIVE, "fun")


def test_numba_cfunc_is_taken_and_checked():
    numba = pytest.importorskip("numba")
    from numba import types

    sig = types.void(types.float64, types.CPointer(types.float64), types.CPointer(types.float64), types.int64, types.voidptr)

    @numba.cfunc(sig)
    def rhs(t, y, dydt, n, data):
        for i in range(n):
            dydt[i] = -y[i]

    nf = cb.native_function(rhs, cb.RHS, "fun")
    assert nf.kind == "Numba cfunc" and nf.address == rhs.address
    np.testing.assert_array_equal(call_rhs(nf, [1.5]), [-1.5])

    @numba.cfunc(types.float64(types.CPointer(types.float64), types.int32, types.voidptr))
    def wrong(x, n, data):
        return x[0]

    with pytest.raises(ValueError, match="`fun` is a Numba cfunc with the C signature"):
        cb.native_function(wrong, cb.OBJECTIVE, "fun")
