"""tavilon.linalg.eigvals against LAPACK through SciPy: eigenvalues of general matrices
(complex pairs, defective and badly scaled ones), SciPy's layout and errors."""
import numpy as np
import pytest
import scipy.linalg as sl
from numpy.linalg import LinAlgError

from tavilon import linalg as la

EPS = np.finfo(float).eps


def matched(ours, ref):
    """ours reordered to ref's order: each reference eigenvalue takes the nearest unused."""
    left = list(ours)
    out = []
    for z in ref:
        k = int(np.argmin([abs(z - u) for u in left]))
        out.append(left.pop(k))
    return np.array(out)


def companion(roots):
    return sl.companion(np.poly(roots)).astype(float)


_RNG = np.random.default_rng(26)


def _known(n, seed):
    """Q T Q^T with T block upper triangular: real eigenvalues and complex pairs known."""
    rng = np.random.default_rng(seed)
    t = np.triu(rng.standard_normal((n, n)))
    for k in range(0, n - 1, 3):
        t[k + 1, k] = -t[k, k + 1]  # 2 x 2 block with a complex pair
        t[k + 1, k + 1] = t[k, k]
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return q @ t @ q.T


@pytest.mark.parametrize(
    "a",
    [
        _RNG.standard_normal((1, 1)),
        _RNG.standard_normal((2, 2)),
        _RNG.standard_normal((7, 7)),
        _RNG.standard_normal((60, 60)),
        np.array([[0.0, -1.0], [1.0, 0.0]]),  # +-i
        np.triu(_RNG.standard_normal((9, 9))),  # already triangular
        companion([1.0, 2.0, 3.0, 4.0, 5.0]),
        np.diag(np.ones(6), 1)[:6, :6] + np.eye(6) * 2.0,  # a Jordan block
        np.diag(10.0 ** np.arange(-6, 7)) @ _RNG.standard_normal((13, 13)),  # badly scaled
        np.zeros((5, 5)),
        sl.toeplitz([0.0, 1.0, 0, 0, 0, 0, 0, 0], [0.0, -1.0, 0, 0, 0, 0, 0, 0]),
    ],
    ids=[
        "1x1", "2x2", "7x7", "60x60", "rotation", "triangular", "companion",
        "jordan", "graded", "zero", "skew-toeplitz",
    ],
)
def test_against_lapack(a):
    ours = la.eigvals(a)
    ref = sl.eigvals(a)
    assert ours.dtype == np.complex128 and ours.shape == (a.shape[0],)
    # Complex pairs: positive imaginary part first, conjugates side by side.
    im = ours.imag
    k = 0
    while k < len(ours):
        if im[k] != 0:
            assert im[k] > 0 and ours[k + 1] == np.conj(ours[k])
            k += 2
        else:
            k += 1
    scale = max(np.linalg.norm(a, 1), 1e-300)
    err = np.abs(matched(ours, ref) - ref).max() / scale
    # A Jordan block of size 6 perturbs its eigenvalue by eps^(1/6) for both codes.
    tol = 1e-2 if a.shape == (6, 6) else 1e3 * a.shape[0] * EPS
    assert err <= tol, err


@pytest.mark.parametrize("seed", [1, 2])
def test_known_spectrum_within_10x_lapack(seed):
    """Non-normal Q T Q^T with ill-conditioned eigenvalues: the error against the exact
    spectrum within ten times LAPACK's."""
    a = _known(30, seed)
    t = np.triu(np.random.default_rng(seed).standard_normal((30, 30)))
    exact = []
    for k in range(30):
        if k % 3 == 0:
            exact += [t[k, k] + 1j * abs(t[k, k + 1]), t[k, k] - 1j * abs(t[k, k + 1])]
        elif k % 3 == 2:
            exact.append(t[k, k])
    exact = np.array(exact)
    w = la.eigvals(a)
    ours = np.abs(matched(w, exact) - exact).max()
    lapack = np.abs(matched(sl.eigvals(a), exact) - exact).max()
    assert ours <= 10 * lapack + 30 * EPS * np.linalg.norm(a, 1), (ours, lapack)
    assert (la.eigvals(np.asfortranarray(a)).view(np.int64) == w.view(np.int64)).all()


def test_layout_and_errors():
    assert la.eigvals(np.zeros((0, 0))).shape == (0,)
    h = la.eigvals(np.array([[1.0, 2.0], [3.0, 4.0]]), homogeneous_eigvals=True)
    assert h.shape == (2, 2) and (h[1] == 1).all()
    for a, exc in [
        (np.zeros((2, 3)), LinAlgError),
        (np.zeros(3), LinAlgError),
        (np.array([[1.0, np.nan], [0.0, 1.0]]), ValueError),
        (np.eye(2) * 1j, TypeError),
    ]:
        with pytest.raises(exc):
            la.eigvals(a)
    with pytest.raises(ValueError):
        la.eigvals(np.array([[1.0, np.inf], [0.0, 1.0]]), check_finite=False)
