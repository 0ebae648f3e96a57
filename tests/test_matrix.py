"""Matrix: construction and its overloads, access, arithmetic with its rounding, products,
reductions, apply, text form and the Python class's shape."""

import math
import os
import random

import pytest

from _Tavilon import Matrix, Vector
from references import all_same_bits, same_bits


def elements(m):
    """The storage in row-major order, as Python floats."""
    return [m[i, j] for i in range(m.rows()) for j in range(m.cols())]


def random_matrix(rng, rows, cols):
    return Matrix(rows, cols, [rng.uniform(-10.0, 10.0) * 10.0 ** rng.randint(-3, 3) for _ in range(rows * cols)])


# ---------------------------------------------------------------- the class itself

MEMBERS = [
    "__init__", "zeros", "ones", "eye", "rows", "cols", "shape", "__getitem__", "__setitem__",
    "__add__", "__sub__", "__mul__", "__rmul__", "__truediv__", "__neg__", "matmul", "__matmul__",
    "T", "apply", "sum", "norm_frobenius", "max", "min", "row", "col", "numpy", "__repr__", "__str__",
]


def test_members_in_registration_order_and_nothing_else():
    own = [k for k in vars(Matrix) if k in MEMBERS or not k.startswith("_")]
    assert own == MEMBERS
    for absent in ("__eq__", "__hash__", "__len__", "__iter__", "__contains__", "__iadd__", "__radd__",
                   "__rsub__", "__rtruediv__", "__rmatmul__", "__reduce__", "__dict__"):
        assert absent not in vars(Matrix)


def test_constructor_overloads_and_docstrings():
    doc = Matrix.__init__.__doc__
    first, second, third = (doc.index(f"{k}. __init__(") for k in (1, 2, 3))
    assert first < second < third
    assert "rows: " in doc[first:second] and "fill: " in doc[first:second] and "= 0.0" in doc[first:second]
    assert "data: " in doc[second:third] and "construct from flat data list" in doc[second:third]
    assert "arg0: " in doc[third:] and "Construct from 2D numpy array" in doc[third:]
    assert "Return as numpy array" in Matrix.numpy.__doc__


def test_no_instance_attributes():
    with pytest.raises(AttributeError):
        Matrix(1, 1).anything = 1


# ---------------------------------------------------------------- construction


def test_fill_constructor():
    m = Matrix(2, 3, 1.5)
    assert (m.rows(), m.cols(), m.shape()) == (2, 3, (2, 3))
    assert elements(m) == [1.5] * 6


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, [0.0] * 6),
        ((2, 2, 5), {}, [5.0] * 4),  # an int fill is converted in the second pass
        ((2, 2, [1, 2, 3, 4]), {}, [1.0, 2.0, 3.0, 4.0]),
        ((2, 2, (1.0, 2.0, 3.0, 4.0)), {}, [1.0, 2.0, 3.0, 4.0]),
        ((), {"rows": 1, "cols": 2, "fill": 3.0}, [3.0, 3.0]),
        ((), {"rows": 1, "cols": 2, "data": [1.0, 2.0]}, [1.0, 2.0]),
        ((1,), {"cols": 2}, [0.0, 0.0]),
        (([[1, 2], [3, 4]],), {}, [1.0, 2.0, 3.0, 4.0]),  # nested lists through NumPy
    ],
)
def test_constructor_dispatch(args, kwargs, expected):
    m = Matrix(*args, **kwargs)
    assert elements(m) == expected
    assert all(type(x) is float for x in elements(m))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((2.0, 2), {}),
        ((2, 2.0), {}),
        ((-1, 2), {}),
        ((2, -1), {}),
        ((2**64, 1), {}),
        ((2, 2, "ab"), {}),
        (("ab",), {}),
        ((None, 2), {}),
        ((), {"arg0": [[1.0]]}),  # the array overload is positional only
        ((2, 2), {"fill": 1.0, "data": [1.0] * 4}),
    ],
)
def test_constructor_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        Matrix(*args, **kwargs)


@pytest.mark.parametrize("rows, cols, n", [(2, 2, 3), (2, 2, 5), (0, 3, 1), (3, 0, 2), (1, 1, 0)])
def test_flat_data_size_mismatch(rows, cols, n):
    with pytest.raises(ValueError) as info:
        Matrix(rows, cols, [1.0] * n)
    assert str(info.value) == f"data size mismatch expected : {rows * cols} got {n}"


@pytest.mark.parametrize("make", [Matrix, Matrix.zeros, Matrix.ones, lambda r, c: Matrix(r, c, [])])
@pytest.mark.parametrize("rows, cols", [(2**40, 2**40), (2**64 - 1, 2), (3, 2**63)])
def test_element_count_beyond_size_t_is_refused_before_allocating(make, rows, cols):
    with pytest.raises(ValueError) as info:
        make(rows, cols)
    assert str(info.value) == f"Matrix dimensions {rows}x{cols} exceed the addressable element count"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under ASan a failed operator new aborts instead of throwing")
@pytest.mark.parametrize("rows, cols", [(2**30, 2**29), (2**31, 2**31), (2**62, 1)])
def test_element_count_that_cannot_be_allocated_fails_cleanly(rows, cols):
    with pytest.raises((MemoryError, ValueError)):
        Matrix(rows, cols)


def test_factories():
    assert elements(Matrix.zeros(2, 3)) == [0.0] * 6
    assert elements(Matrix.ones(3, 2)) == [1.0] * 6
    assert elements(Matrix.eye(3)) == [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    assert Matrix.eye(0).shape() == (0, 0)
    assert Matrix.zeros(0, 0).shape() == (0, 0)
    # Static: the instance is not passed along.
    assert Matrix(1, 1).eye(2).shape() == (2, 2)
    with pytest.raises(TypeError):
        Matrix.eye(-1)
    with pytest.raises(TypeError):
        Matrix.zeros(rows=1, cols=1)


@pytest.mark.parametrize("rows, cols", [(0, 0), (0, 5), (3, 0)])
def test_empty_shapes_are_kept(rows, cols):
    m = Matrix(rows, cols)
    assert (m.rows(), m.cols(), m.shape()) == (rows, cols, (rows, cols))
    assert m.T().shape() == (cols, rows)
    assert m.sum() == 0.0 and m.norm_frobenius() == 0.0
    assert str(m) == f"Matrix({rows}x{cols}):\n" + "  []\n" * rows


# ---------------------------------------------------------------- access


def test_shape_methods_must_be_called():
    m = Matrix(2, 3)
    assert callable(m.T) and not isinstance(m.T, Matrix)
    assert isinstance(m.shape(), tuple)
    assert m.T().shape() == (3, 2)


def test_element_access_is_row_major():
    m = Matrix(2, 3, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert m[0, 2] == 3.0 and m[1, 0] == 4.0 and m[1, 2] == 6.0
    assert m[[1, 1]] == 5.0  # any two-item sequence is an index pair
    m[1, 2] = 5
    assert m[1, 2] == 5.0 and type(m[1, 2]) is float
    assert elements(m) == [1.0, 2.0, 3.0, 4.0, 5.0, 5.0]


@pytest.mark.parametrize("i, j", [(2, 0), (0, 3), (2, 3), (7, 1), (2**64 - 1, 0)])
def test_index_out_of_range(i, j):
    m = Matrix(2, 3, [1.0] * 6)
    message = f"Index ({i},{j}) out of range for 2x3"
    with pytest.raises(IndexError) as info:
        m[i, j]
    assert str(info.value) == message
    with pytest.raises(IndexError) as info:
        m[i, j] = 9.0
    assert str(info.value) == message
    assert elements(m) == [1.0] * 6


@pytest.mark.parametrize("index", [0, (-1, 0), (0, -1), (0.0, 0), (0, 0, 0), (0,), slice(0, 1), (slice(0, 1), 0), None])
def test_index_type_errors(index):
    m = Matrix(2, 2)
    with pytest.raises(TypeError):
        m[index]
    with pytest.raises(TypeError):
        m[index] = 1.0


def test_setitem_value_must_be_a_number():
    m = Matrix(1, 1)
    with pytest.raises(TypeError):
        m[0, 0] = "x"
    with pytest.raises(TypeError):
        m[0, 0] = None
    assert m[0, 0] == 0.0


def test_row_and_col_are_copies():
    m = Matrix(2, 2, [1, 2, 3, 4])
    r, c = m.row(0), m.col(0)
    assert r == [1.0, 2.0] and c == [1.0, 3.0]
    r[0] = c[0] = 99.0
    assert elements(m) == [1.0, 2.0, 3.0, 4.0]
    assert Matrix(3, 1, [1.0, 2.0, 3.0]).col(0) == [1.0, 2.0, 3.0]
    assert Matrix(2, 0).row(1) == [] and Matrix(0, 2).col(1) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.row(2), "row index out of range"),
        (lambda m: m.col(3), "col index out of range"),
        (lambda m: Matrix(0, 2).row(0), "row index out of range"),
        (lambda m: Matrix(2, 0).col(0), "col index out of range"),
    ],
)
def test_row_col_out_of_range(call, message):
    with pytest.raises(IndexError) as info:
        call(Matrix(2, 3))
    assert str(info.value) == message


# ---------------------------------------------------------------- arithmetic


def test_elementwise_addition_and_subtraction():
    a = Matrix(2, 2, [1.0, 2.0, 3.0, 4.0])
    b = Matrix(2, 2, [0.5, -2.0, 0.1, 1e16])
    assert elements(a + b) == [x + y for x, y in zip(elements(a), elements(b))]
    assert elements(a - b) == [x - y for x, y in zip(elements(a), elements(b))]
    assert elements(a) == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("op", ["+", "-"])
@pytest.mark.parametrize("sa, sb", [((2, 3), (3, 2)), ((2, 3), (2, 2)), ((0, 3), (0, 2)), ((1, 0), (0, 1))])
def test_shape_mismatch(op, sa, sb):
    a, b = Matrix(*sa), Matrix(*sb)
    with pytest.raises(ValueError) as info:
        a + b if op == "+" else a - b
    assert str(info.value) == f"Shape mismatch: ({sa[0]},{sa[1]}) vs ({sb[0]},{sb[1]})"


def test_scalar_multiplication_both_sides():
    m = Matrix(2, 2, [1.0, -2.0, 0.1, 3.0])
    expected = [x * 3.3 for x in elements(m)]
    assert elements(m * 3.3) == expected
    assert elements(3.3 * m) == expected
    assert elements(2 * m) == elements(m * 2) == [2.0, -4.0, 0.2, 6.0]


@pytest.mark.parametrize(
    "values, s, expected",
    [
        ([49.0], 49.0, [0.9999999999999999]),
        ([3.0], 10.0, [0.30000000000000004]),
        ([2.0, 0.0, -2.0], 0.0, [math.inf, math.nan, -math.inf]),
        ([2.0, 0.0, -2.0], -0.0, [-math.inf, math.nan, math.inf]),
        ([1.0, 2.0], 2, [0.5, 1.0]),
    ],
)
def test_division_multiplies_by_the_reciprocal(values, s, expected):
    got = elements(Matrix(1, len(values), values) / s)
    assert all_same_bits(got, expected), got


def test_negation_flips_every_sign():
    got = elements(-Matrix(1, 4, [0.0, -0.0, 1.5, -math.inf]))
    assert all_same_bits(got, [-0.0, 0.0, -1.5, math.inf])


def test_in_place_operators_rebind_to_a_new_matrix():
    m = Matrix(1, 1, [1.0])
    alias = m
    alias += Matrix(1, 1, [2.0])
    alias *= 2.0
    assert alias is not m
    assert elements(alias) == [6.0] and elements(m) == [1.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m + 1.0,
        lambda m: m - 1,
        lambda m: m * m,
        lambda m: m / m,
        lambda m: m @ Vector(2),
        lambda m: m.matmul(Vector(2)),
        lambda m: 1 + m,
        lambda m: 1.0 - m,
        lambda m: 2 / m,
        lambda m: m * "2",
        lambda m: m + Vector(4),
        lambda m: m < m,
    ],
)
def test_foreign_operands_are_type_errors(call):
    with pytest.raises(TypeError):
        call(Matrix(2, 2))


def test_identity_comparison_and_hashing():
    a, b = Matrix(2, 2, 1.0), Matrix(2, 2, 1.0)
    assert (a == b) is False
    assert a == a and a != b
    assert len({a, b, a}) == 2


# ---------------------------------------------------------------- products


def test_matmul_example():
    a = Matrix(2, 2, [1, 2, 3, 4])
    b = Matrix(2, 2, [5, 6, 7, 8])
    assert elements(a.matmul(b)) == [19.0, 22.0, 43.0, 50.0]
    assert elements(a @ b) == [19.0, 22.0, 43.0, 50.0]


def ikj_product(a, b):
    n, k_max, p = a.rows(), a.cols(), b.cols()
    r = [[0.0] * p for _ in range(n)]
    for i in range(n):
        for k in range(k_max):
            x = a[i, k]
            for j in range(p):
                r[i][j] = r[i][j] + x * b[k, j]
    return [x for row in r for x in row]


@pytest.mark.parametrize("seed", range(6))
def test_matmul_is_bitwise_the_ikj_accumulation(seed):
    rng = random.Random(seed)
    n, k, p = rng.randint(1, 7), rng.randint(1, 7), rng.randint(1, 7)
    a, b = random_matrix(rng, n, k), random_matrix(rng, k, p)
    expected = ikj_product(a, b)
    assert elements(a.matmul(b)) == expected
    assert elements(a @ b) == expected


def test_matmul_accumulates_from_positive_zero():
    assert same_bits((Matrix(1, 1, [-1.0]) @ Matrix(1, 1, [0.0]))[0, 0], 0.0)
    # Ascending k: (1e16 + 1) - 1e16 + 1 is 1.0 left to right, 0.0 in any other grouping.
    a = Matrix(1, 4, [1e16, 1.0, -1e16, 1.0])
    assert (a @ Matrix(4, 1, 1.0))[0, 0] == 1.0


@pytest.mark.parametrize(
    "sa, sb, shape",
    [((2, 0), (0, 3), (2, 3)), ((0, 2), (2, 3), (0, 3)), ((2, 3), (3, 0), (2, 0)), ((0, 0), (0, 0), (0, 0))],
)
def test_matmul_with_empty_dimensions(sa, sb, shape):
    r = Matrix(*sa, 7.0) @ Matrix(*sb, 7.0)
    assert r.shape() == shape
    assert elements(r) == [0.0] * (shape[0] * shape[1])


@pytest.mark.parametrize("sa, sb", [((2, 3), (2, 3)), ((1, 0), (1, 0)), ((3, 2), (3, 2))])
def test_matmul_shape_mismatch(sa, sb):
    for call in (lambda a, b: a.matmul(b), lambda a, b: a @ b):
        with pytest.raises(ValueError) as info:
            call(Matrix(*sa), Matrix(*sb))
        assert str(info.value) == f"matmul shape mismatch: ({sa[0]},{sa[1]}) @ ({sb[0]},{sb[1]})"


def test_transpose():
    m = Matrix(2, 3, [1, 2, 3, 4, 5, 6])
    t = m.T()
    assert t.shape() == (3, 2)
    assert elements(t) == [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
    assert elements(m) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


# ---------------------------------------------------------------- reductions


@pytest.mark.parametrize("seed", range(4))
def test_sum_and_frobenius_norm_accumulate_in_storage_order(seed):
    rng = random.Random(seed)
    m = random_matrix(rng, rng.randint(1, 6), rng.randint(1, 6))
    s = q = 0.0
    for x in elements(m):
        s = s + x
        q = q + x * x
    assert m.sum() == s
    assert m.norm_frobenius() == math.sqrt(q)


def test_sum_order_is_row_major_not_column_major():
    m = Matrix(2, 2, [1e16, 1.0, -1e16, 1.0])
    assert m.sum() == 1.0  # column by column would give 2.0
    assert m.T().sum() == 2.0


def test_frobenius_norm_does_not_rescale():
    assert Matrix(1, 2, [3.0, 4.0]).norm_frobenius() == 5.0
    assert Matrix(1, 1, [1e155]).norm_frobenius() == math.inf


@pytest.mark.parametrize(
    "values, largest, smallest",
    [
        ([-0.0, 0.0], -0.0, -0.0),
        ([0.0, -0.0], 0.0, 0.0),
        ([1.0, math.nan, 3.0], 3.0, 1.0),
        ([math.nan, 1.0], math.nan, math.nan),
        ([2.0, -math.inf, math.inf, 2.0], math.inf, -math.inf),
        ([5.0], 5.0, 5.0),
    ],
)
@pytest.mark.parametrize("shape", ["row", "column"])
def test_max_min_first_extreme_wins_and_nan_never_replaces(values, largest, smallest, shape):
    n = len(values)
    m = Matrix(1, n, values) if shape == "row" else Matrix(n, 1, values)
    assert same_bits(m.max(), largest)
    assert same_bits(m.min(), smallest)


@pytest.mark.parametrize("rows, cols", [(0, 0), (0, 5), (3, 0)])
@pytest.mark.parametrize("which", ["max", "min"])
def test_max_min_of_empty_matrix(rows, cols, which):
    with pytest.raises(RuntimeError) as info:
        getattr(Matrix(rows, cols), which)()
    assert str(info.value) == f"Cannot take {which} of empty matrix"


# ---------------------------------------------------------------- apply


def test_apply_calls_once_per_element_in_row_major_order(record):
    m = Matrix(2, 3, [1, 2, 3, 4, 5, 6])
    rec = record(lambda x: x * x)
    r = m.apply(rec)
    assert rec.calls == [(1.0,), (2.0,), (3.0,), (4.0,), (5.0,), (6.0,)]
    assert elements(r) == [1.0, 4.0, 9.0, 16.0, 25.0, 36.0]
    assert r.shape() == (2, 3)
    assert elements(m) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


@pytest.mark.parametrize("rows, cols", [(0, 0), (0, 4), (2, 0)])
def test_apply_on_empty_matrix_never_calls(rows, cols, record):
    rec = record(lambda x: x)
    r = Matrix(rows, cols).apply(rec)
    assert rec.count == 0 and r.shape() == (rows, cols)
    assert Matrix(rows, cols).apply(None).shape() == (rows, cols)


def test_apply_failure_stops_at_that_element(record):
    def f(x):
        if x == 3.0:
            raise ValueError("three")
        return x

    rec = record(f)
    m = Matrix(2, 2, [1, 2, 3, 4])
    with pytest.raises(ValueError, match="^three$"):
        m.apply(rec)
    assert rec.count == 3
    assert elements(m) == [1.0, 2.0, 3.0, 4.0]


def test_apply_reads_each_element_when_it_is_passed():
    m = Matrix(1, 3, [1.0, 2.0, 3.0])

    def f(x):
        m[0, 2] = 30.0
        return x

    assert elements(m.apply(f)) == [1.0, 2.0, 30.0]


# ---------------------------------------------------------------- text form


@pytest.mark.parametrize(
    "m, text",
    [
        (Matrix(1, 2, [1.0, -12.5]), "Matrix(1x2):\n  [   1.0000,  -12.5000]\n"),
        (Matrix(2, 2), "Matrix(2x2):\n  [   0.0000,    0.0000]\n  [   0.0000,    0.0000]\n"),
        (Matrix(0, 0), "Matrix(0x0):\n"),
        (Matrix(0, 5), "Matrix(0x5):\n"),
        (Matrix(3, 0), "Matrix(3x0):\n  []\n  []\n  []\n"),
        (
            Matrix(1, 4, [math.inf, -math.inf, math.nan, -math.nan]),
            "Matrix(1x4):\n  [      inf,      -inf,       nan,      -nan]\n",
        ),
        (Matrix(1, 2, [1e12, -0.0]), "Matrix(1x2):\n  [1000000000000.0000,   -0.0000]\n"),
        (Matrix(1, 3, [0.00005, 123456.78901, -1234.5]), "Matrix(1x3):\n  [   0.0001, 123456.7890, -1234.5000]\n"),
    ],
)
def test_text_form(m, text):
    assert repr(m) == text
    assert str(m) == text
