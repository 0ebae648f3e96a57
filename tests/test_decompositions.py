"""Decompositions of tavilon.linalg: Cholesky and triangular solves, symmetric eigenproblems,
the SVD and what is built on it, against LAPACK through SciPy/NumPy on classic matrices:
backward errors and orthogonality within ten times LAPACK's, SciPy's layouts and errors,
the sign conventions, and the same bits between calls that should share them."""
import math

import numpy as np
import pytest
import scipy.linalg as sl
from numpy.linalg import LinAlgError

from tavilon import linalg as la

EPS = np.finfo(float).eps


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def rel(x, a):
    """||x|| / ||a|| in the Frobenius norm (NumPy's: it is only a yardstick)."""
    na = np.linalg.norm(a) if a.size else 1.0
    return np.linalg.norm(x) / (na if na > 0 else 1.0) if x.size else 0.0


def unit(a):
    """The exact power of two that brings a's largest magnitude near 1 (for error norms of
    matrices near overflow or underflow)."""
    top = np.abs(a).max() if a.size else 0.0
    return 2.0 ** -np.floor(np.log2(top)) if top > 0 else 1.0


def within_10x(ours, lapack, n):
    # Ten times LAPACK's, with a floor of a few ulps: at the level of eps itself, LAPACK's
    # error is often an accident of rounding (zero, or far below n eps).
    assert ours <= 10 * lapack + 4 * max(n, 1) * EPS, (ours, lapack)


# ---- test matrices -----------------------------------------------------------------

def kahan(n, theta=1.2, pert=25.0):
    s, c = math.sin(theta), math.cos(theta)
    k = np.triu(-c * np.ones((n, n)), 1) + np.eye(n)
    k = np.diag(s ** np.arange(n)) @ k
    return k + pert * EPS * np.diag(np.arange(n, 0, -1.0))


def wilkinson_plus(n):
    m = (n - 1) // 2
    return np.diag(np.abs(np.arange(-m, m + 1.0))) + np.eye(n, k=1) + np.eye(n, k=-1)


def frank(n):
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    return np.where(j >= i - 1, n - np.maximum(i, j), 0).astype(float)


def orthogonal(n, seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).standard_normal((n, n)))
    return q * np.sign(np.diagonal(r))


def with_singular_values(m, n, s, seed):
    k = min(m, n)
    return (orthogonal(m, seed)[:, :k] * np.asarray(s, float)) @ orthogonal(n, seed + 1)[:k]


def symmetric_with(w, seed):
    q = orthogonal(len(w), seed)
    a = (q * np.asarray(w, float)) @ q.T
    return (a + a.T) / 2


def spd(n, seed):
    x = np.random.default_rng(seed).standard_normal((n, n))
    return x @ x.T + n * np.eye(n)


SPD = {
    "0x0": np.zeros((0, 0)),
    "1x1": np.array([[4.0]]),
    "hilbert 8": sl.hilbert(8),
    "pascal 10": sl.pascal(10).astype(float),
    "graded": np.diag(10.0 ** np.arange(-8, 9)) + 1e-9 * np.ones((17, 17)),
    "random 200 (two panels)": spd(200, 1),
}

SYMMETRIC = {
    "0x0": np.zeros((0, 0)),
    "1x1": np.array([[-3.0]]),
    "2x2 equal diagonal": np.array([[1.0, 1e-300], [1e-300, 1.0]]),
    "hilbert 10": sl.hilbert(10),
    "pascal 8": sl.pascal(8).astype(float),
    "wilkinson W21+": wilkinson_plus(21),
    "wilkinson W41+": wilkinson_plus(41),
    "frank 12 symmetrised": frank(12) + frank(12).T,
    "clustered": symmetric_with(1.0 + 1e-13 * np.arange(30), 3),
    "graded": symmetric_with(10.0 ** np.linspace(-12, 0, 25), 4),
    "indefinite, repeated": symmetric_with([-2.0] * 5 + [0.0] * 3 + [7.0] * 4, 5),
    # Some eigenvalues need more than 30 QL steps here, others fewer.
    "two clusters 120": symmetric_with([1.0] * 60 + [1e-3] * 60, 3),
    "zero": np.zeros((6, 6)),
    "random 150": (lambda x: (x + x.T) / 2)(np.random.default_rng(6).standard_normal((150, 150))),
    "huge scale": 1e300 * sl.hilbert(6),
    "tiny scale": 1e-300 * sl.hilbert(6),
}

GENERAL = {
    "0x0": np.zeros((0, 0)),
    "0x3": np.zeros((0, 3)),
    "4x0": np.zeros((4, 0)),
    "1x1": np.array([[-2.5]]),
    "1x5": np.arange(1.0, 6.0).reshape(1, 5),
    "zero 5x3": np.zeros((5, 3)),
    "hilbert 8": sl.hilbert(8),
    "hilbert 12": sl.hilbert(12),
    "kahan 30": kahan(30),
    "frank 16": frank(16),
    "pascal 9": sl.pascal(9).astype(float),
    "graded singular values": with_singular_values(40, 40, 10.0 ** -np.arange(40) * 0.5, 7),
    "clustered singular values": with_singular_values(30, 30, 1 + 1e-12 * np.arange(30), 8),
    "rank-deficient 30x20 rank 7": with_singular_values(30, 20, [3.0] * 7 + [0.0] * 13, 9),
    "tall 120x35": np.random.default_rng(10).standard_normal((120, 35)),
    "wide 35x120": np.random.default_rng(11).standard_normal((35, 120)),
    "square 100": np.random.default_rng(12).standard_normal((100, 100)),
    "huge scale": 1e300 * sl.hilbert(5),
}


# ---- Cholesky and triangular solves ---------------------------------------------------

@pytest.mark.parametrize("name", SPD)
def test_cholesky_backward_error_and_both_triangles(name):
    a = SPD[name]
    n = a.shape[0]
    u = la.cholesky(a)
    lo = la.cholesky(a, lower=True)
    assert np.array_equal(u, np.triu(u)) and np.array_equal(lo, np.tril(lo))
    assert np.array_equal(bits(lo), bits(u.T))
    within_10x(rel(u.T @ u - a, a), rel(*(lambda s: (s.T @ s - a, a))(sl.cholesky(a))), n)


@pytest.mark.parametrize(
    "a, minor",
    [
        (np.diag([1.0, 2.0, -1.0, 4.0]), 3),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), 2),
        (np.array([[0.0]]), 1),
        (np.array([[np.nan, 0.0], [0.0, 1.0]]), 1),
        # The failure beyond the first block of 128 columns.
        (spd(140, 2) - np.diag([0.0] * 135 + [1e6] * 5), None),
    ],
)
def test_cholesky_names_the_failing_leading_minor(a, minor):
    if minor is None:
        with pytest.raises(LinAlgError) as expected:
            sl.cholesky(a)
        minor = int(str(expected.value).split("-th")[0])
        assert minor > 128
    for f in (la.cholesky, lambda a, **k: la.cho_factor(a, lower=True, **k)):
        with pytest.raises(LinAlgError, match=f"^{minor}-th leading minor .* not positive definite"):
            f(a, check_finite=False)


def test_cholesky_reads_only_its_triangle():
    a = spd(9, 3)
    junk_above = np.tril(a) + np.triu(np.full_like(a, 7e7), 1)
    junk_below = np.triu(a) + np.tril(np.full_like(a, -7e7), -1)
    assert np.array_equal(la.cholesky(junk_above, lower=True), la.cholesky(a, lower=True))
    assert np.array_equal(la.cholesky(junk_below), la.cholesky(a))


@pytest.mark.parametrize("lower", [False, True])
def test_cho_factor_layout_and_cho_solve_match_scipy(lower):
    a = spd(40, 4)
    b = np.random.default_rng(5).standard_normal((40, 3))
    c, low = la.cho_factor(a, lower=lower)
    c_ref, _ = sl.cho_factor(a, lower=lower)
    assert low is lower
    np.testing.assert_allclose(c, c_ref, rtol=1e-13, atol=1e-13)
    x = la.cho_solve((c, lower), b)
    np.testing.assert_allclose(x, sl.cho_solve((c_ref, lower), b), rtol=1e-12)
    # solve's positive definite path is this solve, bit for bit, and takes 1-D b.
    assert np.array_equal(la.solve(a, b, assume_a="pos", lower=lower), x)
    assert np.array_equal(la.solve(a, b[:, 0], assume_a="pos", lower=lower), x[:, 0])


def test_solve_assumptions():
    a = spd(12, 6)
    b = np.arange(12.0)
    junk = np.tril(a) + np.triu(np.full_like(a, 3.0), 1)
    ref = np.linalg.solve(a, b)
    for kind in ("sym", "symmetric", "her", "pos", "positive definite"):
        np.testing.assert_allclose(la.solve(junk, b, assume_a=kind, lower=True), ref, rtol=1e-12)
    t = np.triu(a)
    np.testing.assert_allclose(la.solve(t, b, assume_a="upper triangular"),
                               sl.solve_triangular(t, b), rtol=1e-12)
    np.testing.assert_allclose(la.solve(np.diag(np.diag(a)) + np.tril(a, -1) * 0, b,
                                        assume_a="diagonal"), b / np.diag(a), rtol=1e-15)
    assert np.array_equal(la.solve(a, b, assume_a="gen"), la.solve(a, b))
    with pytest.raises(ValueError, match="not a recognized matrix structure"):
        la.solve(a, b, assume_a="spd")
    with pytest.raises(LinAlgError, match="^3-th leading minor"):
        la.solve(np.diag([1.0, 1.0, -1.0]), np.ones(3), assume_a="pos")


@pytest.mark.parametrize("trans", [0, 1, 2, "N", "T", "C"])
@pytest.mark.parametrize("lower", [False, True])
@pytest.mark.parametrize("unit", [False, True])
def test_solve_triangular_matches_scipy(trans, lower, unit):
    rng = np.random.default_rng(7)
    # Junk in the other triangle and on a unit diagonal must not be read.
    a = rng.standard_normal((70, 70)) + 8 * np.eye(70)
    b = rng.standard_normal((70, 40))
    x = la.solve_triangular(a, b, trans, lower, unit)
    ref = sl.solve_triangular(a, b, trans, lower, unit)
    np.testing.assert_allclose(x, ref, rtol=1e-11, atol=1e-13)
    assert np.array_equal(la.solve_triangular(a, b[:, 5], trans, lower, unit), x[:, 5])


def test_solve_triangular_errors():
    a = np.triu(np.ones((4, 4)))
    a[2, 2] = 0.0
    with pytest.raises(LinAlgError, match="resolution failed at diagonal 2"):
        la.solve_triangular(a, np.ones(4))
    assert np.array_equal(la.solve_triangular(a, [1.0, 0, 0, 0], unit_diagonal=True),
                          [1.0, 0, 0, 0])
    with pytest.raises(ValueError, match="trans must be"):
        la.solve_triangular(np.eye(2), np.ones(2), trans=3)
    with pytest.raises(ValueError, match="incompatible dimensions"):
        la.solve_triangular(np.eye(2), np.ones(3))


def test_factorisations_refuse_what_scipy_refuses():
    not_square = np.ones((3, 2))
    bad = np.eye(3)
    bad[1, 1] = np.inf
    for f in (la.cholesky, la.cho_factor, la.eigh, la.eigvalsh,
              lambda a, **k: la.solve_triangular(a, np.ones(a.shape[0]), **k)):
        with pytest.raises(LinAlgError, match="must be square"):
            f(not_square)
        with pytest.raises(ValueError, match="infs or NaNs"):
            f(bad)
    for f in (la.svd, la.svdvals, la.pinv):
        with pytest.raises(ValueError, match="infs or NaNs"):
            f(bad)
        with pytest.raises(LinAlgError, match="two-dimensional"):
            f(np.ones(3))
    with pytest.raises(TypeError, match="complex"):
        la.cholesky(np.eye(2) * 1j)


# ---- symmetric eigenproblems ------------------------------------------------------------

def oriented(v):
    """The sign rule: in each column the first component of largest magnitude is positive."""
    if v.size == 0:
        return True
    lead = v[np.argmax(np.abs(v), axis=0), np.arange(v.shape[1])]
    return bool(np.all(lead > 0))


@pytest.mark.parametrize("name", SYMMETRIC)
def test_eigh_against_lapack(name):
    a = SYMMETRIC[name]
    n = a.shape[0]
    w, v = la.eigh(a)
    ws, vs = sl.eigh(a)
    assert w.shape == (n,) and v.shape == (n, n) and np.all(np.diff(w) >= 0)
    assert oriented(v)
    assert np.array_equal(bits(la.eigvalsh(a)), bits(w))
    f = unit(a)
    a, w, ws = a * f, w * f, ws * f
    within_10x(rel(v @ np.diag(w) @ v.T - a, a), rel(vs @ np.diag(ws) @ vs.T - a, a), n)
    within_10x(rel(v.T @ v - np.eye(n), np.eye(1)), rel(vs.T @ vs - np.eye(n), np.eye(1)), n)
    # Both sides within n eps ||A|| of the exact values.
    np.testing.assert_allclose(w, ws, rtol=0, atol=2 * max(n, 1) * EPS * rel(a, np.eye(1)))


@pytest.mark.parametrize("n", [1, 2, 50, 129])
def test_eigh_known_spectrum(n):
    # The second-difference matrix: eigenvalues 2 - 2 cos(k pi / (n + 1)).
    a = 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    exact = 2 - 2 * np.cos(np.arange(1, n + 1) * np.pi / (n + 1))
    np.testing.assert_allclose(la.eigvalsh(a), exact, rtol=0, atol=n * EPS * 4)


def test_eigh_reads_one_triangle_and_subsets_share_bits():
    a = SYMMETRIC["random 150"]
    w, v = la.eigh(a)
    junk = np.tril(a) + np.triu(np.full_like(a, 1e9), 1)
    assert np.array_equal(bits(la.eigh(junk)[1]), bits(v))
    assert np.array_equal(bits(la.eigh(junk.T, lower=False)[1]), bits(v))
    ws, vs = la.eigh(a, subset_by_index=(10, 40))
    assert np.array_equal(bits(ws), bits(w[10:41])) and np.array_equal(bits(vs), bits(v[:, 10:41]))
    assert np.array_equal(la.eigvalsh(a, subset_by_index=[149, 149]), w[149:])
    for bad in [(-1, 3), (5, 4), (0, 150)]:
        with pytest.raises(ValueError, match="Requested eigenvalue indices are not valid"):
            la.eigh(a, subset_by_index=bad)
    # The same bits on every call.
    assert np.array_equal(bits(la.eigh(a)[1]), bits(v))


def test_eigh_sign_convention_on_ties():
    # Eigenvectors (1, -1)/sqrt 2 and (1, 1)/sqrt 2: equal magnitudes, the first leads.
    w, v = la.eigh([[2.0, 1.0], [1.0, 2.0]])
    np.testing.assert_allclose(w, [1.0, 3.0])
    assert v[0, 0] > 0 and v[0, 1] > 0 and v[1, 0] < 0
    w, v = la.eigh(np.diag([3.0, -1.0, 2.0]))
    assert np.array_equal(w, [-1.0, 2.0, 3.0]) and np.array_equal(v, np.eye(3)[:, [1, 2, 0]])


@pytest.mark.parametrize("lower", [True, False])
def test_generalised_eigh(lower):
    a = SYMMETRIC["frank 12 symmetrised"]
    b = spd(12, 8) / 12
    w, v = la.eigh(a, b, lower=lower)
    ws = sl.eigh(a, b, lower=lower, eigvals_only=True)
    np.testing.assert_allclose(w, ws, rtol=1e-12, atol=1e-12 * np.abs(ws).max())
    np.testing.assert_allclose(v.T @ b @ v, np.eye(12), atol=1e-13)
    np.testing.assert_allclose(a @ v, b @ v * w, atol=1e-12 * np.linalg.norm(a))
    assert oriented(v)
    assert np.array_equal(bits(la.eigvalsh(a, b, lower=lower)), bits(w))
    with pytest.raises(LinAlgError, match="^2-th leading minor of B is not positive definite"):
        la.eigh(a[:2, :2], [[1.0, 2.0], [2.0, 1.0]])
    with pytest.raises(ValueError, match="wrong b dimensions"):
        la.eigh(a, b[:3, :3])


def test_nonfinite_input_unchecked_does_not_converge():
    a = np.eye(4)
    a[1, 2] = a[2, 1] = np.nan
    with pytest.raises(LinAlgError, match="did not converge"):
        la.eigh(a, check_finite=False)
    with pytest.raises(LinAlgError, match="did not converge"):
        la.svd(a, check_finite=False)


# ---- singular value decomposition ------------------------------------------------------

@pytest.mark.parametrize("name", GENERAL)
def test_svd_against_lapack(name):
    a = GENERAL[name]
    m, n = a.shape
    k = min(m, n)
    u, s, vh = la.svd(a)
    us, ss, vhs = sl.svd(a)
    assert u.shape == (m, m) and s.shape == (k,) and vh.shape == (n, n)
    assert np.all(np.diff(s) <= 0) and np.all(s >= 0)
    assert oriented(u)
    assert np.array_equal(bits(la.svdvals(a)), bits(s))
    ue, se, vhe = la.svd(a, full_matrices=False)
    assert ue.shape == (m, k) and vhe.shape == (k, n)
    assert np.array_equal(bits(se), bits(s))
    assert oriented(ue) and oriented(vh[k:].T)
    f = unit(a)
    a, s, ss, se = a * f, s * f, ss * f, se * f

    def backward(u, s, vh):
        sig = np.zeros((m, n))
        sig[:k, :k] = np.diag(s)
        return rel(u @ sig @ vh - a, a)

    within_10x(backward(u, s, vh), backward(us, ss, vhs), max(m, n))
    for q, qs in ((u, us), (vh, vhs)):
        eye = np.eye(q.shape[0])
        within_10x(rel(q.T @ q - eye, np.eye(1)), rel(qs.T @ qs - eye, np.eye(1)), max(m, n))
    np.testing.assert_allclose(s, ss, rtol=0, atol=2 * max(m, n, 1) * EPS * (ss[0] if k else 0))
    np.testing.assert_allclose(ue * se @ vhe, a, rtol=0,
                               atol=10 * max(m, n, 1) * EPS * (ss[0] if k else 0))


def test_svd_sign_pairs_and_values_only():
    a = np.array([[0.0, -2.0], [-3.0, 0.0], [0.0, 0.0]])
    u, s, vh = la.svd(a)
    assert np.array_equal(s, [3.0, 2.0])
    # Each left vector's largest component positive; its right partner flipped with it.
    assert np.array_equal(u[:, :2], [[0.0, 1.0], [1.0, 0.0], [0.0, 0.0]])
    assert np.array_equal(vh, [[-1.0, 0.0], [0.0, -1.0]])
    assert np.array_equal(la.svd(a, compute_uv=False), s)


# ---- built on the SVD --------------------------------------------------------------------

@pytest.mark.parametrize("name", ["hilbert 8", "rank-deficient 30x20 rank 7", "wide 35x120",
                                  "0x3", "zero 5x3", "1x1"])
def test_pinv_and_rank_match_numpy(name):
    a = GENERAL[name]
    x, rank = la.pinv(a, return_rank=True)
    xs, rank_s = sl.pinv(a, return_rank=True)
    assert rank == rank_s == la.matrix_rank(a) == np.linalg.matrix_rank(a)
    np.testing.assert_allclose(x, xs, rtol=1e-5 if "hilbert" in name else 1e-11,
                               atol=1e-11 * (np.abs(xs).max() if xs.size else 1))
    assert x.shape == (a.shape[1], a.shape[0])
    assert la.matrix_rank(a, tol=0.5) == np.linalg.matrix_rank(a, tol=0.5)


def test_pinv_tolerances_and_rank_of_vectors():
    a = np.diag([1.0, 1e-3, 1e-9])
    assert la.pinv(a, return_rank=True)[1] == 3
    assert la.pinv(a, atol=1e-6, return_rank=True)[1] == 2
    assert la.pinv(a, rtol=1e-2, return_rank=True)[1] == 1
    with pytest.raises(ValueError, match="must be positive"):
        la.pinv(a, atol=-1.0)
    assert la.matrix_rank([0.0, 0.0]) == 0 and la.matrix_rank([0.0, 2.0]) == 1
    assert la.matrix_rank(5.0) == 1


X3 = np.random.default_rng(13).standard_normal((3, 4, 5))


@pytest.mark.parametrize("ord", [None, "fro", "nuc", 1, -1, 2, -2, np.inf, -np.inf])
@pytest.mark.parametrize("axis", [None, (0, 1), (1, 0), (2, 0), (-1, -2)])
@pytest.mark.parametrize("keepdims", [False, True])
def test_matrix_norms_match_numpy(ord, axis, keepdims):
    x = X3[0] if axis is None else X3
    r = la.norm(x, ord, axis, keepdims)
    ref = np.linalg.norm(x, ord, axis, keepdims)
    assert np.shape(r) == np.shape(ref)
    np.testing.assert_allclose(r, ref, rtol=1e-13)


@pytest.mark.parametrize("ord", [None, 0, 1, -1, 2, -2, 3, 0.5, np.inf, -np.inf])
@pytest.mark.parametrize("axis", [None, 0, 1, -1])
def test_vector_norms_match_numpy(ord, axis):
    x = X3[1, 0] if axis is None else X3[1]
    x = x.copy()
    x.flat[3] = 0.0
    with np.errstate(divide="ignore"):
        ref = np.linalg.norm(x, ord, axis)
        r = la.norm(x, ord, axis)
    np.testing.assert_allclose(r, ref, rtol=1e-13)
    assert np.shape(r) == np.shape(ref)


def test_norm_sums_in_ascending_order_and_errors():
    # Left to right: 1 + 1e-16 + ... is 1 whatever the count; pairwise sums would differ.
    x = np.r_[1.0, np.full(999, 1e-16)]
    assert la.norm(x, 1) == 1.0
    assert la.norm(np.zeros((0, 3))) == 0.0
    with pytest.raises(ValueError, match="Invalid norm order"):
        la.norm(np.ones((2, 2)), 3)
    with pytest.raises(ValueError, match="Invalid norm order"):
        la.norm(np.ones(3), "fro")
    with pytest.raises(ValueError, match="Duplicate axes"):
        la.norm(np.ones((2, 2)), axis=(0, 0))


@pytest.mark.parametrize("p", [None, 1, -1, 2, -2, np.inf, -np.inf, "fro"])
@pytest.mark.parametrize("name", ["hilbert 8", "kahan 30", "square 100"])
def test_cond_matches_numpy(p, name):
    a = GENERAL[name]
    np.testing.assert_allclose(la.cond(a, p), np.linalg.cond(a, p), rtol=1e-6)


def test_cond_of_singular_and_rectangular():
    assert la.cond(np.zeros((3, 3))) == np.inf
    assert la.cond(np.ones((3, 3)), 1) == np.inf
    np.testing.assert_allclose(la.cond(GENERAL["tall 120x35"]),
                               np.linalg.cond(GENERAL["tall 120x35"]), rtol=1e-12)


# ---- the same bits on every code path ------------------------------------------------

def test_every_code_path_gives_the_module_bits(tmp_path):
    """The decompositions built once per instruction-set path of their loops and of the
    product kernels (as tests/test_blocked.py builds the kernels) write the bits the
    installed module computes: Cholesky across panels, eigh and both SVD layouts (before
    the package's sign rule, which only negates)."""
    import platform
    import shlex
    import shutil
    import subprocess

    from test_blocked import CXXFLAGS, KERNEL_PATHS, PLAIN_ENV, ROOT, check_inputs, compile_all

    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the instruction-set paths are those of x86-64")
    cxx = shlex.split(__import__("os").environ.get("CXX", "c++"))
    if shutil.which(cxx[0]) is None:
        pytest.skip(f"no C++ compiler {cxx[0]!r} to build the check programs")
    from tavilon import _native

    # Built per path: the files whose loops have a copy per instruction set, and main, which
    # tests the processor first; the rest once.
    linalg = ROOT / "src" / "linalg"
    per_path = [ROOT / "src" / "shared" / "kernels.cpp", linalg / "plane.cpp", linalg / "eigh.cpp",
                linalg / "svd.cpp", ROOT / "tests" / "decomposition_check.cpp"]
    shared = [linalg / "qr.cpp", linalg / "cholesky.cpp"]
    compile_all([[*cxx, *CXXFLAGS, "-c", str(src), "-o", str(tmp_path / f"{src.stem}.o")]
                 for src in shared]
                + [[*cxx, *CXXFLAGS, *flags, "-c", str(src), "-o",
                    str(tmp_path / f"{src.stem}-{name}.o")]
                   for name, flags in KERNEL_PATHS.items() for src in per_path])
    compile_all([[*cxx, *(str(tmp_path / f"{src.stem}.o") for src in shared),
                  *(str(tmp_path / f"{src.stem}-{name}.o") for src in per_path),
                  "-o", str(tmp_path / name)] for name in KERNEL_PATHS])
    x = check_inputs(1, 150 * 150).reshape(150, 150)
    spd = np.empty((150, 150))
    for i in range(150):  # the check program's order: ascending k from 0.0, then / n + 2 I
        prods = x[i] * x
        s = np.zeros(150)
        for k in range(150):
            s = s + prods[:, k]
        spd[i] = s / 150 + (np.arange(150) == i) * 2.0
    c = np.ascontiguousarray(spd)
    assert _native.cholesky(c) == 150
    expected = [c.ravel()]
    w, z, _ = _native.eigh(np.ascontiguousarray(check_inputs(2, 100 * 100).reshape(100, 100)),
                           True, 0, 100)
    expected += [w, z.ravel()]
    for seed, (m, n) in ((3, (90, 70)), (4, (70, 90))):
        s, u, vt, _ = _native.svd(np.ascontiguousarray(check_inputs(seed, m * n).reshape(m, n)),
                                  True, True)
        expected += [s, u.ravel(), vt.ravel()]
    expected = np.concatenate(expected)
    ran = 0
    for name in KERNEL_PATHS:
        proc = subprocess.run([str(tmp_path / name), str(tmp_path / f"{name}.bin")],
                              capture_output=True, text=True, timeout=300, env=PLAIN_ENV)
        if proc.returncode == 3:
            continue
        assert proc.returncode == 0, proc.stderr
        got = np.fromfile(tmp_path / f"{name}.bin", dtype=np.float64)
        # Cholesky's strict upper triangle holds intermediate values: compare its lower one.
        keep = np.ones(expected.size, bool)
        keep[:150 * 150] = np.tril(np.ones((150, 150), bool)).ravel()
        assert got.size == expected.size
        assert np.array_equal(bits(got[keep]), bits(expected[keep])), name
        ran += 1
    assert ran >= 3


# ---- LU of a rectangular matrix --------------------------------------------------------

RECTANGULAR = dict(GENERAL, **{"hilbert 12x7": sl.hilbert(12)[:, :7],
                               "hilbert 7x12": sl.hilbert(12)[:7]})


@pytest.mark.parametrize("name", ["0x0", "0x3", "4x0", "1x5", "zero 5x3", "tall 120x35",
                                  "wide 35x120", "hilbert 12x7", "hilbert 7x12"])
def test_lu_of_rectangular_matrices_matches_scipy(name):
    a = RECTANGULAR[name]
    p, lo, up = la.lu(a)
    ps, ls, us = sl.lu(a)
    assert (p.shape, lo.shape, up.shape) == (ps.shape, ls.shape, us.shape)
    assert np.array_equal(p, ps)  # the same pivots
    if a.size == 0:
        return
    # The factors' forward error grows with the condition of the leading blocks (Hilbert).
    np.testing.assert_allclose(lo, ls, rtol=0, atol=1e-8)
    np.testing.assert_allclose(up, us, rtol=0, atol=1e-8 * np.abs(a).max())
    np.testing.assert_allclose(p @ lo @ up, a, rtol=0, atol=1e-14 * max(a.shape) * np.abs(a).max())
    assert np.array_equal(np.diagonal(lo), np.ones(min(a.shape)))
