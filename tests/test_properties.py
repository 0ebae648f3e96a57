"""Properties over random inputs, with NumPy or the same algorithm in plain floats as oracle.

Values include NaN, both infinities, -0.0, subnormals and magnitudes near overflow. Where
the order of operations is fixed the results must be the reference's bits; only the
payload and sign of a NaN are free (they depend on which operand the processor keeps).
"""
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import hypothesis_profiles  # noqa: F401  (selects the example counts)
import _Tavilon as tv
from _Tavilon import Matrix, Vector, linalg, ode
from references import lu_reference, matmul_reference

SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-160, 1.3e154, 1e300,
           1.7976931348623157e308, -1.7976931348623157e308, math.inf, -math.inf, math.nan]
any_float = st.floats() | st.sampled_from(SPECIAL)
sizes = st.integers(0, 6)

# A few tests build bigger inputs; they run a fraction of the profile's examples.
few = settings(max_examples=max(4, settings.default.max_examples // 8))


def same(actual, expected):
    """Equal bit for bit, except that any NaN matches any NaN."""
    a = np.asarray(actual, dtype=np.float64)
    e = np.asarray(expected, dtype=np.float64)
    assert a.shape == e.shape
    an, en = np.isnan(a), np.isnan(e)
    assert (an == en).all(), f"NaN positions differ:\n{a}\n{e}"
    ab, eb = a[~an].view(np.int64), e[~en].view(np.int64)
    assert (ab == eb).all(), f"bits differ:\n{a[~an]}\n{e[~en]}"


def arrays(shape, elements=any_float):
    return hnp.arrays(np.float64, shape, elements=elements)


@st.composite
def matrix_pair(draw, same_shape=True):
    r, c = draw(sizes), draw(sizes)
    return draw(arrays((r, c))), draw(arrays((r, c)))


def plain_sum(xs):
    s = 0.0
    for x in xs:
        s = s + x
    return s


def plain_dot(xs, ys):
    s = 0.0
    for x, y in zip(xs, ys):
        s = s + x * y
    return s


def plain_extreme(xs, better):
    best = xs[0]
    for x in xs[1:]:
        if better(x, best):
            best = x
    return best


def with_specials(rng, a, count):
    """a with count entries replaced by special values at random places."""
    a = a.copy()
    for _ in range(count if a.size else 0):
        a.flat[rng.integers(a.size)] = SPECIAL[rng.integers(len(SPECIAL))]
    return a


@pytest.fixture(autouse=True)
def quiet_numpy():
    # The reference computations overflow and make NaNs on purpose.
    with np.errstate(all="ignore"):
        yield


# Containers ----------------------------------------------------------------------------


@given(matrix_pair(), any_float)
def test_matrix_elementwise_arithmetic_is_numpys(pair, s):
    a, b = pair
    A, B = Matrix(a), Matrix(b)
    same((A + B).numpy(), a + b)
    same((A - B).numpy(), a - b)
    same((A * s).numpy(), a * s)
    same((s * A).numpy(), a * s)
    same((A / s).numpy(), a * (np.float64(1.0) / np.float64(s)))  # by the reciprocal
    same((-A).numpy(), -a)
    same(A.T().numpy(), a.T)
    same(A.numpy(), a)  # operands untouched
    same(B.numpy(), b)


@given(arrays(st.tuples(sizes, sizes)))
def test_matrix_reductions_follow_storage_order(a):
    A = Matrix(a)
    flat = [float(x) for x in a.ravel()]
    same(A.sum(), plain_sum(flat))
    same(A.norm_frobenius(), math.sqrt(plain_dot(flat, flat)))
    if flat:
        # The first extreme wins and a NaN never replaces the best: -0.0 vs 0.0 and NaN
        # placement are visible in the bits.
        same(A.max(), plain_extreme(flat, lambda x, best: best < x))
        same(A.min(), plain_extreme(flat, lambda x, best: x < best))
    else:
        for method in (A.max, A.min):
            with pytest.raises(RuntimeError):
                method()


@given(arrays(st.integers(0, 9)), arrays(st.integers(0, 9)), any_float)
def test_vector_arithmetic_and_reductions(a, b, s):
    v = Vector(a)
    xs = [float(x) for x in a]
    same((v * s).numpy(), a * s)
    same((s * v).numpy(), a * s)
    same((-v).numpy(), -a)
    if s == 0.0:
        with pytest.raises(ValueError, match="^division by zero$"):
            v / s
    else:
        same((v / s).numpy(), a * (1.0 / s))
    same(v.sum(), plain_sum(xs))
    same(v.norm(), math.sqrt(plain_dot(xs, xs)))
    same(linalg.norm(v), math.sqrt(plain_dot(xs, xs)))
    if xs:
        same(v.mean(), plain_sum(xs) / len(xs))
        same(v.max(), plain_extreme(xs, lambda x, best: x > best))
        same(v.min(), plain_extreme(xs, lambda x, best: x < best))
    n = math.sqrt(plain_dot(xs, xs))
    if n < 1e-18:
        with pytest.raises(RuntimeError, match="^Cannot normalize zero vector$"):
            v.normalized()
    else:
        same(v.normalized().numpy(), a * (1.0 / n))
    w = Vector(b)
    if len(a) == len(b):
        same((v + w).numpy(), a + b)
        same((v - w).numpy(), a - b)
        same(v.dot(w), plain_dot(xs, [float(y) for y in b]))
    else:
        message = f"^vector size mismatch: {len(a)} vs {len(b)}$"
        for op in (v.__add__, v.__sub__, v.dot):
            with pytest.raises(ValueError, match=message):
                op(w)
    same(v.numpy(), a)


@given(arrays(3), arrays(3))
def test_cross_product_formula(a, b):
    x = [float(t) for t in a]
    y = [float(t) for t in b]
    expected = [x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]]
    same(Vector(a).cross(Vector(b)).numpy(), expected)


@given(st.data())
def test_matmul_and_matvec_accumulate_in_ascending_k(data):
    m, n, p = data.draw(sizes), data.draw(sizes), data.draw(sizes)
    a = data.draw(arrays((m, n)))
    b = data.draw(arrays((n, p)))
    x = data.draw(arrays(n))
    A, B = Matrix(a), Matrix(b)
    product = A.matmul(B).numpy()
    same(product, matmul_reference(a, b))
    same((A @ B).numpy(), product)
    expected = np.zeros(m)
    for j in range(n):
        expected = expected + a[:, j] * x[j]
    same(tv.matvec(A, Vector(x)).numpy(), expected)


@few
@given(st.integers(6, 70), st.integers(1, 300), st.integers(1, 70), st.integers(0, 2**32 - 1),
       st.integers(0, 6))
def test_blocked_matmul_is_the_plain_loop_with_special_values(m, n, p, seed, specials):
    # Big enough for the packed kernel and its edge tiles.
    rng = np.random.default_rng(seed)
    a = with_specials(rng, rng.standard_normal((m, n)), specials)
    b = with_specials(rng, rng.standard_normal((n, p)), specials)
    got = Matrix(a).matmul(Matrix(b)).numpy()
    same(got, matmul_reference(a, b))
    if not specials:  # huge finite values overflow in an order-dependent way
        np.testing.assert_allclose(got, a @ b, rtol=1e-12, atol=1e-12 * n)


@given(arrays(st.tuples(sizes, sizes)), arrays(st.integers(0, 8)))
def test_text_forms_are_printf_fixed_four_digits(a, v):
    def field(x, width):
        if math.isnan(x):  # printf writes the sign of a NaN, Python's % does not
            return ("-nan" if math.copysign(1.0, x) < 0 else "nan").rjust(width)
        return "%*.4f" % (width, x)

    rows, cols = a.shape
    text = f"Matrix({rows}x{cols}):\n" + "".join(
        "  [" + ", ".join(field(float(x), 9) for x in row) + "]\n" for row in a)
    assert repr(Matrix(a)) == str(Matrix(a)) == text
    assert repr(Vector(v)) == "Vector([" + ", ".join(field(float(x), 0) for x in v) + "])"


# NumPy readers: any dtype NumPy casts, any strides -------------------------------------

dtypes = st.sampled_from(["<f8", ">f8", "<f4", ">f4", "f2", "i1", "<i2", ">i4", "i8", "u1",
                          "u4", "u8", "?"])
steps = st.sampled_from([1, 2, 3, -1, -2])


@given(st.data())
def test_matrix_reader_takes_any_dtype_and_layout(data):
    base = data.draw(hnp.arrays(data.draw(dtypes),
                                hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=7)))
    view = base[::data.draw(steps), ::data.draw(steps)]
    layout = data.draw(st.sampled_from(["view", "T", "F", "readonly", "broadcast"]))
    if layout == "T":
        view = view.T
    elif layout == "F":
        view = np.asfortranarray(view)
    elif layout == "readonly":
        view.flags.writeable = False
    elif layout == "broadcast" and view.shape[0]:
        view = np.broadcast_to(view[:1], (data.draw(st.integers(0, 5)), view.shape[1]))
    out = Matrix(view).numpy()
    same(out, view.astype(np.float64))
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    assert out.dtype == np.float64


@given(st.data())
def test_vector_reader_takes_any_dtype_and_stride(data):
    base = data.draw(hnp.arrays(data.draw(dtypes), st.integers(0, 12)))
    view = base[::data.draw(steps)]
    if data.draw(st.booleans()):
        view.flags.writeable = False
    if data.draw(st.booleans()) and view.size:
        view = np.broadcast_to(view[:1], (data.draw(st.integers(0, 5)),))
    out = Vector(view).numpy()
    same(out, view.astype(np.float64))
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata


@given(hnp.arrays(hnp.scalar_dtypes(), hnp.array_shapes(min_dims=0, max_dims=4, max_side=3)))
def test_readers_refuse_other_dimensions_with_their_messages(a):
    # Any dtype NumPy has: what cannot become float64 matches no constructor (TypeError);
    # what can but has the wrong dimension gets the reader's message.
    numeric = a.dtype.kind in "biuf"
    for cls, dims, message in ((Matrix, 2, "2d array expected"), (Vector, 1, "expected 1d array")):
        try:
            result = cls(a)
        except TypeError:
            # A 0-d array that is not float64 is taken for a sequence by the list
            # constructor, whose len() fails before NumPy's conversion is tried.
            assert not numeric or (cls is Vector and a.ndim == 0 and a.dtype != np.float64)
        except ValueError as e:
            assert str(e) == message
            assert a.ndim != dims
        else:
            assert a.ndim == dims
            if numeric:
                same(result.numpy(), a.astype(np.float64))


# Linear algebra on well-conditioned inputs ---------------------------------------------


@st.composite
def well_conditioned(draw, max_n=7):
    """A strictly diagonally dominant matrix with its rows shuffled, so pivoting matters."""
    n = draw(st.integers(0, max_n))
    a = draw(arrays((n, n), st.floats(-1, 1)))
    a = a + (n + 1) * np.eye(n) * draw(st.sampled_from([1.0, -1.0, 1e-3, 1e3]))
    return a[draw(st.permutations(range(n)))] if n else a


@given(well_conditioned())
def test_lu_factors_reconstruct_and_match_plain_elimination(a):
    n = a.shape[0]
    r = linalg.lu(Matrix(a))
    low, u = r.L.numpy(), r.U.numpy()
    ref_low, ref_u, ref_perm, ref_sign = lu_reference(a)
    same(low, ref_low)
    same(u, ref_u)
    assert r.perm == ref_perm and r.sign == ref_sign
    assert sorted(r.perm) == list(range(n))
    assert (np.triu(low, 1) == 0).all() and (np.diag(low) == 1).all()
    assert not np.signbit(np.tril(u, -1)).any() and (np.tril(u, -1) == 0).all()
    np.testing.assert_allclose(low @ u, a[r.perm], rtol=1e-12, atol=1e-12 * abs(a).max(initial=0))
    # The parity of the permutation is the sign.
    inversions = sum(p > q for i, p in enumerate(r.perm) for q in r.perm[i + 1:])
    assert r.sign == (-1) ** inversions


@given(well_conditioned(), st.data())
def test_solve_inv_det_agree_with_numpy(a, data):
    n = a.shape[0]
    b = data.draw(arrays(n, st.floats(-1e3, 1e3)))
    A = Matrix(a)
    x = linalg.solve(A, Vector(b)).numpy()
    inv = linalg.inv(A).numpy()
    if n:
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-9 * abs(b).max())
        np.testing.assert_allclose(inv, np.linalg.inv(a), rtol=1e-9, atol=1e-12 * abs(inv).max())
        np.testing.assert_allclose(linalg.det(A), np.linalg.det(a), rtol=1e-9)
        gj = linalg.gauss_jordan(A, Vector(b)).numpy()
        np.testing.assert_allclose(gj, x, rtol=1e-9, atol=1e-9 * abs(b).max())
    # det is the sign times the pivots of plain elimination, multiplied in order.
    _, u, _, sign = lu_reference(a)
    d = float(sign)
    for i in range(n):
        d = d * u[i, i]
    assert linalg.det(A) == d
    same(A.numpy(), a)


@given(st.data())
def test_lstsq_agrees_with_numpy_on_full_column_rank(data):
    n = data.draw(st.integers(0, 5))
    m = n + data.draw(st.integers(0, 5))
    top = (n + 1) * np.eye(n) + data.draw(arrays((n, n), st.floats(-1, 1)))
    a = np.vstack([top, data.draw(arrays((m - n, n), st.floats(-1, 1)))])
    b = data.draw(arrays(m, st.floats(-10, 10)))
    x = linalg.lstsq(Matrix(a), Vector(b)).numpy()
    if n:
        np.testing.assert_allclose(x, np.linalg.lstsq(a, b, rcond=None)[0], rtol=1e-8,
                                   atol=1e-10 * (1 + abs(b).max()))
    else:
        assert x.shape == (0,)


@given(well_conditioned(), st.integers(0, 100), st.booleans())
def test_rank_deficient_matrices_are_refused(a, where, zero_column):
    n = a.shape[0]
    if n < 2:
        a = np.ones((2, 2))
        n = 2
    i = where % n
    if zero_column:
        a[:, i] = 0.0
    else:
        a[i] = a[(i + 1) % n]  # two equal rows stay equal through elimination
    A = Matrix(a)
    for fn in (linalg.lu, linalg.det, linalg.inv, lambda A: linalg.solve(A, Vector(n))):
        with pytest.raises(RuntimeError, match=r"^matrix is singular \(pivot ~ 0\)$"):
            fn(A)
    if zero_column:
        # Gauss-Jordan scales the pivot row before eliminating, so a copy of it is left
        # with rounding residue rather than zeros; a zero column stays exactly zero.
        with pytest.raises(RuntimeError, match="^Singular matrix in Gauss-Jordan$"):
            linalg.gauss_jordan(A, Vector(n))


# Integrators: a linear system against the same steps in plain floats --------------------


@given(st.lists(st.floats(-2, 2), min_size=1, max_size=3), st.floats(-5, 5),
       st.floats(0.0, 3.0), st.floats(0.01, 1.0))
def test_euler_and_rk4_follow_the_steps_as_written(c, t0, span, dt):
    t_end = t0 + span

    def f(t, y):
        return Vector([ci * yi + t for ci, yi in zip(c, y)])

    def rhs(t, y):
        return [ci * yi + t for ci, yi in zip(c, y)]

    def axpy(y, k, s):
        return [yi + ki * s for yi, ki in zip(y, k)]

    def scale(k, s):
        return [ki * s for ki in k]

    def plus(a, b):
        return [x + y for x, y in zip(a, b)]

    y0 = [1.0] * len(c)
    for method in ("euler", "rk4"):
        ts, ys, t, y = [t0], [y0], t0, y0
        while t < t_end - 1e-12:
            h = t_end - t if (t_end - t) < dt else dt
            if method == "euler":
                y = axpy(y, rhs(t, y), h)
            else:
                k1 = scale(rhs(t, y), h)
                k2 = scale(rhs(t + h * 0.5, axpy(y, k1, 0.5)), h)
                k3 = scale(rhs(t + h * 0.5, axpy(y, k2, 0.5)), h)
                k4 = scale(rhs(t + h, plus(y, k3)), h)
                y = plus(y, scale(plus(plus(plus(k1, scale(k2, 2.0)), scale(k3, 2.0)), k4),
                                  1.0 / 6.0))
            t = t + h
            ts.append(t)
            ys.append(y)
        sol = getattr(ode, method)(f, t0, t_end, Vector(y0), dt)
        assert sol.t == ts
        same(sol.y_array(), ys)
