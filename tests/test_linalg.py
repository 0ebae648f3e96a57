"""linalg: LU with partial pivoting, solve/det/inv on top of it, least squares,
Gauss-Jordan and the norms.

The algorithms fix every operation, so the results are compared bit for bit with
the same algorithms written below in plain Python floats; NumPy is only an oracle
for the mathematics, with tolerances.
"""

import gc
import math

import numpy as np
import pytest

from _Tavilon import Matrix, Vector, linalg
from references import ref_back, ref_forward, ref_lu, ref_solve

nan = float("nan")
SINGULAR = "matrix is singular (pivot ~ 0)"
GJ_SINGULAR = "Singular matrix in Gauss-Jordan"


# ---------------------------------------------------------------- helpers


def mat(rows):
    """Matrix from a list of rows (an m x 0 matrix from m empty rows)."""
    ncols = len(rows[0]) if rows else 0
    return Matrix(len(rows), ncols, [float(x) for row in rows for x in row])


def vec(xs):
    return Vector([float(x) for x in xs])


def rows_of(M):
    return [[M[i, j] for j in range(M.cols())] for i in range(M.rows())]


def items(v):
    return [v[i] for i in range(v.size())]


def bits(x):
    """Nested lists of floats as hex strings: == then compares every bit, signed zeros included."""
    if isinstance(x, list):
        return [bits(y) for y in x]
    return float(x).hex()


def random_rows(n, m, seed):
    return np.random.default_rng(seed).standard_normal((n, m)).tolist()


def well_conditioned(n, seed):
    return np.random.default_rng(seed).standard_normal((n, n)) + n * np.eye(n)


# ------------------------------------------- the algorithms, in plain floats


def ref_det(a):
    _, U, _, sign = ref_lu(a)
    d = float(sign)
    for i in range(len(a)):
        d = d * U[i][i]
    return d


def ref_inv(a):
    L, U, perm, _ = ref_lu(a)
    n = len(a)
    R = [[0.0] * n for _ in range(n)]
    for i in range(n):
        e = [0.0] * n
        e[perm.index(i)] = 1.0
        x = ref_back(U, ref_forward(L, e))
        for k in range(n):
            R[k][i] = x[k]
    return R


def ref_lstsq(a, b):
    m, n = len(a), len(a[0])
    At = [[float(a[j][k]) for j in range(m)] for k in range(n)]
    AtA = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            s = 0.0
            for k in range(m):
                s = s + At[i][k] * a[k][j]
            AtA[i][j] = s
    Atb = [0.0] * n
    for i in range(n):
        for j in range(m):
            Atb[i] = Atb[i] + a[j][i] * b[j]
    return ref_solve(AtA, Atb)


def ref_gauss_jordan(a, b):
    n = len(a)
    M = [list(map(float, a[i])) + [float(b[i])] for i in range(n)]
    for t in range(n):
        w = t
        for j in range(t + 1, n):
            if abs(M[j][t]) > abs(M[w][t]):
                w = j
        if abs(M[w][t]) < 1e-15:
            raise RuntimeError(GJ_SINGULAR)
        M[t], M[w] = M[w], M[t]
        D = M[t][t]
        for k in range(t, n + 1):
            M[t][k] = M[t][k] / D
        for l in range(n):
            if l != t:
                E = M[l][t]
                for c in range(t, n + 1):
                    M[l][c] = M[l][c] - E * M[t][c]
    return [M[j][n] for j in range(n)]


def ref_sqrt_sum_squares(xs):
    s = 0.0
    for x in xs:
        s = s + x * x
    return math.sqrt(s)


# ------------------------------------------------------------ registration


def test_submodule_registers_its_names_in_order():
    names = [k for k in vars(linalg) if not k.startswith("__")]
    assert names == ["LUResult", "lu", "solve", "det", "inv", "lstsq", "gauss_jordan", "norm",
                     "norm_frobenius"]


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("lu", "lu(arg0: _Tavilon.Matrix) -> _Tavilon.linalg.LUResult",
         "LU decomposition with partial pivoting"),
        ("solve", "solve(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector) -> _Tavilon.Vector",
         "Solve A @ x = b"),
        ("det", "det(arg0: _Tavilon.Matrix) -> float", "Determinant"),
        ("inv", "inv(arg0: _Tavilon.Matrix) -> _Tavilon.Matrix", "Matrix inverse"),
        ("lstsq", "lstsq(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector) -> _Tavilon.Vector",
         "Least-squares: argmin ||Ax - b||"),
        ("gauss_jordan",
         "gauss_jordan(arg0: _Tavilon.Matrix, arg1: _Tavilon.Vector) -> _Tavilon.Vector",
         "Gauss-Jordan solver"),
        ("norm", "norm(arg0: _Tavilon.Vector) -> float", None),
        ("norm_frobenius", "norm_frobenius(arg0: _Tavilon.Matrix) -> float", None),
    ],
)
def test_signature_and_docstring(name, signature, doc):
    lines = getattr(linalg, name).__doc__.strip().split("\n")
    assert lines[0] == signature
    assert lines[1:] == ([] if doc is None else ["", doc])


@pytest.mark.parametrize(
    "call",
    [
        lambda: linalg.lu(arg0=Matrix.eye(2)),
        lambda: linalg.solve(Matrix.eye(2), arg1=vec([1, 2])),
        lambda: linalg.det(A=Matrix.eye(2)),
        lambda: linalg.gauss_jordan(A=Matrix.eye(2), b=vec([1, 2])),
        lambda: linalg.norm(v=vec([1])),
    ],
)
def test_arguments_are_positional_only(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "fn, args",
    [
        (linalg.lu, (None,)),
        (linalg.lu, ([[1.0]],)),
        (linalg.lu, (np.eye(2),)),
        (linalg.lu, (vec([1]),)),
        (linalg.solve, (None, vec([1]))),
        (linalg.solve, (Matrix.eye(1), None)),
        (linalg.solve, (Matrix.eye(1), [1.0])),
        (linalg.det, (None,)),
        (linalg.det, ("A",)),
        (linalg.inv, (None,)),
        (linalg.lstsq, (Matrix.eye(1), None)),
        (linalg.lstsq, (None, vec([1]))),
        (linalg.gauss_jordan, (None, vec([1]))),
        (linalg.gauss_jordan, (Matrix.eye(1), np.ones(1))),
        (linalg.norm, (None,)),
        (linalg.norm, (Matrix.eye(1),)),
        (linalg.norm, ([3.0, 4.0],)),
        (linalg.norm_frobenius, (None,)),
        (linalg.norm_frobenius, (vec([1]),)),
        (linalg.solve, (Matrix.eye(1),)),
    ],
)
def test_wrong_argument_types_raise_type_error(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


# --------------------------------------------------------------------- lu

LU_CASES = [
    # A, perm, sign, L, U
    ([[0, 1], [1, 0]], [1, 0], -1, [[1, 0], [0, 1]], [[1, 0], [0, 1]]),
    ([[2, 1], [4, 3]], [1, 0], -1, [[1, 0], [0.5, 1]], [[4, 3], [0, -0.5]]),
    # magnitudes tie: the upper row stays
    ([[1, 2], [-1, 0]], [0, 1], 1, [[1, 0], [-1, 1]], [[1, 2], [0, 2]]),
    ([[5.0]], [0], 1, [[1]], [[5]]),
    ([], [], 1, [], []),
]


@pytest.mark.parametrize("a, perm, sign, L, U", LU_CASES)
def test_lu_worked_examples(a, perm, sign, L, U):
    r = linalg.lu(mat(a))
    assert r.perm == perm and r.sign == sign and type(r.sign) is int
    assert bits(rows_of(r.L)) == bits(L) and bits(rows_of(r.U)) == bits(U)
    assert r.L.shape() == r.U.shape() == (len(a), len(a))


# Fixed matrices with ties, exchanges deep in the elimination and inexact multipliers,
# then random ones; every result of lu, solve, det and inv must equal the reference's bits.
FIXED = [
    [[2, 1], [4, 3]],
    [[1, 2], [-1, 0]],
    [[4, 7], [2, 6]],
    [[2, -2, 1], [-2, 1, 3], [2, 5, -1]],
    [[1 / 3, 2 / 3, 1.0], [0.1, 0.7, -0.2], [5.0, 1e-8, 3.0]],
    [[1e-3, 2, 3, 4], [-1, 0.5, 2, 3], [1, -3, 0.1, 7], [0.3, 1e-3, 5, -2]],
    [[1, 1, 1], [1, 1, 2], [1, 2, 2]],  # a zero pivot after the first step forces a late swap
]
RANDOM_SIZES = [1, 3, 5, 7, 9]
SQUARES = FIXED + [random_rows(n, n, seed) for seed, n in enumerate(RANDOM_SIZES)]
SQUARE_IDS = [f"fixed{i}" for i in range(len(FIXED))] + [f"rand{n}" for n in RANDOM_SIZES]


@pytest.mark.parametrize("a", SQUARES, ids=SQUARE_IDS)
def test_square_results_match_reference_bits(a):
    n = len(a)
    b = [float(i) - 1.5 + 1 / (i + 3) for i in range(n)]
    A = mat(a)
    L, U, perm, sign = ref_lu(a)
    r = linalg.lu(A)
    assert bits(rows_of(r.L)) == bits(L)
    assert bits(rows_of(r.U)) == bits(U)
    assert (r.perm, r.sign) == (perm, sign)
    assert bits(linalg.det(A)) == bits(ref_det(a))
    assert bits(rows_of(linalg.inv(A))) == bits(ref_inv(a))
    assert bits(items(linalg.solve(A, vec(b)))) == bits(ref_solve(a, b))
    assert bits(items(linalg.gauss_jordan(A, vec(b)))) == bits(ref_gauss_jordan(a, b))
    assert bits(items(linalg.lstsq(A, vec(b)))) == bits(ref_lstsq(a, b))


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 13, 21])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_lu_reconstructs_the_permuted_rows(n, seed):
    a = np.random.default_rng(100 * n + seed).uniform(-10, 10, (n, n))
    r = linalg.lu(Matrix(a))
    L, U = r.L.numpy(), r.U.numpy()
    assert sorted(r.perm) == list(range(n))
    inversions = sum(p > q for i, p in enumerate(r.perm) for q in r.perm[i + 1:])
    assert r.sign == (-1) ** inversions
    np.testing.assert_allclose(L @ U, a[r.perm], rtol=0, atol=1e-12 * n * 10)
    lower = np.tril_indices(n, -1)
    assert all(x.hex() == "0x0.0p+0" for x in U[lower].tolist())
    assert np.array_equal(np.diag(L), np.ones(n))
    assert np.all(np.triu(L, 1) == 0.0)
    assert np.all(np.abs(L[lower]) <= 1.0)


def test_lu_nan_pivot_is_kept_and_elimination_goes_on():
    # |NaN| is never greater than anything and is never below the threshold.
    r = linalg.lu(mat([[nan, 1], [2, 3]]))
    assert r.perm == [0, 1] and r.sign == 1
    assert math.isnan(r.L[1, 0]) and math.isnan(r.U[1, 1])


@pytest.mark.parametrize(
    "a, first_pivot",
    [
        ([[1, 1, 1], [nan, 1, 2], [3, 1, 1]], 2),  # NaN is skipped, 3 wins
        ([[-2, 1, 0], [2, 0, 1], [2, 1, 1]], 0),  # three-way tie: the diagonal row stays
        ([[1, 0, 0], [-3, 1, 0], [3, 0, 1]], 1),  # tie below the diagonal: the uppermost wins
    ],
)
def test_lu_pivot_choice(a, first_pivot):
    r = linalg.lu(mat(a))
    assert r.perm[0] == first_pivot and r.perm == ref_lu(a)[2]


# ----------------------------------------------------------- failure tables


def eye_tiny(n=3):
    return Matrix.eye(n) * 1e-16


@pytest.mark.parametrize(
    "fn, args, exc, message",
    [
        (linalg.lu, (mat([[1, 2, 3], [4, 5, 6]]),), ValueError,
         "LU decomposition requires square matrices"),
        (linalg.lu, (mat([[1, 2], [2, 4]]),), RuntimeError, SINGULAR),
        (linalg.lu, (mat([[0]]),), RuntimeError, SINGULAR),
        (linalg.lu, (eye_tiny(),), RuntimeError, SINGULAR),
        (linalg.lu, (mat([[0, 1], [nan, 1]]),), RuntimeError, SINGULAR),  # NaN never wins
        (linalg.lu, (mat([[1, 0, 0], [0, 1e-16, 5], [0, 0, 1]]),), RuntimeError, SINGULAR),
        # solve tests squareness before the sizes: both are wrong here
        (linalg.solve, (mat([[1, 2, 3], [4, 5, 6]]), vec([1, 2, 3, 4])), ValueError,
         "solving requires square matrices"),
        (linalg.solve, (mat([[1, 2, 3], [4, 5, 6]]), vec([1, 2])), ValueError,
         "solving requires square matrices"),
        (linalg.solve, (Matrix.eye(2), vec([1, 2, 3])), ValueError, "argument size mismatch"),
        (linalg.solve, (Matrix.eye(2), vec([])), ValueError, "argument size mismatch"),
        (linalg.solve, (mat([[1, 2], [2, 4]]), vec([1, 2])), RuntimeError, SINGULAR),
        (linalg.solve, (eye_tiny(), vec([1, 2, 3])), RuntimeError, SINGULAR),
        (linalg.det, (mat([[1, 2, 3], [4, 5, 6]]),), ValueError, "argument requires sqaure matrix"),
        (linalg.det, (mat([[1], [2]]),), ValueError, "argument requires sqaure matrix"),
        # det throws instead of returning 0
        (linalg.det, (mat([[1, 2], [2, 4]]),), RuntimeError, SINGULAR),
        (linalg.det, (Matrix(3, 3, 0.0),), RuntimeError, SINGULAR),
        (linalg.det, (eye_tiny(),), RuntimeError, SINGULAR),
        (linalg.inv, (mat([[1, 2, 3], [4, 5, 6]]),), ValueError, "inverse required square matrix"),
        (linalg.inv, (mat([[1, 2], [2, 4]]),), RuntimeError, SINGULAR),
        (linalg.inv, (eye_tiny(),), RuntimeError, SINGULAR),
        (linalg.lstsq, (mat([[1], [1], [1]]), vec([1, 2])), ValueError,
         "lstsq: A rows must match b size"),
        (linalg.lstsq, (mat([[1, 2], [2, 4], [3, 6]]), vec([1, 2, 3])), RuntimeError, SINGULAR),
        (linalg.lstsq, (mat([[1, 2]]), vec([1])), RuntimeError, SINGULAR),
        (linalg.lstsq, (eye_tiny(), vec([1, 2, 3])), RuntimeError, SINGULAR),
        (linalg.gauss_jordan, (mat([[1, 2, 3], [4, 5, 6]]), vec([1, 2])), ValueError,
         "gauss_jordan: bad shape"),
        (linalg.gauss_jordan, (Matrix.eye(2), vec([1, 2, 3])), ValueError,
         "gauss_jordan: bad shape"),
        (linalg.gauss_jordan, (Matrix(0, 0), vec([1])), ValueError, "gauss_jordan: bad shape"),
        (linalg.gauss_jordan, (mat([[1, 2], [2, 4]]), vec([1, 2])), RuntimeError, GJ_SINGULAR),
        (linalg.gauss_jordan, (eye_tiny(), vec([1, 2, 3])), RuntimeError, GJ_SINGULAR),
        (linalg.gauss_jordan, (mat([[0, 1], [nan, 1]]), vec([1, 1])), RuntimeError, GJ_SINGULAR),
    ],
)
def test_failures(fn, args, exc, message):
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc and str(info.value) == message


# ------------------------------------------------------------- worked values


@pytest.mark.parametrize(
    "a, b, x",
    [
        ([[2, 1], [1, 3]], [3, 5], [0.8, 1.4]),
        ([[0, 1], [1, 0]], [2, 3], [3, 2]),
        ([], [], []),
    ],
)
@pytest.mark.parametrize("solver", [linalg.solve, linalg.gauss_jordan])
def test_square_solvers(solver, a, b, x):
    got = solver(mat(a), vec(b))
    assert isinstance(got, Vector)
    np.testing.assert_allclose(items(got), x, rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    "a, d",
    [([[0, 1], [1, 0]], -1.0), ([[2, 0], [0, 3]], 6.0), ([], 1.0), ([[-0.5]], -0.5)],
)
def test_det_exact(a, d):
    got = linalg.det(mat(a))
    assert type(got) is float and got == d


def test_det_rounded():
    assert linalg.det(mat([[1, 2], [3, 4]])) == pytest.approx(-2.0, rel=1e-15)


@pytest.mark.parametrize(
    "a, expected",
    [
        ([[0, 1], [1, 0]], [[0, 1], [1, 0]]),
        ([[4, 7], [2, 6]], [[0.6, -0.7], [-0.2, 0.4]]),
        ([], []),
    ],
)
def test_inv(a, expected):
    got = linalg.inv(mat(a))
    assert got.shape() == (len(a), len(a))
    np.testing.assert_allclose(np.array(rows_of(got)).reshape(len(a), len(a)),
                               np.array(expected, dtype=float).reshape(len(a), len(a)),
                               rtol=1e-15, atol=1e-16)


@pytest.mark.parametrize(
    "a, b, x",
    [
        ([[1], [1], [1]], [1, 2, 3], [2.0]),
        ([[1, 0], [0, 1], [1, 1]], [1, 1, 0], [1 / 3, 1 / 3]),
        ([[], [], []], [1, 2, 3], []),  # no columns
        ([], [], []),
    ],
)
def test_lstsq(a, b, x):
    np.testing.assert_allclose(items(linalg.lstsq(mat(a), vec(b))), x, rtol=1e-15, atol=0)


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("m, n", [(4, 2), (7, 3), (6, 6)])
def test_lstsq_matches_reference_bits(m, n, seed):
    a = random_rows(m, n, seed)
    b = random_rows(1, m, seed + 50)[0]
    assert bits(items(linalg.lstsq(mat(a), vec(b)))) == bits(ref_lstsq(a, b))


@pytest.mark.parametrize(
    "v, expected",
    [([3, 4], 5.0), ([], 0.0), ([0.1, -0.2, 0.3], ref_sqrt_sum_squares([0.1, -0.2, 0.3]))],
)
def test_norm(v, expected):
    got = linalg.norm(vec(v))
    assert type(got) is float and bits(got) == bits(expected)


@pytest.mark.parametrize(
    "a, expected",
    [
        ([[1, 2], [2, 4]], 5.0),
        ([], 0.0),
        ([[0.1, 0.7], [-0.3, 1e-3], [2, 3]],
         ref_sqrt_sum_squares([0.1, 0.7, -0.3, 1e-3, 2, 3])),
    ],
)
def test_norm_frobenius(a, expected):
    got = linalg.norm_frobenius(mat(a))
    assert type(got) is float and bits(got) == bits(expected)


# ------------------------------------------------------------ NumPy oracle


@pytest.mark.parametrize("n", [1, 2, 4, 7, 12, 25])
def test_against_numpy(n):
    a = well_conditioned(n, n)
    b = np.random.default_rng(n + 1000).standard_normal(n)
    A, bv = Matrix(a), Vector(b)
    x = np.linalg.solve(a, b)
    np.testing.assert_allclose(linalg.solve(A, bv).numpy(), x, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(linalg.gauss_jordan(A, bv).numpy(), x, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(linalg.lstsq(A, bv).numpy(), x, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(linalg.det(A), np.linalg.det(a), rtol=1e-12)
    np.testing.assert_allclose(linalg.inv(A).numpy(), np.linalg.inv(a), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(linalg.norm(bv), np.linalg.norm(b), rtol=1e-14)
    np.testing.assert_allclose(linalg.norm_frobenius(A), np.linalg.norm(a, "fro"), rtol=1e-14)


@pytest.mark.parametrize("m, n", [(3, 1), (10, 3), (40, 6)])
def test_lstsq_against_numpy(m, n):
    rng = np.random.default_rng(m * n)
    a, b = rng.standard_normal((m, n)), rng.standard_normal(m)
    expected = np.linalg.lstsq(a, b, rcond=None)[0]
    np.testing.assert_allclose(linalg.lstsq(Matrix(a), Vector(b)).numpy(), expected, rtol=1e-10,
                               atol=1e-12)


# ------------------------------------------------------------ LUResult views


@pytest.fixture
def lu21():
    return linalg.lu(mat([[2, 1], [4, 3]]))


def test_lu_result_cannot_be_constructed():
    with pytest.raises(TypeError):
        linalg.LUResult()
    assert linalg.LUResult.__module__ == "_Tavilon.linalg"


def test_factors_are_views_that_write_through(lu21):
    L, U = lu21.L, lu21.U
    assert isinstance(L, Matrix) and isinstance(U, Matrix)
    L[1, 0] = 42.0
    U[0, 1] = -7.0
    assert lu21.L[1, 0] == 42.0 and lu21.U[0, 1] == -7.0
    assert L[1, 0] == 42.0 and rows_of(lu21.L) == [[1.0, 0.0], [42.0, 1.0]]


def test_factor_view_keeps_the_result_alive():
    L = linalg.lu(mat([[2, 1], [4, 3]])).L
    U = linalg.lu(mat([[2, 1], [4, 3]])).U
    gc.collect()
    [Matrix(2, 2, float(k)) for k in range(100)]  # reuse of freed memory would show here
    assert rows_of(L) == [[1.0, 0.0], [0.5, 1.0]] and rows_of(U) == [[4.0, 3.0], [0.0, -0.5]]
    L[0, 1] = 3.0
    assert L[0, 1] == 3.0


def test_perm_is_a_new_list_each_read(lu21):
    p1, p2 = lu21.perm, lu21.perm
    assert p1 == p2 == [1, 0] and p1 is not p2
    p1.append(5)
    p1[0] = 9
    assert lu21.perm == [1, 0]


@pytest.mark.parametrize("attr", ["L", "U", "perm", "sign"])
def test_attributes_are_read_only(lu21, attr):
    with pytest.raises(AttributeError):
        setattr(lu21, attr, getattr(lu21, attr))


# ------------------------------------------------------- arguments untouched

PIVOTING = [[1, 2, 3], [4, 5, 6], [7, 8, 10]]


@pytest.mark.parametrize(
    "fn, a, b",
    [
        (linalg.lu, PIVOTING, None),
        (linalg.det, PIVOTING, None),
        (linalg.inv, PIVOTING, None),
        (linalg.solve, PIVOTING, [1, 2, 3]),
        (linalg.gauss_jordan, PIVOTING, [1, 2, 3]),
        (linalg.lstsq, PIVOTING, [1, 2, 3]),
        (linalg.lstsq, [[1, 2], [3, 4], [5, 7]], [1, 2, 3]),
        (linalg.norm_frobenius, PIVOTING, None),
        (linalg.solve, [[1, 2], [2, 4]], [1, 2]),  # fails after factoring started
        (linalg.gauss_jordan, [[1, 2], [2, 4]], [1, 2]),
        (linalg.inv, [[1, 2], [2, 4]], None),
    ],
)
def test_arguments_are_not_changed(fn, a, b):
    A = mat(a)
    args = (A,) if b is None else (A, vec(b))
    try:
        result = fn(*args)
    except RuntimeError:
        result = None
    assert rows_of(A) == [list(map(float, row)) for row in a]
    if b is not None:
        assert items(args[1]) == list(map(float, b))
    if isinstance(result, Vector):  # a new object, not the argument handed back
        result[0] = 99.0
        assert items(args[1]) == list(map(float, b))


def test_norm_leaves_vector_unchanged():
    v = vec([3, 4])
    assert linalg.norm(v) == 5.0 and items(v) == [3.0, 4.0]
