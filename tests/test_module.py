"""The module frame: docstrings, layout, re-import, lazy NumPy, error translation and
the bridge that calls Python functions from the library."""

import importlib
import subprocess
import sys
import textwrap

import pytest

import _Tavilon
from _Tavilon import Matrix, Vector


def run_python(code):
    """Runs code in a fresh interpreter and returns its stdout (the module's state is per process)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_module_docstring():
    assert _Tavilon.__doc__ == "Tavilon: C++ numerical computing library with python bindings"


def test_top_level_attributes_in_registration_order():
    names = [k for k in vars(_Tavilon) if not k.startswith("__")]
    assert names == ["Matrix", "Vector", "matvec", "linalg", "ode", "optim"]


@pytest.mark.parametrize(
    "short, doc",
    [("linalg", "Linear algebra routines"), ("ode", "ODE solvers"), ("optim", "Optimization algorithms")],
)
def test_submodule_name_doc_and_sys_modules_entry(short, doc):
    sub = getattr(_Tavilon, short)
    assert type(sub) is type(_Tavilon)
    assert sub.__name__ == "_Tavilon." + short
    assert sub.__doc__ == doc
    assert sys.modules["_Tavilon." + short] is sub
    assert sub.__file__ == _Tavilon.__file__


def test_import_of_submodule_statement_works():
    import _Tavilon.linalg
    import _Tavilon.ode as ode
    from _Tavilon import optim

    assert _Tavilon.linalg is sys.modules["_Tavilon"].linalg
    assert ode is _Tavilon.ode
    assert optim is _Tavilon.optim


def test_classes_have_no_docstring_and_belong_to_the_module():
    for cls in (Matrix, Vector):
        assert cls.__doc__ is None
        assert cls.__module__ == "_Tavilon"


def test_reimport_after_removal_gives_the_same_module():
    matrix_class = _Tavilon.Matrix
    saved = sys.modules.pop("_Tavilon")
    try:
        again = importlib.import_module("_Tavilon")
        assert again is saved
        # The body did not run a second time: the classes are the very same objects.
        assert again.Matrix is matrix_class
    finally:
        sys.modules["_Tavilon"] = saved


def test_reload_gives_the_same_module():
    matrix_class = _Tavilon.Matrix
    assert importlib.reload(_Tavilon) is _Tavilon
    assert _Tavilon.Matrix is matrix_class


def test_importing_the_module_does_not_import_numpy():
    out = run_python(
        """
        import sys
        import _Tavilon as t
        print('numpy' in sys.modules)
        # None of these needs an array: sizes, flat data given as floats, a float list is
        # matched only after the array overload was tested, which needs NumPy.
        m = t.Matrix(2, 2) + t.Matrix(2, 2, [1.0, 2.0, 3.0, 4.0])
        v = t.Vector(3, 1.5)
        t.matvec(t.Matrix.eye(3), v).apply(abs)
        print('numpy' in sys.modules)
        t.Vector([1.0, 2.0])
        print('numpy' in sys.modules)
        """
    )
    assert out == ["False", "False", "True"]


def test_missing_numpy_fails_only_the_call_that_needs_it():
    out = run_python(
        """
        import sys
        sys.modules['numpy'] = None
        import _Tavilon as t
        print(t.Vector(2).size())
        try:
            t.Vector([1.0])
        except ImportError:
            print('ImportError')
        try:
            t.Matrix([[1.0]])
        except ImportError:
            print('ImportError')
        """
    )
    assert out == ["2", "ImportError", "ImportError"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Matrix(2, 3)[2, 0], IndexError, "Index (2,0) out of range for 2x3"),
        (lambda: Vector(3)[3], IndexError, "vector index 3is out of range"),
        (lambda: Matrix(2, 3) + Matrix(3, 2), ValueError, "Shape mismatch: (2,3) vs (3,2)"),
        (lambda: Vector(3) + Vector(2), ValueError, "vector size mismatch: 3 vs 2"),
        (lambda: Vector(0).mean(), RuntimeError, "Cannot take mean of empty vector"),
        (lambda: Matrix(2**40, 2**40), ValueError, None),
    ],
)
def test_library_errors_arrive_as_python_exceptions_with_their_text(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


class TestCallableBridge:
    """apply is the simplest routine that calls back into Python; both classes share the bridge."""

    @pytest.fixture(params=["matrix", "vector"])
    def make(self, request):
        if request.param == "matrix":
            return lambda values: Matrix(1, len(values), list(values))
        return lambda values: Vector(list(values))

    @staticmethod
    def values_of(x):
        return x.row(0) if isinstance(x, Matrix) else list(x)

    def test_exception_of_the_callable_propagates_unchanged(self, make, record):
        error = KeyError("boom")

        def f(x):
            if x == 2.0:
                raise error
            return x

        rec = record(f)
        with pytest.raises(KeyError) as info:
            make([1.0, 2.0, 3.0]).apply(rec)
        assert info.value is error
        assert rec.calls == [(1.0,), (2.0,)]

    def test_non_number_result_is_a_cast_error(self, make):
        with pytest.raises(RuntimeError) as info:
            make([1.0]).apply(lambda x: "one")
        assert str(info.value).startswith("Unable to cast Python instance of type ")

    def test_int_result_is_accepted_as_float(self, make):
        out = make([1.5, 2.5]).apply(lambda x: int(x))
        got = self.values_of(out)
        assert got == [1.0, 2.0]
        assert all(type(g) is float for g in got)

    def test_none_is_an_error_only_when_called(self, make):
        with pytest.raises(RuntimeError):
            make([1.0, 2.0]).apply(None)
        empty = make([]).apply(None)
        assert self.values_of(empty) == []

    def test_arguments_are_python_floats(self, make, record):
        rec = record(lambda x: x)
        make([1.0, -0.0]).apply(rec)
        assert [type(c[0]) for c in rec.calls] == [float, float]

    def test_callable_may_be_any_callable_object(self, make):
        class Twice:
            def __call__(self, x):
                return 2 * x

        assert self.values_of(make([1.0, 3.0]).apply(Twice())) == [2.0, 6.0]
        assert self.values_of(make([-1.0, 3.0]).apply(abs)) == [1.0, 3.0]


def test_none_where_a_library_class_is_expected_is_a_type_error():
    m, v = Matrix(2, 2), Vector(2)
    for call in (lambda: m + None, lambda: m.matmul(None), lambda: v.dot(None), lambda: _Tavilon.matvec(None, v),
                 lambda: _Tavilon.matvec(m, None), lambda: v - None):
        with pytest.raises(TypeError):
            call()
