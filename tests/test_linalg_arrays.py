"""tavilon.linalg on NumPy arrays: accuracy against NumPy/SciPy on classic matrices, exact
facts where known, the relative singularity rule, SciPy's layouts, and the bits shared
with the core's LU."""
import math
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import numpy as np
import pytest
import scipy.linalg as sl
from numpy.linalg import LinAlgError

import _Tavilon as tv
import tavilon
from tavilon import linalg as la

EPS = np.finfo(float).eps


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


# ---- test matrices -----------------------------------------------------------------

def hilbert(n):
    return sl.hilbert(n)


def pascal(n):
    return sl.pascal(n).astype(float)


def kahan(n, theta=1.2, pert=25.0):
    s, c = math.sin(theta), math.cos(theta)
    k = np.triu(-c * np.ones((n, n)), 1) + np.eye(n)
    k = np.diag(s ** np.arange(n)) @ k
    return k + pert * EPS * np.diag(np.arange(n, 0, -1.0))


def vandermonde(m, degree):
    return np.vander(np.linspace(0.0, 1.0, m), degree + 1, increasing=True)


def magic(n):
    if n % 2 == 1:
        i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        return (n * ((i + j + 1 + n // 2) % n) + ((i + 2 * j + n - 3 + 2) % n) + 1).astype(float)
    if n % 4 == 0:
        a = np.arange(1, n * n + 1, dtype=float).reshape(n, n)
        i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        flip = (i % 4 == j % 4) | ((i % 4) + (j % 4) == 3)
        return np.where(flip, n * n + 1 - a, a)
    raise ValueError(n)


def with_condition(n, kappa, seed, m=None):
    rng = np.random.default_rng(seed)
    m = n if m is None else m
    u, _ = np.linalg.qr(rng.standard_normal((m, n)))
    v, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (u * np.geomspace(1.0, 1.0 / kappa, n)) @ v.T


def rank_deficient(m, n, r, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, r)) @ rng.standard_normal((r, n))


def wilkinson_growth(n):
    w = np.tril(-np.ones((n, n)), -1) + np.eye(n)
    w[:, -1] = 1.0
    return w


def test_magic_squares_are_magic():
    for n in (3, 4, 5, 8):
        a = magic(n)
        s = n * (n * n + 1) / 2
        assert sorted(a.ravel()) == list(range(1, n * n + 1))
        assert (a.sum(0) == s).all() and (a.sum(1) == s).all()


# ---- least squares -----------------------------------------------------------------

# (name, A): none borderline, so the rank is a property of A, not of rounding.
LSTSQ_CASES = [
    ("hilbert6", hilbert(6)),
    ("hilbert10", hilbert(10)),
    ("pascal8", pascal(8)),
    ("kahan30", kahan(30)),
    ("vander40x6", vandermonde(40, 5)),
    ("vander60x10", vandermonde(60, 9)),
    ("vander80x14", vandermonde(80, 13)),
    ("vander100x16", vandermonde(100, 15)),
    ("magic4", magic(4)),
    ("magic8", magic(8)),
    ("magic5", magic(5)),
    ("random_k1e2", with_condition(20, 1e2, 1, m=60)),
    ("random_k1e6", with_condition(20, 1e6, 2, m=60)),
    ("random_k1e10", with_condition(20, 1e10, 3, m=60)),
    ("random_k1e13", with_condition(20, 1e13, 4, m=60)),
    ("random_k1e14_square", with_condition(12, 1e14, 4)),
    ("rank5_of_30x12", rank_deficient(30, 12, 5, 5)),
    ("rank3_of_8x20", rank_deficient(8, 20, 3, 6)),
    ("rank30_of_100x80", rank_deficient(100, 80, 30, 8)),
    ("rank30_of_80x80", rank_deficient(80, 80, 30, 9)),
    ("diag1e-300", np.diag(np.full(5, 1e-300))),
    ("wilkinson30", wilkinson_growth(30)),
]


@pytest.mark.parametrize("name, a", LSTSQ_CASES, ids=[c[0] for c in LSTSQ_CASES])
def test_lstsq_rank_and_error_match_numpy(name, a):
    m, n = a.shape
    rng = np.random.default_rng(7)
    x_true = rng.standard_normal(n)
    b = a @ x_true
    x, res, rank, sv = la.lstsq(a, b)
    x_np, _, rank_np, _ = np.linalg.lstsq(a, b, rcond=None)
    assert sv is None and x.shape == (n,)
    assert rank == np.linalg.matrix_rank(a) == rank_np
    if rank == n:
        # Forward error of order cond * eps (never cond^2 * eps, which would be > 1 for
        # most of these): within a small factor of NumPy's or of cond * eps.
        err = np.linalg.norm(x - x_true) / np.linalg.norm(x_true)
        err_np = np.linalg.norm(x_np - x_true) / np.linalg.norm(x_true)
        assert err <= 10 * max(err_np, np.linalg.cond(a) * EPS), (err, err_np)
    else:
        # Same minimum-norm solution of the consistent system as NumPy's SVD solver.
        assert np.linalg.norm(x - x_np) <= 1e-8 * np.linalg.norm(x_np)
    assert np.linalg.norm(a @ x - b) <= 1e-9 * np.linalg.norm(b) + 1e-300


def test_lstsq_error_grows_as_kappa_not_kappa_squared():
    # A degree-13 polynomial fit (cond ~ 1e9): the normal equations of the core lose
    # everything, QR keeps about seven digits.
    a = vandermonde(80, 13)
    x_true = np.ones(14)
    x, *_ = la.lstsq(a, a @ x_true)
    assert np.max(np.abs(x - x_true)) < 1e-5


@pytest.mark.parametrize("shape, nrhs", [((7, 3), None), ((7, 3), 4), ((3, 7), 2), ((5, 5), 1)])
def test_lstsq_layout_matches_scipy(shape, nrhs):
    rng = np.random.default_rng(11)
    a = rng.standard_normal(shape)
    b = rng.standard_normal(shape[0] if nrhs is None else (shape[0], nrhs))
    x, res, rank, sv = la.lstsq(a, b)
    xs, ress, ranks, _ = sl.lstsq(a, b)
    np.testing.assert_allclose(x, xs, rtol=1e-12, atol=1e-12)
    assert rank == ranks and sv is None
    assert np.shape(res) == np.shape(ress)
    np.testing.assert_allclose(res, ress, rtol=1e-10)


def test_lstsq_columns_do_not_depend_on_their_neighbours():
    # b is factored along with a, column by column in the same order, so solving several
    # right-hand sides at once gives each the bits it gets alone; and any input order
    # gives the same bits.
    rng = np.random.default_rng(8)
    a = rng.standard_normal((150, 40))
    b = rng.standard_normal((150, 3))
    x = la.lstsq(a, b)[0]
    for j in range(3):
        assert (bits(la.lstsq(a, b[:, j])[0]) == bits(x[:, j])).all()
    assert (bits(la.lstsq(np.asfortranarray(a), b)[0]) == bits(x)).all()


def test_lstsq_rcond_decides_rank():
    a = np.diag([1.0, 1e-4, 1e-9])
    b = np.ones(3)
    assert la.lstsq(a, b)[2] == 3
    x, _, rank, _ = la.lstsq(a, b, rcond=1e-6)
    assert rank == 2
    np.testing.assert_allclose(x, [1.0, 1e4, 0.0])


@pytest.mark.parametrize("rcond", [math.nan, -1.0, -1e-300])
def test_lstsq_refuses_an_rcond_that_means_nothing(rcond):
    with pytest.raises(ValueError, match=f"rcond must be a non-negative number or None; got {rcond!r}"):
        la.lstsq(np.ones((2, 2)), np.ones(2), rcond=rcond)


@pytest.mark.parametrize("a, b", [
    ([[np.nan, 1.0], [0.0, 1.0]], [1.0, 1.0]),
    ([[1.0, 1.0], [0.0, 1.0], [2.0, 1.0]], [np.nan, 1.0, 1.0]),
    ([[np.inf, 1.0], [0.0, 1.0], [1.0, 1.0]], [1.0, 1.0, 1.0]),
    ([[1.0, 2.0, 3.0], [4.0, np.nan, 6.0]], [1.0, 1.0]),
])
def test_lstsq_lets_infs_and_nans_flow_with_the_check_off(a, b):
    x, _, rank, _ = la.lstsq(a, b, check_finite=False)
    assert np.isnan(x).all() and rank == min(np.shape(a))


@pytest.mark.parametrize("a, b, x", [
    (np.zeros((3, 2)), np.ones(3), np.zeros(2)),
    (np.zeros((0, 2)), np.zeros(0), np.zeros(2)),
    (np.zeros((3, 0)), np.ones(3), np.zeros(0)),
    ([[1.0], [1.0], [1.0]], [1.0, 2.0, 3.0], [2.0]),
])
def test_lstsq_degenerate_shapes(a, b, x):
    got, _, rank, _ = la.lstsq(a, b)
    assert rank == 0 or np.size(x) == 1
    np.testing.assert_allclose(got, x)


# ---- QR ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(1, 1), (5, 3), (3, 5), (40, 40), (300, 70), (70, 300), (0, 3)])
@pytest.mark.parametrize("pivoting", [False, True])
def test_qr_reconstructs_and_matches_scipy_layout(shape, pivoting):
    a = np.random.default_rng(3).standard_normal(shape)
    m, n = shape
    for mode in ("full", "economic", "r"):
        got = la.qr(a, mode=mode, pivoting=pivoting)
        ref = sl.qr(a, mode=mode, pivoting=pivoting)
        assert type(got) is type(ref) and len(got) == len(ref)
        assert [np.shape(g) for g in got] == [np.shape(r) for r in ref]
    q, r, *p = la.qr(a, mode="economic", pivoting=pivoting)
    cols = p[0] if pivoting else np.arange(n)
    np.testing.assert_allclose(q @ r, a[:, cols], atol=1e-12 * max(1, m))
    np.testing.assert_allclose(q.T @ q, np.eye(min(m, n)), atol=1e-13 * max(1, m))
    assert (np.tril(r, -1) == 0).all()
    if pivoting:
        assert sorted(cols) == list(range(n))
        d = np.abs(np.diag(r))
        assert (d[1:] <= d[:-1] * (1 + 1e-12)).all()
    else:
        # R is unique up to the signs of its rows.
        rs = sl.qr(a, mode="economic")[1]
        np.testing.assert_allclose(np.abs(r), np.abs(rs), atol=1e-12 * max(1, m))


@pytest.mark.parametrize("m", [80, 300])
def test_pivoted_qr_reveals_rank_across_blocks(m):
    # Rank 45 of 70 columns: the column norms collapse inside the second block of pivots,
    # where the downdated norms must be recomputed.
    a = rank_deficient(m, 70, 45, 10)
    q, r, p = la.qr(a, mode="economic", pivoting=True)
    np.testing.assert_allclose(q @ r, a[:, p], atol=1e-12 * np.abs(a).max())
    d = np.abs(np.diag(r))
    assert (d[1:] <= d[:-1] * (1 + 1e-12)).all()
    assert d[44] > 1e-3 * d[0] and d[45] < 1e-13 * d[0]
    assert np.abs(r[45:, 45:]).max() < 1e-13 * d[0]


def test_qr_full_q_is_orthogonal_completion():
    a = np.random.default_rng(4).standard_normal((50, 7))
    q, r = la.qr(a)
    np.testing.assert_allclose(q.T @ q, np.eye(50), atol=1e-14 * 50)
    np.testing.assert_allclose(q @ r, a, atol=1e-13)


def test_qr_is_reproducible_and_accepts_any_order():
    a = np.random.default_rng(5).standard_normal((130, 90))
    for view, copy in [(np.asfortranarray(a), a), (a[::-2, ::-1], a[::-2, ::-1].copy())]:
        q1, r1, p1 = la.qr(copy, pivoting=True)
        q2, r2, p2 = la.qr(view, pivoting=True)
        assert (bits(q1) == bits(q2)).all() and (bits(r1) == bits(r2)).all() and (p1 == p2).all()
        x1, x2 = la.lstsq(copy, copy[:, :2])[0], la.lstsq(view, view[:, :2])[0]
        assert (bits(x1) == bits(x2)).all()


TINY = [
    np.array([[1e-310, 1.0], [1e-310, 2.0]]),
    np.array([[1e211, 1e-98], [0.0, 0.0], [1.0, 0.0]]),  # an update leaves -1e-309 to reflect
    np.array([[3e-310, 1e-310], [1e-310, 2e-310]]),
    np.random.default_rng(12).standard_normal((4, 3)) * 1e-309,
    np.random.default_rng(13).standard_normal((6, 5)) * 1e-315,
]


@pytest.mark.parametrize("a", TINY)
@pytest.mark.parametrize("pivoting", [False, True])
def test_qr_of_subnormal_values_is_finite_and_orthogonal(a, pivoting):
    q, r, *p = la.qr(a, pivoting=pivoting)
    cols = p[0] if pivoting else np.arange(a.shape[1])
    assert np.isfinite(q).all() and np.isfinite(r).all()
    np.testing.assert_allclose(q.T @ q, np.eye(len(a)), atol=1e-15 * len(a))
    # The values carry only the digits the subnormal range leaves them: a few thousand
    # units of its spacing, 2^-1074.
    np.testing.assert_allclose(q @ r, a[:, cols], rtol=0, atol=1e-12 * np.abs(a).max() + 1e-320)


@pytest.mark.parametrize("a", TINY[2:])
def test_lstsq_of_subnormal_values_matches_numpy(a):
    b = a @ np.array([0.2, 0.4, 1.0, -1.0, 3.0][:a.shape[1]])
    x, _, rank, _ = la.lstsq(a, b)
    x_np, _, rank_np, _ = np.linalg.lstsq(a, b, rcond=None)
    assert rank == rank_np == a.shape[1]
    np.testing.assert_allclose(x, x_np, rtol=1e-6)


# ---- solve, inv, det and the singularity rule ---------------------------------------

SINGULAR = {
    "magic4": magic(4),
    "magic8": magic(8),
    "repeated_row": np.array([[1.0, 2, 3], [4, 5, 6], [1, 2, 3]]),
    "zero": np.zeros((3, 3)),
    "one_zero": np.zeros((1, 1)),
    "hilbert20": hilbert(20),
}


@pytest.mark.parametrize("name", SINGULAR)
@pytest.mark.parametrize("fn", [
    lambda a: la.solve(a, np.ones(len(a))), la.inv, la.lu_factor,
], ids=["solve", "inv", "lu_factor"])
def test_numerically_singular_matrices_raise(name, fn):
    with pytest.raises(LinAlgError, match="Singular matrix"):
        fn(SINGULAR[name])


HADAMARD2 = np.array([[1.0, 1.0], [1.0, -1.0]])  # condition number 1


@pytest.mark.parametrize("a", [
    1e308 * HADAMARD2,
    1e-310 * HADAMARD2,
    *[s * np.random.default_rng(14).standard_normal((20, 20)) for s in (1e300, 1e-305, 1e-312)],
], ids=["1e308", "1e-310", "20x20 1e300", "20x20 1e-305", "20x20 1e-312"])
def test_well_conditioned_matrices_solve_at_the_ends_of_the_range(a):
    # The condition test is relative to the scale: neither ||A|| nor ||A^-1|| may overflow
    # inside the estimate.
    top = np.abs(a).max()
    rcond = la._factor(a, refuse=True, workers=1)[3]
    assert rcond == pytest.approx(1 / np.linalg.cond(a / top, 1), rel=0.9)
    x = np.full(len(a), 0.25)
    np.testing.assert_allclose(la.solve(a, a @ x), x, rtol=1e-6)
    if np.abs(np.linalg.inv(a / top)).max() / np.finfo(float).max < top:
        np.testing.assert_allclose((la.inv(a) * top) @ (a / top), np.eye(len(a)), atol=1e-6)
    else:
        with pytest.raises(LinAlgError, match="Matrix inverse overflows: the matrix is well conditioned"):
            la.inv(a)


def test_lu_factor_refuses_a_matrix_whose_u_overflows():
    # U[1, 1] = -2e308: solve and inv take the matrix at a smaller scale, but the factors
    # that lu_factor would return cannot hold it.
    a = 1e308 * HADAMARD2
    np.testing.assert_allclose(la.solve(a, [5e307, 0.0]), [0.25, 0.25])
    with pytest.raises(LinAlgError, match="Matrix too large to factor: U overflows"):
        la.lu_factor(a)


def test_a_badly_scaled_matrix_at_the_end_of_the_range_is_still_singular():
    with pytest.raises(LinAlgError, match="reciprocal condition number 0 is below"):
        la.solve(np.diag([1e300, 1e-300]), np.ones(2))


@pytest.mark.parametrize("name", SINGULAR)
def test_det_and_lu_never_raise(name):
    a = SINGULAR[name]
    P, L, U = la.lu(a)
    np.testing.assert_allclose(P @ L @ U, a, atol=1e-12 * max(1.0, np.abs(a).max()))
    assert np.isfinite(la.det(a))
    sign, logdet = la.slogdet(a)
    assert (sign == 0.0) == (la.det(a) == 0.0)


@pytest.mark.parametrize("a, det", [
    (np.zeros((3, 3)), 0.0),
    (np.array([[1.0, 2, 3], [4, 5, 6], [1, 2, 3]]), 0.0),
    (np.array([[0.0, 1], [1, 0]]), -1.0),
    (np.zeros((0, 0)), 1.0),
    (np.diag(np.full(4, 1e-300)) * 0 + np.diag([2.0, 3.0, 0.5, -1.0]), -3.0),
])
def test_det_exact_values(a, det):
    assert la.det(a) == det
    sign, logdet = la.slogdet(a)
    assert sign * np.exp(logdet) == pytest.approx(det)


@pytest.mark.parametrize("case", [
    np.diag(np.full(6, 1e-300)),
    np.diag(np.full(6, 1e300)),
    *[with_condition(40, k, s) for s, k in enumerate([1e2, 1e6, 1e10, 1e12])],
    with_condition(250, 1e12, 7),
    wilkinson_growth(40),
    pascal(10),
])
def test_well_enough_conditioned_matrices_solve_with_small_backward_error(case):
    rng = np.random.default_rng(9)
    b = rng.standard_normal((len(case), 2))
    x = la.solve(case, b)
    x_np = np.linalg.solve(case, b)

    def backward(x):  # infinity norms, which neither overflow nor underflow here
        r = np.abs(case @ x - b).max()
        return r / (np.abs(case).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())

    assert backward(x) <= 10 * backward(x_np) + 10 * EPS


def test_wilkinson_growth_is_exact():
    # Partial pivoting doubles the last column at each step: U[-1, -1] = 2^(n-1), exactly.
    n = 50
    w = wilkinson_growth(n)
    P, L, U = la.lu(w)
    assert U[-1, -1] == 2.0 ** (n - 1)
    assert la.det(w) == 2.0 ** (n - 1)
    assert (P == np.eye(n)).all()


@pytest.mark.parametrize("n", [2, 4, 6])
def test_hilbert_inverse_and_determinant_against_exact_fractions(n):
    h = [[Fraction(1, i + j + 1) for j in range(n)] for i in range(n)]
    # The exact inverse of the Hilbert matrix has integer entries.
    exact_inv = np.array([[
        (-1) ** (i + j) * (i + j + 1) * math.comb(n + i, n - j - 1) * math.comb(n + j, n - i - 1)
        * math.comb(i + j, i) ** 2 for j in range(n)] for i in range(n)], dtype=float)
    exact_det = Fraction(1)
    m = [row[:] for row in h]
    for k in range(n):  # exact elimination (no pivoting needed: H is positive definite)
        exact_det *= m[k][k]
        for i in range(k + 1, n):
            f = m[i][k] / m[k][k]
            m[i] = [m[i][j] - f * m[k][j] for j in range(n)]
    a = hilbert(n)
    kappa = np.linalg.cond(a)
    np.testing.assert_allclose(la.inv(a), exact_inv, rtol=10 * kappa * EPS)
    assert la.det(a) == pytest.approx(float(exact_det), rel=10 * kappa * EPS)


def test_solve_shapes_and_messages():
    a = np.array([[2.0, 1], [1, 3]])
    np.testing.assert_allclose(la.solve(a, [3.0, 5.0]), [0.8, 1.4])
    assert la.solve(a, np.ones((2, 3))).shape == (2, 3)
    assert la.solve(np.zeros((0, 0)), np.zeros(0)).shape == (0,)
    with pytest.raises(LinAlgError, match="square"):
        la.solve(np.ones((2, 3)), np.ones(2))
    with pytest.raises(LinAlgError, match="two-dimensional"):
        la.solve(np.ones(3), np.ones(3))
    with pytest.raises(ValueError, match="incompatible dimensions"):
        la.solve(a, np.ones(3))
    with pytest.raises(ValueError, match="infs or NaNs"):
        la.solve([[1.0, np.nan], [0, 1]], [1.0, 1.0])
    for call in (lambda: la.lstsq([[1.0], [2.0]], [np.inf, 1.0]),
                 lambda: la.lstsq(np.array([[1.0, 2.0], [np.nan, 3.0]]).T, [1.0, 1.0]),
                 lambda: la.qr([[1.0, -np.inf]], pivoting=True)):
        with pytest.raises(ValueError, match="infs or NaNs"):
            call()
    # With the check off, NaN flows through instead.
    assert np.isnan(la.det([[np.nan, 1.0], [1.0, 1.0]], check_finite=False))


@pytest.mark.parametrize("call", [
    lambda: la.det(np.eye(2) * 1j),
    lambda: la.solve(np.eye(2), [1.0, 2j]),
    lambda: la.lstsq([[1.0 + 0j], [2.0]], [1.0, 1.0]),
    lambda: la.matmul(np.eye(2), np.eye(2, dtype=complex)),
], ids=["det", "solve b", "lstsq a", "matmul b"])
def test_complex_input_is_refused_not_cast_to_its_real_part(call):
    with pytest.raises(TypeError, match="must be an array of real numbers; it holds complex values"):
        call()


@pytest.mark.parametrize("piv", [[0.9, 1.5], np.array([0.0, 1.0]), [True, True]])
def test_lu_solve_refuses_pivots_that_are_not_integers(piv):
    with pytest.raises(TypeError, match="piv must hold integers"):
        la.lu_solve((np.eye(2), piv), [1.0, 2.0])


def test_lu_factor_once_solve_many_matches_solve_bits():
    rng = np.random.default_rng(12)
    a = rng.standard_normal((250, 250))
    lu_piv = la.lu_factor(a)
    for _ in range(3):
        b = rng.standard_normal(250)
        assert (bits(la.lu_solve(lu_piv, b)) == bits(la.solve(a, b))).all()
    ref_lu, ref_piv = sl.lu_factor(a)
    assert (lu_piv[1] == ref_piv).all()
    np.testing.assert_allclose(lu_piv[0], ref_lu, rtol=1e-10, atol=1e-10)
    with pytest.raises(ValueError, match="piv"):
        la.lu_solve((lu_piv[0], lu_piv[1][:-1]), b)


@pytest.mark.parametrize("n", [5, 191, 193, 300])
def test_same_bits_as_the_core(n):
    # The package reuses the core's elimination and substitutions, so where the core
    # accepts a matrix the results agree bit for bit.
    rng = np.random.default_rng(n)
    a = rng.standard_normal((n, n))
    b = rng.standard_normal(n)
    core = tv.linalg.lu(tv.Matrix(a))
    P, L, U = la.lu(a)
    assert (bits(L) == bits(core.L.numpy())).all() and (bits(U) == bits(core.U.numpy())).all()
    assert (P.argmax(axis=0) == np.array(core.perm)).all()
    assert (bits(la.solve(a, b)) == bits(tv.linalg.solve(tv.Matrix(a), tv.Vector(b)).numpy())).all()
    assert (bits(la.inv(a)) == bits(tv.linalg.inv(tv.Matrix(a)).numpy())).all()
    assert la.det(a) == tv.linalg.det(tv.Matrix(a))


@pytest.mark.parametrize("a, b", [
    ((70, 300), (300, 40)), ((5,), (5, 3)), ((4, 5), (5,)), ((6,), (6,)), ((0, 3), (3, 2)),
])
def test_matmul_is_the_cores_exact_product(a, b):
    rng = np.random.default_rng(2)
    x, y = rng.standard_normal(a), rng.standard_normal(b)
    got = tavilon.matmul(x, y)
    assert got.shape == np.matmul(x, y).shape
    np.testing.assert_allclose(got, x @ y, rtol=1e-12, atol=1e-12)
    if len(a) == 2 and len(b) == 2 and x.size and y.size:
        core = tv.Matrix(x).matmul(tv.Matrix(y)).numpy()
        assert (bits(got) == bits(core)).all()
    with pytest.raises(ValueError, match="mismatch"):
        tavilon.matmul(x, np.ones(b[0] + 1))


def test_work_runs_with_the_lock_released():
    # With a long switch interval the other thread can run only while the lock is free,
    # so its ticks during the call show that the factorisation released it.
    a = np.random.default_rng(0).standard_normal((600, 600))
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    t = threading.Thread(target=count)
    try:
        t.start()
        before = len(ticks)
        la.lu_factor(a)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
        sys.setswitchinterval(old)
    assert during > 0


# ---- workers: the same bits on any number of threads --------------------------------

# Sizes past the LU panel (96), where its blocking starts (192), the product's cache blocks
# (96 rows, 256 deep, 512 wide) and the QR panel (32); products split by rows and by columns.
WORKER_CALLS = {
    "matmul wide": lambda r, w: la.matmul(r.standard_normal((130, 300)),
                                          r.standard_normal((300, 530)), workers=w),
    "matmul tall": lambda r, w: la.matmul(r.standard_normal((530, 270)),
                                          r.standard_normal((270, 140)), workers=w),
    "solve": lambda r, w: la.solve(r.standard_normal((300, 300)), r.standard_normal((300, 150)),
                                   workers=w),
    # One column is solved beside the condition estimate, on one thread.
    "solve vector": lambda r, w: la.solve(r.standard_normal((300, 300)), r.standard_normal(300),
                                          workers=w),
    "rcond": lambda r, w: la._factor(r.standard_normal((300, 300)), True, la._workers(w))[3],
    "inv": lambda r, w: la.inv(r.standard_normal((290, 290)), workers=w),
    "lu_factor": lambda r, w: la.lu_factor(r.standard_normal((300, 300)), workers=w),
    # Whole panels only: the last panel is as wide as the others.
    "lu_factor 288": lambda r, w: la.lu_factor(r.standard_normal((288, 288)), workers=w),
    "lu_solve": lambda r, w: la.lu_solve(la.lu_factor(r.standard_normal((200, 200)), workers=1),
                                         r.standard_normal((200, 260)), workers=w),
    "lu": lambda r, w: la.lu(r.standard_normal((300, 300)), workers=w),
    "det": lambda r, w: la.det(r.standard_normal((300, 300)), workers=w),
    "slogdet": lambda r, w: la.slogdet(r.standard_normal((300, 300)), workers=w),
    "qr": lambda r, w: la.qr(r.standard_normal((330, 200)), workers=w),
    "qr pivoting": lambda r, w: la.qr(r.standard_normal((200, 260)), pivoting=True, workers=w),
    "lstsq": lambda r, w: la.lstsq(r.standard_normal((400, 150)), r.standard_normal((400, 3)),
                                   workers=w)[:3],
    # Past the Cholesky panel (128) and a few tridiagonalisation panels (32).
    "cholesky": lambda r, w: la.cholesky(spd_of(r.standard_normal((300, 300))), workers=w),
    "cho_solve": lambda r, w: la.cho_solve(
        la.cho_factor(spd_of(r.standard_normal((260, 260))), lower=True, workers=w),
        r.standard_normal((260, 140)), workers=w),
    "solve_triangular": lambda r, w: la.solve_triangular(
        np.triu(r.standard_normal((300, 300))) + 20 * np.eye(300),
        r.standard_normal((300, 150)), trans="T", workers=w),
    "solve pos": lambda r, w: la.solve(spd_of(r.standard_normal((260, 260))),
                                       r.standard_normal((260, 140)), assume_a="pos",
                                       workers=w),
    "eigh": lambda r, w: la.eigh(r.standard_normal((230, 230)), workers=w),
    "eigh generalised": lambda r, w: la.eigh(r.standard_normal((200, 200)),
                                             spd_of(r.standard_normal((200, 200))), workers=w),
    "svd": lambda r, w: la.svd(r.standard_normal((240, 170)), workers=w),
    "svdvals wide": lambda r, w: la.svdvals(r.standard_normal((150, 260)), workers=w),
    "pinv": lambda r, w: la.pinv(r.standard_normal((200, 230)), workers=w),
    "expm": lambda r, w: la.expm(r.standard_normal((260, 260)) / 10, workers=w),
}


def spd_of(x):
    return x @ x.T + x.shape[0] * np.eye(x.shape[0])


def flat_bits(result):
    if isinstance(result, tuple):
        return [b for part in result for b in flat_bits(part)]
    return [bits(np.atleast_1d(np.asarray(result, dtype=float)))]


@pytest.mark.parametrize("call", list(WORKER_CALLS))
def test_every_worker_count_gives_the_bits_of_one(call):
    def run(workers):
        return flat_bits(WORKER_CALLS[call](np.random.default_rng(21), workers))

    want = run(1)
    for workers in [2, 3, 4, 5, 6, 7, 8, None, -1]:
        got = run(workers)
        assert all((g == w).all() for g, w in zip(got, want)), f"workers={workers}"


def test_matmul_on_many_workers_keeps_the_core_bits():
    r = np.random.default_rng(5)
    a, b = r.standard_normal((300, 257)), r.standard_normal((257, 610))
    want = tv.Matrix(a).matmul(tv.Matrix(b)).numpy()
    assert (bits(la.matmul(a, b, workers=4)) == bits(want)).all()


# An exactly zero column in the first panel, in the one factored ahead of the first update,
# in a later one and in the narrow last one: the first zero pivot is found whichever thread
# factors its panel, and the row exchanges left for later do not move it.
@pytest.mark.parametrize("column", [40, 150, 250, 295])
@pytest.mark.parametrize("workers", [1, 2, 5])
def test_the_first_zero_pivot_on_any_worker_count(column, workers):
    a = np.random.default_rng(8).standard_normal((300, 300))
    a[:, column] = 0.0
    a[:, column + 2] = 0.0
    with pytest.raises(LinAlgError, match=rf"^Singular matrix: U\[{column}, {column}\] is"):
        la.solve(a, np.ones(300), workers=workers)
    assert la.slogdet(a, workers=workers) == (0.0, -np.inf)


# The input is copied (and checked) in C++ by column tiles over the workers while the first
# panel is factored: an inf or NaN in the first panel's columns, in another thread's tile or
# in the last column is refused alike, from any layout of the array.
@pytest.mark.parametrize("column", [0, 95, 96, 170, 299])
@pytest.mark.parametrize("workers", [1, 2, 3])
def test_a_non_finite_entry_is_refused_whichever_thread_copies_it(column, workers):
    a = np.random.default_rng(10).standard_normal((300, 300))
    a[(7 * column) % 300, column] = np.nan if column % 2 else -np.inf
    for view in (a, np.asfortranarray(a), a[::-1, ::-1]):
        for call in (lambda: la.lu_factor(view, workers=workers),
                     lambda: la.solve(view, np.ones(300), workers=workers),
                     lambda: la.det(view, workers=workers)):
            with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
                call()
    assert not np.isfinite(la.det(a, check_finite=False, workers=workers))


def test_lu_copies_any_layout_to_the_same_bits():
    a = np.random.default_rng(11).standard_normal((260, 260))
    small = np.random.default_rng(12).standard_normal((3, 3))
    for view in (np.asfortranarray(a), a[::-1, ::2][:130, :], a[::-2, ::-2], small.T):
        want = la.lu_factor(np.ascontiguousarray(view), workers=1)
        for w in (1, 3):
            got = la.lu_factor(view, workers=w)
            assert (bits(got[0]) == bits(want[0])).all() and (got[1] == want[1]).all()


def test_solve_looks_at_a_before_b():
    a = np.array([[1.0, np.nan], [0.0, 1.0]])
    for b in (np.ones(3), np.ones((2, 2, 2)), [1.0, 2j]):
        with pytest.raises(ValueError, match="infs or NaNs"):
            la.solve(a, b)
    with pytest.raises(ValueError, match="incompatible dimensions"):
        la.solve(a, np.ones(3), check_finite=False)


def test_calls_from_many_threads_share_the_pool_and_keep_their_bits():
    r = np.random.default_rng(9)
    a, b = r.standard_normal((300, 300)), r.standard_normal((300, 200))
    calls = [lambda w: la.lu_factor(a, workers=w)[0], lambda w: la.matmul(a, b, workers=w),
             lambda w: la.solve(a, b, workers=w)]
    want = [bits(call(1)) for call in calls]
    with ThreadPoolExecutor(4) as ex:
        got = list(ex.map(lambda i: bits(calls[i % 3](2 + i % 4)), range(24)))
    for i, g in enumerate(got):
        assert (g == want[i % 3]).all(), i


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_shares_its_work_over_threads_of_its_own():
    code = """
import os, sys
import numpy as np
from tavilon import linalg as la
a = np.random.default_rng(3).standard_normal((300, 300))
want = la.lu_factor(a, workers=1)[0]
la.lu_factor(a, workers=4)
pid = os.fork()
if pid == 0:
    os._exit(0 if (la.lu_factor(a, workers=4)[0] == want).all() else 1)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]


@pytest.mark.parametrize("workers, error, match", [
    (0, ValueError, r"^workers must be a positive int or -1, got 0$"),
    (-2, ValueError, r"^workers must be a positive int or -1, got -2$"),
    (1.0, TypeError, r"^workers must be an int or None, not float$"),
    ("2", TypeError, r"^workers must be an int or None, not str$"),
])
@pytest.mark.parametrize("call", [
    lambda w: la.matmul(np.eye(2), np.eye(2), workers=w),
    lambda w: la.solve(np.eye(2), np.ones(2), workers=w),
    lambda w: la.lu_solve((np.eye(2), np.arange(2)), np.ones(2), workers=w),
    lambda w: la.det(np.eye(2), workers=w),
    lambda w: la.qr(np.eye(2), workers=w),
    lambda w: la.lstsq(np.eye(2), np.ones(2), workers=w),
    lambda w: la.cholesky(np.eye(2), workers=w),
    lambda w: la.eigh(np.eye(2), workers=w),
    lambda w: la.svd(np.eye(2), workers=w),
    lambda w: la.expm(np.eye(2), workers=w),
], ids=["matmul", "solve", "lu_solve", "det", "qr", "lstsq", "cholesky", "eigh", "svd", "expm"])
def test_bad_workers_are_refused(call, workers, error, match):
    with pytest.raises(error, match=match):
        call(workers)
