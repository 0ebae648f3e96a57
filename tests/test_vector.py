"""Vector and matvec: constructor dispatch, indexing, arithmetic with its rounding, products,
reductions, apply, text form and the Python class's shape."""

import math
import random

import pytest

import _Tavilon
from _Tavilon import Matrix, Vector, matvec
from references import all_same_bits, same_bits


def random_values(rng, n):
    return [rng.uniform(-10.0, 10.0) * 10.0 ** rng.randint(-3, 3) for _ in range(n)]


# ---------------------------------------------------------------- the class itself

MEMBERS = [
    "__init__", "size", "__len__", "__getitem__", "__setitem__", "__add__", "__sub__", "__mul__",
    "__rmul__", "__truediv__", "__neg__", "dot", "norm", "normalized", "cross", "sum", "mean", "max",
    "min", "apply", "as_column", "as_row", "numpy", "__repr__", "__str__",
]


def test_members_in_registration_order_and_nothing_else():
    own = [k for k in vars(Vector) if k in MEMBERS or not k.startswith("_")]
    assert own == MEMBERS
    for absent in ("__eq__", "__hash__", "__iter__", "__contains__", "__iadd__", "__radd__", "__rsub__",
                   "__rtruediv__", "__matmul__", "__reduce__", "__dict__", "__lt__"):
        assert absent not in vars(Vector)


def test_constructor_overloads_and_docstrings():
    doc = Vector.__init__.__doc__
    first, second, third = (doc.index(f"{k}. __init__(") for k in (1, 2, 3))
    assert "n: " in doc[first:second] and "fill: " in doc[first:second] and "= 0.0" in doc[first:second]
    assert "arg0: " in doc[second:third] and "numpy" in doc[second:third]
    assert "Construct from 1D numpy array" in doc[second:third]
    assert "arg0: " in doc[third:] and "Sequence" in doc[third:]
    assert "Return as numpy array" in Vector.numpy.__doc__
    assert "Matrix-vector multiply" in matvec.__doc__
    assert "arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector" in matvec.__doc__


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((3,), {}, [0.0, 0.0, 0.0]),
        ((3, 1), {}, [1.0, 1.0, 1.0]),  # an int fill only in the second pass
        ((2, 1.5), {}, [1.5, 1.5]),
        ((), {"n": 2, "fill": -2.0}, [-2.0, -2.0]),
        ((2,), {"fill": 4}, [4.0, 4.0]),
        ((0,), {}, []),
        (([],), {}, []),
        (([1.0, 2.5],), {}, [1.0, 2.5]),
        (([1, 2],), {}, [1.0, 2.0]),  # ints: NumPy's conversion in the second pass
        (([1, 2.5, True],), {}, [1.0, 2.5, 1.0]),
        (((1.0, 2.0),), {}, [1.0, 2.0]),
        ((range(3),), {}, [0.0, 1.0, 2.0]),
        (((x / 2 for x in range(3)),), {}, [0.0, 0.5, 1.0]),
    ],
)
def test_constructor_dispatch(args, kwargs, expected):
    v = Vector(*args, **kwargs)
    assert list(v) == expected
    assert all(type(x) is float for x in v)


@pytest.mark.parametrize("arg", [2.5, -1, [[1.0, 2.0], [3.0, 4.0]], [[1, 2], [3, 4]], "12"])
def test_constructor_arguments_numpy_reads_as_other_dimension(arg):
    with pytest.raises(ValueError) as info:
        Vector(arg)
    assert str(info.value) == "expected 1d array"


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("ab",), {}), ((b"ab",), {}), ((2.0, 1.0), {}), ((-1, 1.0), {}), ((3, "x"), {}),
     ((), {"arg0": [1.0]}), ((1, 2, 3), {}), (([1.0], 2.0), {})],
)
def test_constructor_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        Vector(*args, **kwargs)


def test_size_len_and_truth():
    v = Vector(3)
    assert v.size() == len(v) == 3
    assert bool(v) is True
    assert bool(Vector(0)) is False and len(Vector([])) == 0


# ---------------------------------------------------------------- indexing


def test_get_and_set():
    v = Vector([1.0, 2.0, 3.0])
    assert v[0] == 1.0 and v[2] == 3.0
    v[1] = 7
    assert v[1] == 7.0 and type(v[1]) is float
    assert list(v) == [1.0, 7.0, 3.0]


def test_sequence_protocol_through_getitem_and_len():
    v = Vector([1.0, 2.0])
    assert list(v) == [1.0, 2.0]
    assert list(reversed(v)) == [2.0, 1.0]
    assert 2.0 in v and 3.0 not in v
    assert [x for x in Vector(0)] == []


@pytest.mark.parametrize("size, index", [(3, 3), (3, 7), (0, 0), (1, 2**64 - 1)])
def test_index_out_of_range(size, index):
    v = Vector(size, 1.0)
    with pytest.raises(IndexError) as info:
        v[index]
    assert str(info.value) == f"vector index {index}is out of range"
    with pytest.raises(IndexError) as info:
        v[index] = 5.0
    assert str(info.value) == f"vector index {index}is out of range"
    assert list(v) == [1.0] * size


@pytest.mark.parametrize("index", [-1, 1.0, slice(0, 1), None, (0,), 2**64])
def test_index_type_errors(index):
    v = Vector(3)
    with pytest.raises(TypeError):
        v[index]
    with pytest.raises(TypeError):
        v[index] = 1.0


# ---------------------------------------------------------------- arithmetic


def test_addition_and_subtraction_elementwise():
    a, b = Vector([1.0, 0.1, 1e16]), Vector([2.0, 0.2, 1.0])
    assert list(a + b) == [3.0, 0.1 + 0.2, 1e16 + 1.0]
    assert list(a - b) == [-1.0, 0.1 - 0.2, 1e16 - 1.0]
    assert list(a) == [1.0, 0.1, 1e16]


@pytest.mark.parametrize(
    "call",
    [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a.dot(b)],
)
@pytest.mark.parametrize("na, nb", [(3, 2), (2, 3), (0, 1)])
def test_size_mismatch(call, na, nb):
    with pytest.raises(ValueError) as info:
        call(Vector(na), Vector(nb))
    assert str(info.value) == f"vector size mismatch: {na} vs {nb}"


def test_scalar_product_both_sides():
    v = Vector([1.0, -2.0, 0.1])
    assert list(v * 3.3) == list(3.3 * v) == [x * 3.3 for x in [1.0, -2.0, 0.1]]
    assert list(2 * v) == list(v * 2) == [2.0, -4.0, 0.2]


@pytest.mark.parametrize(
    "values, s, expected",
    [
        ([3.0], 10.0, [0.30000000000000004]),
        ([49.0], 49.0, [0.9999999999999999]),
        ([1.0, -4.0], 2, [0.5, -2.0]),
        ([1.0], math.inf, [0.0]),
        ([], 3.0, []),
    ],
)
def test_division_multiplies_by_the_reciprocal(values, s, expected):
    got = list(Vector(values) / s)
    assert all_same_bits(got, expected)


@pytest.mark.parametrize("s", [0.0, -0.0, 0])
@pytest.mark.parametrize("values", [[1.0, 2.0], []])
def test_division_by_zero(values, s):
    v = Vector(values)
    with pytest.raises(ValueError) as info:
        v / s
    assert str(info.value) == "division by zero"
    assert list(v) == values


def test_negation_flips_every_sign():
    got = list(-Vector([0.0, -0.0, 2.5, math.inf]))
    assert all_same_bits(got, [-0.0, 0.0, -2.5, -math.inf])
    assert list(-Vector(0)) == []


def test_in_place_operators_rebind_to_a_new_vector():
    v = Vector([1.0])
    alias = v
    alias += Vector([2.0])
    alias *= 2.0
    assert alias is not v
    assert list(alias) == [6.0] and list(v) == [1.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v * v,
        lambda v: v + 1.0,
        lambda v: 1.0 + v,
        lambda v: v - 1,
        lambda v: 1 - v,
        lambda v: 1 / v,
        lambda v: v / v,
        lambda v: v @ v,
        lambda v: v + [1.0, 2.0],
        lambda v: v + Matrix(2, 1),
        lambda v: v * "2",
        lambda v: v < v,
        lambda v: Matrix(2, 2) @ v,
    ],
)
def test_foreign_operands_are_type_errors(call):
    with pytest.raises(TypeError):
        call(Vector([1.0, 2.0]))


def test_identity_comparison_and_hashing():
    a, b = Vector([1.0, 2.0]), Vector([1.0, 2.0])
    assert (a == b) is False
    assert a == a and a != b
    assert len({a, b, a}) == 2


# ---------------------------------------------------------------- products and reductions


@pytest.mark.parametrize("seed", range(5))
def test_dot_norm_sum_mean_accumulate_in_ascending_index(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 12)
    a, b = random_values(rng, n), random_values(rng, n)
    d = q = s = 0.0
    for x, y in zip(a, b):
        d = d + x * y
        q = q + x * x
        s = s + x
    va = Vector(a)
    assert va.dot(Vector(b)) == d
    assert va.norm() == math.sqrt(q)
    assert va.sum() == s
    assert va.mean() == s / n


def test_sums_run_left_to_right():
    v = Vector([1e16, 1.0, -1e16, 1.0])
    assert v.sum() == 1.0  # pairwise or reversed summation gives 0.0
    assert v.mean() == 0.25
    assert v.dot(Vector(4, 1.0)) == 1.0


def test_empty_vector():
    e = Vector(0)
    assert e.size() == 0
    assert e.sum() == 0.0 and e.norm() == 0.0 and e.dot(Vector([])) == 0.0
    assert repr(e) == "Vector([])"
    assert e.as_column().shape() == (0, 1)
    assert e.as_row().shape() == (1, 0)


@pytest.mark.parametrize(
    "method, message",
    [
        ("mean", "Cannot take mean of empty vector"),
        ("max", "Cannot take max of empty vector"),
        ("min", "Cannot take min of empty vector"),
        ("normalized", "Cannot normalize zero vector"),
    ],
)
def test_empty_vector_reductions_fail(method, message):
    with pytest.raises(RuntimeError) as info:
        getattr(Vector(0), method)()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0, 4.0], [0.6000000000000001, 0.8]),
        ([1e-18], [0.9999999999999999]),
        ([math.nan, 1.0], [math.nan, math.nan]),
        ([-2.0], [-1.0]),
    ],
)
def test_normalized_multiplies_by_the_reciprocal_norm(values, expected):
    got = list(Vector(values).normalized())
    assert all_same_bits(got, expected), got


@pytest.mark.parametrize("values", [[1e-19, 0.0], [0.0, 0.0, 0.0], [-0.0]])
def test_normalized_refuses_norm_below_threshold(values):
    with pytest.raises(RuntimeError) as info:
        Vector(values).normalized()
    assert str(info.value) == "Cannot normalize zero vector"


def test_cross():
    assert list(Vector([1.0, 0.0, 0.0]).cross(Vector([0.0, 1.0, 0.0]))) == [0.0, 0.0, 1.0]
    a, b = [1.5, -2.0, 3.25], [0.1, 7.0, -0.3]
    expected = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
    assert list(Vector(a).cross(Vector(b))) == expected


@pytest.mark.parametrize("na, nb", [(3, 2), (2, 3), (4, 4), (0, 3)])
def test_cross_requires_three_elements(na, nb):
    with pytest.raises(ValueError) as info:
        Vector(na).cross(Vector(nb))
    assert str(info.value) == "3D cross product requires 3D vectors"


@pytest.mark.parametrize(
    "values, largest, smallest",
    [
        ([-0.0, 0.0], -0.0, -0.0),
        ([0.0, -0.0], 0.0, 0.0),
        ([1.0, math.nan, 3.0], 3.0, 1.0),
        ([math.nan, 1.0], math.nan, math.nan),
        ([2.0, -math.inf, math.inf], math.inf, -math.inf),
        ([5.0], 5.0, 5.0),
    ],
)
def test_max_min_first_extreme_wins_and_nan_never_replaces(values, largest, smallest):
    v = Vector(values)
    assert same_bits(v.max(), largest)
    assert same_bits(v.min(), smallest)


def test_as_column_and_as_row():
    v = Vector([1.0, 2.0, 3.0])
    c, r = v.as_column(), v.as_row()
    assert isinstance(c, Matrix) and isinstance(r, Matrix)
    assert c.shape() == (3, 1) and r.shape() == (1, 3)
    assert c.col(0) == [1.0, 2.0, 3.0] and r.row(0) == [1.0, 2.0, 3.0]
    c[0, 0] = 9.0
    assert v[0] == 1.0


# ---------------------------------------------------------------- apply


def test_apply_calls_once_per_element_in_order(record):
    v = Vector([1.0, -2.0, 3.0])
    rec = record(lambda x: x * x)
    r = v.apply(rec)
    assert rec.calls == [(1.0,), (-2.0,), (3.0,)]
    assert list(r) == [1.0, 4.0, 9.0]
    assert list(v) == [1.0, -2.0, 3.0]


def test_apply_on_empty_vector_never_calls(record):
    rec = record(lambda x: x)
    assert len(Vector(0).apply(rec)) == 0 and rec.count == 0
    assert len(Vector(0).apply(None)) == 0


def test_apply_stops_at_the_failing_element(record):
    def f(x):
        if x == 2.0:
            raise KeyError(x)
        return x

    rec = record(f)
    with pytest.raises(KeyError):
        Vector([1.0, 2.0, 3.0]).apply(rec)
    assert rec.count == 2


def test_apply_with_none_on_non_empty_vector():
    with pytest.raises(RuntimeError):
        Vector(1).apply(None)


def test_apply_reads_each_element_when_it_is_passed():
    v = Vector([1.0, 2.0, 3.0])

    def f(x):
        v[2] = 30.0
        return x

    assert list(v.apply(f)) == [1.0, 2.0, 30.0]


# ---------------------------------------------------------------- text form


@pytest.mark.parametrize(
    "values, text",
    [
        ([1.0, -2.5], "Vector([1.0000, -2.5000])"),
        ([1.0, 2.0], "Vector([1.0000, 2.0000])"),
        ([], "Vector([])"),
        ([-0.0], "Vector([-0.0000])"),
        ([1e20, 0.00005], "Vector([100000000000000000000.0000, 0.0001])"),
        ([math.nan, -math.nan, math.inf, -math.inf], "Vector([nan, -nan, inf, -inf])"),
    ],
)
def test_text_form(values, text):
    v = Vector(values)
    assert repr(v) == text
    assert str(v) == text


# ---------------------------------------------------------------- matvec


def test_matvec_example():
    y = matvec(Matrix(2, 3, [1, 2, 3, 4, 5, 6]), Vector([1.0, 1.0, 1.0]))
    assert isinstance(y, Vector)
    assert list(y) == [6.0, 15.0]


@pytest.mark.parametrize("seed", range(4))
def test_matvec_is_bitwise_the_row_accumulation(seed):
    rng = random.Random(seed)
    rows, cols = rng.randint(1, 6), rng.randint(1, 6)
    a = Matrix(rows, cols, random_values(rng, rows * cols))
    x = random_values(rng, cols)
    expected = []
    for i in range(rows):
        s = 0.0
        for j in range(cols):
            s = s + a[i, j] * x[j]
        expected.append(s)
    assert list(matvec(a, Vector(x))) == expected


def test_matvec_empty_dimensions():
    assert list(matvec(Matrix(0, 3), Vector(3, 1.0))) == []
    y = list(matvec(Matrix(2, 0), Vector(0)))
    assert y == [0.0, 0.0] and all(same_bits(v, 0.0) for v in y)
    assert same_bits(matvec(Matrix(1, 1, [-1.0]), Vector([0.0]))[0], 0.0)


@pytest.mark.parametrize("shape, n", [((2, 3), 2), ((2, 3), 4), ((0, 1), 0), ((2, 0), 1)])
def test_matvec_shape_mismatch(shape, n):
    with pytest.raises(ValueError) as info:
        matvec(Matrix(*shape), Vector(n))
    assert str(info.value) == "mat-vec shape argument mismatch"


@pytest.mark.parametrize(
    "call",
    [
        lambda m, v: matvec(arg0=m, arg1=v),
        lambda m, v: matvec(m, arg1=v),
        lambda m, v: matvec(v, m),
        lambda m, v: matvec(m, [1.0, 1.0]),
        lambda m, v: matvec(m),
    ],
)
def test_matvec_type_errors(call):
    with pytest.raises(TypeError):
        call(Matrix(2, 2), Vector(2))


def test_matvec_is_a_module_function():
    assert _Tavilon.matvec is matvec
    assert matvec.__name__ == "matvec"


# The fast paths of the subscript, length and constructor slots answer as the registered
# methods do, which the unbound calls still reach directly.
@pytest.mark.parametrize("size", [0, 3, 63, 64, 65, 1000])
def test_fast_subscript_past_the_end_raises_the_registered_message(size):
    v = Vector(size, 1.0)
    for index in (size, size + 1, 2**40):
        with pytest.raises(IndexError) as fast:
            v[index]
        with pytest.raises(IndexError) as registered:
            Vector.__getitem__(v, index)
        assert str(fast.value) == str(registered.value) == f"vector index {index}is out of range"
    assert len(v) == Vector.__len__(v) == size
    assert list(v) == [1.0] * size
    *_, = v  # unpacking ends on the same IndexError


class Float(float):
    pass


@pytest.mark.parametrize("values", [
    [], [1.5], (1.5, -0.0, math.inf, -math.inf, math.nan, 5e-324), [1.0, 2, 3.0], [True, 1.0],
    [Float(2.5), 1.0], (1.0, "2.0"),
])
def test_constructor_from_list_or_tuple_gives_the_sequence_overloads_result(values):
    def outcome(build):
        try:
            return list(build())
        except TypeError as e:
            return type(e)

    # Vector.__init__ called directly is the registered overload chain, never the slot.
    as_list = outcome(lambda: Vector(values))
    v = Vector.__new__(Vector)
    try:
        Vector.__init__(v, values)
        registered = list(v)
    except TypeError as e:
        registered = type(e)
    if isinstance(as_list, list):
        assert all_same_bits(as_list, registered)
    else:
        assert as_list is registered is TypeError


def test_constructor_fast_path_leaves_a_subclass_and_a_built_vector_to_pybind11():
    class Sub(Vector):
        pass

    s = Sub([1.0, 2.0])
    assert type(s) is Sub and list(s) == [1.0, 2.0]
    v = Vector([1.0])
    v.__init__([5.0, 6.0])  # a second __init__ is ignored
    assert list(v) == [1.0]
