"""NumPy interchange: arrays of any layout and dtype in, owned C-ordered copies out."""

import numpy as np
import pytest

from _Tavilon import Matrix, Vector, matvec


def elements(m):
    return [m[i, j] for i in range(m.rows()) for j in range(m.cols())]


BASE = np.arange(12.0).reshape(3, 4) * 1.5 - 4.0


# ---------------------------------------------------------------- matrices from arrays


@pytest.mark.parametrize(
    "array",
    [
        BASE,
        np.asfortranarray(BASE),
        BASE.T,
        np.ascontiguousarray(BASE.T),
        BASE[::2, ::3],
        BASE[::-1, ::-1],
        BASE[1:, 1:3],
        np.broadcast_to(BASE[0], (3, 4)),  # zero stride, read-only
        np.broadcast_to(BASE[:, :1], (3, 4)),
        BASE[:, 2:3],
        BASE[1:2, :],
        BASE.astype(">f8"),  # byte-swapped
        BASE.astype(np.float32),
        BASE.astype(np.int64),
        BASE > 0,
        BASE.tolist(),
        np.zeros((0, 3)),
        np.zeros((3, 0)),
        np.zeros((0, 0)),
    ],
    ids=lambda a: getattr(a, "dtype", type(a).__name__).__str__(),
)
def test_matrix_reads_any_layout_and_dtype_row_major(array):
    expected = np.asarray(array, dtype=np.float64)
    m = Matrix(array)
    assert m.shape() == expected.shape
    assert elements(m) == expected.ravel(order="C").tolist()


def test_fortran_order_and_transposed_views_equal_their_copies():
    assert elements(Matrix(np.asfortranarray(BASE))) == elements(Matrix(BASE))
    assert elements(Matrix(BASE.T)) == elements(Matrix(BASE).T())


def test_misaligned_array_is_read():
    raw = np.zeros(7 * 8 + 1, dtype=np.uint8)
    array = np.frombuffer(raw.data, dtype=np.float64, count=6, offset=1).reshape(2, 3)
    array_values = np.arange(1.0, 7.0).reshape(2, 3)
    raw[1:49] = np.frombuffer(array_values.tobytes(), dtype=np.uint8)
    assert not array.flags.aligned
    assert elements(Matrix(array)) == array_values.ravel().tolist()
    assert list(Vector(array[1])) == [4.0, 5.0, 6.0]


@pytest.mark.parametrize(
    "array",
    [np.array(1.0), np.arange(4.0), np.zeros((2, 2, 2)), [1.0, 2.0], 2.5, np.zeros(0)],
    ids=["0d", "1d", "3d", "flat-list", "float", "empty-1d"],
)
def test_matrix_reader_needs_two_dimensions(array):
    with pytest.raises(ValueError) as info:
        Matrix(array)
    assert str(info.value) == "2d array expected"


@pytest.mark.parametrize("arg", ["ab", [["a", "b"]], object(), [[1.0, 2.0], [3.0]]])
def test_matrix_from_unconvertible_object_is_a_type_error(arg):
    with pytest.raises(TypeError):
        Matrix(arg)


def test_matrix_copy_is_independent_of_the_array():
    array = BASE.copy()
    m = Matrix(array)
    array[0, 0] = 1000.0
    assert m[0, 0] == BASE[0, 0]
    m[1, 1] = -1.0
    assert array[1, 1] == BASE[1, 1]


def test_read_only_array_is_accepted():
    array = BASE.copy()
    array.flags.writeable = False
    assert elements(Matrix(array)) == BASE.ravel().tolist()
    assert list(Vector(array[0])) == BASE[0].tolist()


# ---------------------------------------------------------------- vectors from arrays

SIX = np.arange(6.0)


@pytest.mark.parametrize(
    "array, expected",
    [
        (SIX, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        (SIX[::2], [0.0, 2.0, 4.0]),
        (np.arange(3.0)[::-1], [2.0, 1.0, 0.0]),
        (SIX[5:0:-2], [5.0, 3.0, 1.0]),
        (BASE[:, 1], BASE[:, 1].tolist()),  # a column: stride of one row
        (np.broadcast_to(7.5, (4,)), [7.5] * 4),  # zero stride
        (np.array([1, -2, 3], dtype=np.int64), [1.0, -2.0, 3.0]),
        (np.array([1.5, -2.25], dtype=np.float32), [1.5, -2.25]),
        (np.array([True, False]), [1.0, 0.0]),
        (np.array([1.5, 2.5], dtype=">f8"), [1.5, 2.5]),
        (np.array([1, 2], dtype=np.uint8), [1.0, 2.0]),
        (np.zeros(0), []),
    ],
    ids=["contiguous", "step", "reversed", "reversed-step", "column", "broadcast", "int64", "float32",
         "bool", "byteswapped", "uint8", "empty"],
)
def test_vector_reads_any_stride_and_dtype(array, expected):
    v = Vector(array)
    assert list(v) == expected


def test_int_float32_and_int_list_read_like_float64():
    reference = list(Vector(np.array([1.0, 2.0, 3.0])))
    for source in (np.array([1, 2, 3], dtype=np.int64), np.array([1, 2, 3], dtype=np.float32), [1, 2, 3]):
        assert list(Vector(source)) == reference


@pytest.mark.parametrize(
    "array", [np.array(1.0), np.zeros((2, 2)), np.zeros((0, 3)), np.zeros((1, 1, 1))], ids=["0d", "2d", "empty-2d", "3d"]
)
def test_vector_reader_needs_one_dimension(array):
    with pytest.raises(ValueError) as info:
        Vector(array)
    assert str(info.value) == "expected 1d array"


def test_vector_copy_is_independent_of_the_array():
    array = np.arange(3.0)
    v = Vector(array)
    array[0] = 99.0
    assert v[0] == 0.0
    v[1] = -5.0
    assert array[1] == 1.0


# ---------------------------------------------------------------- export


@pytest.mark.parametrize("n", [0, 1, 5])
def test_vector_numpy_is_an_owned_writeable_copy(n):
    v = Vector([float(i) + 0.5 for i in range(n)])
    a = v.numpy()
    assert type(a) is np.ndarray
    assert a.shape == (n,) and a.dtype == np.float64
    if n:  # NumPy reports zero strides for any array without elements
        assert a.strides == (8,)
    assert a.flags.owndata and a.base is None and a.flags.writeable and a.flags.c_contiguous
    assert a.tolist() == list(v)
    if n:
        a[0] = -1.0
        assert v[0] == 0.5
        last = a[n - 1]
        v[n - 1] = 42.0
        assert a[n - 1] == last
    assert v.numpy() is not v.numpy()


@pytest.mark.parametrize("rows, cols", [(2, 3), (3, 1), (1, 4), (0, 0), (0, 5), (3, 0)])
def test_matrix_numpy_is_an_owned_c_ordered_copy(rows, cols):
    m = Matrix(rows, cols, [float(k) - 2.5 for k in range(rows * cols)])
    a = m.numpy()
    assert type(a) is np.ndarray
    assert a.shape == (rows, cols) and a.dtype == np.float64
    if rows and cols:  # NumPy reports zero strides for any array without elements
        assert a.strides == (8 * cols, 8)
    assert a.flags.owndata and a.base is None and a.flags.writeable and a.flags.c_contiguous
    assert a.ravel().tolist() == elements(m)
    if rows and cols:
        a[0, 0] = 1000.0
        assert m[0, 0] == -2.5
        last = a[rows - 1, cols - 1]
        m[rows - 1, cols - 1] = 7.0
        assert a[rows - 1, cols - 1] == last


def test_round_trip_keeps_every_bit():
    values = np.array([[0.1, -0.0, np.inf], [np.nan, 5e-324, -1.7976931348623157e308]])
    back = Matrix(values).numpy()
    assert back.tobytes() == values.tobytes()
    vector_values = values.ravel()
    assert Vector(vector_values).numpy().tobytes() == vector_values.tobytes()


def test_vector_from_array_matches_numpy_oracle_for_products():
    rng = np.random.default_rng(3)
    a, x = rng.standard_normal((4, 5)), rng.standard_normal(5)
    np.testing.assert_allclose(matvec(Matrix(a), Vector(x)).numpy(), a @ x, rtol=1e-14)
    np.testing.assert_allclose((Matrix(a) @ Matrix(a.T)).numpy(), a @ a.T, rtol=1e-13)
