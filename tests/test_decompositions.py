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
