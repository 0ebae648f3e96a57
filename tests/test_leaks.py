"""Failing calls and views leave nothing behind.

Each kind of failing call is repeated many times; afterwards the C heap (glibc's count of
bytes in use), the memory Python allocated (tracemalloc), the number of objects the
collector tracks and the reference counts of every object involved must be where they
were. The inputs are large (thousands of doubles), so a single leaked intermediate per call
adds up to megabytes, far above the small fixed tolerances. `make memcheck` runs this file
under valgrind, and `make sanitize` under ASan, with fewer repeats (TAVILON_LEAK_REPEAT).
"""
import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
import types
import weakref

import numpy as np
import pytest

import _Tavilon as tv
from _Tavilon import Matrix, Vector, linalg, ode, optim

REPEAT = int(os.environ.get("TAVILON_LEAK_REPEAT", "2000"))  # calls measured, after as many more
N = 1000  # doubles per vector or matrix: a leaked copy is 8 kB, 16 MB over the calls

# glibc's allocator statistics mean nothing under ASan or valgrind, which replace it.
_TOOLED = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("libasan", "vgpreload"))


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(ctypes.util.find_library("c"))
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _Mallinfo2


def heap_in_use():
    if _mallinfo2 is None or _TOOLED:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


class Fails:
    """Behaves like ok(*args) except on call number `at` of each run, which does bad(*args)."""

    def __init__(self, at, ok, bad):
        self.at, self.ok, self.bad, self.calls = at, ok, bad, 0

    def __call__(self, *args):
        self.calls += 1
        return (self.bad if self.calls == self.at else self.ok)(*args)


def boom(*args):
    raise KeyError("boom")


def a_string(*args):
    return "not a number"


def nothing(*args):
    return None


def wrong_size(*args):
    return Vector(3, 1.0)


def short(*args):
    return Vector(1, 1.0)


def expect(exc, fn, *args):
    if exc is None:  # an error path the library handles itself
        return fn(*args)
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc}")


rng = np.random.default_rng(7)
BIG = Matrix(rng.standard_normal((40, 25)))          # 1000 elements
Y0 = Vector(rng.standard_normal(N))                  # an ODE state / optimisation point
X0 = Vector(rng.standard_normal(N // 10) + 3.0)       # for the n x n matrices of BFGS
XN = Vector(rng.standard_normal(20) + 3.0)            # for Newton's n^2 calls
SING = Matrix(np.vstack([rng.standard_normal((39, 40)), np.zeros((1, 40))]))
B40 = Vector(40, 1.0)
RK45 = ode.RK45Options()
RK45.max_steps = 20
GD, ADAM, NEWTON, BFGS = optim.GDOptions(), optim.AdamOptions(), optim.NewtonOptions(), \
    optim.BFGSOptions()
for _o in (GD, ADAM, NEWTON, BFGS):
    _o.max_iter = 5
NEWTON_SING = optim.NewtonOptions()
NEWTON_SING.lambda_ = 0.0


def decay(t, y):
    return y * -1.0


def sq(x):
    return x.dot(x)


def grad(x):
    return x * 2.0


def linear(x):
    return x[0]


# (name, objects whose reference counts must not move, expected exception, call).
CASES = [
    ("Matrix.apply raises", [f := Fails(100, abs, boom), BIG], KeyError, lambda f=f: BIG.apply(f)),
    ("Matrix.apply bad result", [f := Fails(100, abs, a_string)], RuntimeError,
     lambda f=f: BIG.apply(f)),
    ("Matrix.apply None", [BIG], RuntimeError, lambda: BIG.apply(None)),
    ("Vector.apply raises", [f := Fails(100, abs, boom), Y0], KeyError, lambda f=f: Y0.apply(f)),
    ("euler rhs raises", [f := Fails(3, decay, boom), Y0], KeyError,
     lambda f=f: ode.euler(f, 0.0, 1.0, Y0, 0.1)),
    ("euler rhs wrong size", [f := Fails(3, decay, wrong_size)], ValueError,
     lambda f=f: ode.euler(f, 0.0, 1.0, Y0, 0.1)),
    ("rk4 rhs returns None", [f := Fails(7, decay, nothing)], RuntimeError,
     lambda f=f: ode.rk4(f, 0.0, 1.0, Y0, 0.1)),
    ("rk4 rhs bad result", [f := Fails(6, decay, a_string)], RuntimeError,
     lambda f=f: ode.rk4(f, 0.0, 1.0, Y0, 0.1)),
    ("rk45 rhs raises mid-step", [f := Fails(19, decay, boom), Y0, RK45], KeyError,
     lambda f=f: ode.rk45(f, 0.0, 1.0, Y0, RK45)),
    ("rk45 rhs wrong size", [f := Fails(12, decay, wrong_size)], ValueError,
     lambda f=f: ode.rk45(f, 0.0, 1.0, Y0, RK45)),
    ("numerical_grad raises", [f := Fails(7, sq, boom), Y0], KeyError,
     lambda f=f: optim.numerical_grad(f, Y0)),
    ("gradient_descent grad raises", [g := Fails(4, grad, boom), Y0, GD], KeyError,
     lambda g=g: optim.gradient_descent(sq, g, Y0, GD)),
    ("gradient_descent f raises at the end", [f := Fails(1, sq, boom)], KeyError,
     lambda f=f: optim.gradient_descent(f, grad, Y0, GD)),
    ("gradient_descent grad wrong size", [g := Fails(2, grad, wrong_size)], ValueError,
     lambda g=g: optim.gradient_descent(sq, g, Y0, GD)),
    ("adam grad too short", [g := Fails(3, grad, short), ADAM], IndexError,
     lambda g=g: optim.adam(sq, g, Y0, ADAM)),
    ("newton f raises in the Hessian", [f := Fails(300, sq, boom), XN, NEWTON], KeyError,
     lambda f=f: optim.newton(f, XN, NEWTON)),
    ("newton singular Hessian", [XN, NEWTON_SING], None,
     lambda: optim.newton(linear, XN, NEWTON_SING)),
    ("bfgs f raises in the line search", [f := Fails(2 * 100 + 2, sq, boom), X0, BFGS],
     KeyError, lambda f=f: optim.bfgs(f, grad, X0, BFGS)),
    ("bfgs grad wrong size", [g := Fails(1, grad, wrong_size)], ValueError,
     lambda g=g: optim.bfgs(sq, g, Y0, BFGS)),
    ("bfgs grad returns None", [g := Fails(2, grad, nothing)], RuntimeError,
     lambda g=g: optim.bfgs(sq, g, X0, BFGS)),
    ("lu singular", [SING], RuntimeError, lambda: linalg.lu(SING)),
    ("solve singular", [SING, B40], RuntimeError, lambda: linalg.solve(SING, B40)),
    ("det singular", [SING], RuntimeError, lambda: linalg.det(SING)),
    ("inv singular", [SING], RuntimeError, lambda: linalg.inv(SING)),
    ("gauss_jordan singular", [SING, B40], RuntimeError, lambda: linalg.gauss_jordan(SING, B40)),
    ("lstsq singular", [SING, B40], RuntimeError, lambda: linalg.lstsq(SING.T(), Vector(40))),
    ("shape mismatch", [BIG], ValueError, lambda: BIG + BIG.T()),
    ("matmul mismatch", [BIG], ValueError, lambda: BIG @ BIG),
    ("matvec mismatch", [BIG, Y0], ValueError, lambda: tv.matvec(BIG, Y0)),
    ("dot mismatch", [Y0, X0], ValueError, lambda: Y0.dot(X0)),
    ("division by zero", [Y0], ValueError, lambda: Y0 / 0.0),
    ("index out of range", [BIG], IndexError, lambda: BIG[40, 0]),
    ("NumPy array of the wrong dimension", [], ValueError, lambda: Matrix(np.zeros(N))),
    ("NumPy array of objects", [], TypeError,
     lambda: Vector(np.array([1.0] * (N - 1) + [None, "x"], dtype=object))),
    ("list with a string at the end", [], TypeError, lambda: Vector([1.0] * (N - 1) + ["x"])),
    ("unallocatable size", [], MemoryError, lambda: Matrix(2**40, 1)),
    ("None for a Matrix", [Y0], TypeError, lambda: linalg.solve(None, Y0)),
]


def python_memory_here():
    """Bytes traced by tracemalloc that were allocated while code of this file was the
    innermost Python frame (every call below is made from here, and every callable the
    library calls back is defined here), so that other threads do not count: a test
    elsewhere may leave some running."""
    snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.Filter(True, __file__)])
    return sum(stat.size for stat in snapshot.statistics("filename"))


def unwinding_objects():
    """Exceptions, tracebacks and frames alive anywhere: what a failed call could strand."""
    # type(o), not isinstance: a weak proxy whose referent has died (Numba leaves some)
    # raises ReferenceError when asked for its class.
    kinds = (BaseException, types.TracebackType, types.FrameType)
    return sum(issubclass(type(o), kinds) for o in gc.get_objects())


def leaked_by(case, repeat):
    """Growth of (C heap bytes, traced Python bytes, live exceptions, tracebacks and frames)
    over `repeat` runs, and the objects whose reference counts moved."""
    _, objects, exc, call = case

    def once():
        for o in objects:
            if isinstance(o, Fails):
                o.calls = 0
        expect(exc, call)

    # A first batch, with tracing already on, lets caches, freelists and lazily created
    # state settle (memory taken before tracing and given back later would look like
    # growth); only the second, equal batch is measured. A leak grows with every call,
    # a one-time allocation does not.
    tracemalloc.start()
    for _ in range(repeat):
        once()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    heap, traced, unwinding = heap_in_use(), python_memory_here(), unwinding_objects()
    for _ in range(repeat):
        once()
    gc.collect()
    growth = (heap_in_use() - heap, python_memory_here() - traced, unwinding_objects() - unwinding)
    tracemalloc.stop()
    after = [sys.getrefcount(o) for o in objects]
    moved = [o for o, c, d in zip(objects, counts, after) if c != d]
    return growth, moved


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failing_call_leaks_nothing(case):
    if case[2] is MemoryError and _TOOLED:
        pytest.skip("under ASan and valgrind a failed operator new aborts instead of throwing")
    (heap, traced, unwinding), moved = leaked_by(case, REPEAT)
    assert not moved, f"reference counts moved: {moved}"
    assert heap < 256 * 1024, f"C heap grew by {heap} bytes"
    assert traced < 48 * 1024, f"Python memory grew by {traced} bytes"
    assert unwinding < 10, f"{unwinding} more exceptions, tracebacks or frames alive"


VIEWS = [
    ("LUResult.L", lambda: linalg.lu(Matrix(np.eye(30) * 2.0)), lambda r: r.L),
    ("ODESolution.y", lambda: ode.rk4(decay, 0.0, 0.5, Y0, 0.1), lambda s: s.y[-1]),
    ("OptimResult.x", lambda: optim.gradient_descent(sq, grad, Y0, GD), lambda r: r.x),
]


@pytest.mark.parametrize("make, take", [v[1:] for v in VIEWS], ids=[v[0] for v in VIEWS])
def test_views_keep_their_owner_alive_and_release_it(make, take):
    # The view outlives every other reference to its owner and stays readable and writable;
    # when it goes, the owner goes with it.
    owner = make()
    gone = weakref.ref(owner)
    view = take(owner)
    del owner
    gc.collect()
    assert gone() is not None
    view[(0, 0) if isinstance(view, Matrix) else 0] = 5.0
    assert view.numpy().ravel()[0] == 5.0
    del view
    gc.collect()
    assert gone() is None

    def once():
        view = take(make())
        view[(0, 0) if isinstance(view, Matrix) else 0] = 5.0

    (heap, traced, unwinding), _ = leaked_by(("view", [], None, once), REPEAT)
    assert heap < 256 * 1024 and traced < 48 * 1024 and unwinding < 10


def test_error_leaves_every_argument_as_it_was():
    before = [BIG.numpy(), Y0.numpy(), SING.numpy()]
    for _, objects, exc, call in CASES:
        if exc is not MemoryError:
            for o in objects:
                if isinstance(o, Fails):
                    o.calls = 0
            expect(exc, call)
    after = [BIG.numpy(), Y0.numpy(), SING.numpy()]
    for b, a in zip(before, after):
        assert (b.view(np.int64) == a.view(np.int64)).all()
    assert (RK45.max_steps, GD.max_iter, NEWTON.lambda_) == (20, 5, 1e-6)
