"""tavilon.linalg.expm against scipy.linalg.expm: the degree and scaling rules over a range
of norms, closed forms, stacks, SciPy's shapes and errors, and non-finite input."""
import math

import numpy as np
import pytest
import scipy.linalg as sl
from numpy.linalg import LinAlgError

from tavilon import linalg as la

EPS = np.finfo(float).eps


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def relerr(x, ref):
    return np.linalg.norm(x - ref, 1) / np.linalg.norm(ref, 1)


def scaled(a, norm1):
    return a * (norm1 / np.linalg.norm(a, 1))


def markov(n):
    rng = np.random.default_rng(7)
    q = rng.random((n, n))
    np.fill_diagonal(q, 0.0)
    np.fill_diagonal(q, -q.sum(axis=1))
    return q


def rotation(t):
    return np.array([[0.0, -t], [t, 0.0]])


_RNG = np.random.default_rng(26)
_GAUSS = _RNG.standard_normal((8, 8))
_SYM = _GAUSS + _GAUSS.T


@pytest.mark.parametrize(
    "a, degree",
    [
        (scaled(_GAUSS, 1e-3), 3),
        (scaled(_GAUSS, 0.1), 5),
        (scaled(_GAUSS, 0.6), 7),
        (scaled(_GAUSS, 1.5), 9),
        (scaled(_GAUSS, 3.0), 13),
        (scaled(_SYM, 40.0), 13),
        (scaled(_GAUSS, 40.0), 13),
        (-scaled(_SYM, 300.0), 13),
        (markov(30), 13),
        (rotation(1e-2), 3),
        (rotation(10.0), 13),
        (np.triu(_GAUSS), 13),
    ],
    ids=[
        "norm1e-3", "norm0.1", "norm0.6", "norm1.5", "norm3", "sym40", "gauss40", "negsym300",
        "markov30", "rot0.01", "rot10", "upper",
    ],
)
def test_against_scipy_and_degree(monkeypatch, a, degree):
    seen = []
    pade = la._pade

    def spy(a_, powers, m, count):
        seen.append(m)
        return pade(a_, powers, m, count)

    monkeypatch.setattr(la, "_pade", spy)
    ours = la.expm(a)
    assert seen == [degree]
    ref = sl.expm(a)
    assert ours.dtype == np.float64 and ours.shape == a.shape
    assert relerr(ours, ref) <= 1e-12, relerr(ours, ref)


def test_closed_forms():
    for t in (1e-8, 0.3, 2.0, 25.0):
        c, s = math.cos(t), math.sin(t)
        np.testing.assert_allclose(
            la.expm(rotation(t)), [[c, -s], [s, c]], rtol=0, atol=2e-14 * max(t, 1)
        )
    # Nilpotent: the series stops, I + N + N^2/2.
    n = np.array([[0.0, 1.0, 2.0], [0.0, 0.0, 3.0], [0.0, 0.0, 0.0]])
    np.testing.assert_allclose(la.expm(n), np.eye(3) + n + n @ n / 2, rtol=4 * EPS, atol=0)
    # Norm near 1e60: scaled before the powers are formed, which would overflow.
    big = -1e60 * np.eye(2) + np.array([[0.0, 1e59], [1e59, 0.0]])
    np.testing.assert_array_equal(la.expm(big), np.zeros((2, 2)))
    # Markov chain: rows of exp(Q) are probabilities.
    p = la.expm(markov(30))
    assert (p >= 0).all()
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=0, atol=30 * EPS)


@pytest.mark.parametrize(
    "a",
    [np.zeros((4, 4)), np.diag([-800.0, 0.5, 3.0, 700.0]), np.array([[2.5]]), np.zeros((0, 0))],
    ids=["zero", "diagonal", "1x1", "0x0"],
)
def test_diagonal_is_exp_of_entries(a):
    assert bits(la.expm(a)).tolist() == bits(np.diag(np.exp(np.diagonal(a)))).tolist()


def test_shapes_as_scipy():
    stack = np.stack([scaled(_GAUSS, t) for t in (0.01, 1.0, 5.0)]).reshape(3, 1, 8, 8)
    out = la.expm(stack)
    assert out.shape == stack.shape
    for i in range(3):
        assert (bits(out[i, 0]) == bits(la.expm(stack[i, 0]))).all()
    assert la.expm(np.zeros((3, 0, 0))).shape == (3, 0, 0)
    np.testing.assert_array_equal(la.expm(2.0), [[math.exp(2.0)]])
    np.testing.assert_array_equal(la.expm([1.0]), [[math.e]])
    ints = la.expm([[1, 2], [3, 4]])
    assert ints.dtype == np.float64
    np.testing.assert_allclose(ints, sl.expm(np.array([[1.0, 2.0], [3.0, 4.0]])), rtol=1e-13)
    # Bits do not depend on the input's memory order.
    a = scaled(_GAUSS, 3.0)
    assert (bits(la.expm(np.asfortranarray(a))) == bits(la.expm(a))).all()


@pytest.mark.parametrize(
    "a, exc",
    [
        (np.zeros((2, 3)), LinAlgError),
        (np.zeros((4, 2, 3)), LinAlgError),
        (np.zeros(3), LinAlgError),
        (np.eye(2) * 1j, TypeError),
    ],
)
def test_errors(a, exc):
    with pytest.raises(exc):
        la.expm(a)
    if exc is LinAlgError:  # SciPy's class, a ValueError
        with pytest.raises(ValueError):
            sl.expm(a)


def test_non_finite_as_scipy():
    a = np.array([[np.inf, 0.0], [0.0, 1.0]])
    np.testing.assert_array_equal(la.expm(a), sl.expm(a))
    for a in (np.array([[1.0, np.inf], [2.0, 1.0]]), np.array([[1.0, 2.0], [np.nan, 1.0]])):
        assert np.isnan(la.expm(a)).all() and np.isnan(sl.expm(a)).all()
