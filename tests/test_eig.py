"""tavilon.linalg.eigvals and eig against LAPACK through SciPy: eigenvalues and left and
right eigenvectors of general matrices (complex pairs, defective, triangular and badly
scaled ones), the phase convention, SciPy's layout and errors."""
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


# --- eig: eigenvectors -----------------------------------------------------------------------


def _residuals(a, w, vl, vr):
    """Right and left relative residuals ||A V - V W|| / (||A|| ||V||) (Frobenius)."""
    scale = max(np.linalg.norm(a), 1e-300)
    right = np.linalg.norm(a @ vr - vr * w) / (scale * max(np.linalg.norm(vr), 1e-300))
    lh = vl.conj().T
    left = np.linalg.norm(lh @ a - w[:, None] * lh) / (scale * max(np.linalg.norm(vl), 1e-300))
    return right, left


def _similarity_graded(n, seed):
    rng = np.random.default_rng(seed)
    d = 10.0 ** rng.uniform(-8, 8, n)
    return d[:, None] * rng.standard_normal((n, n)) / d[None, :]


def _frank(n):
    return np.array([[n - max(i, j) + 1 if j >= i - 1 else 0 for j in range(n)]
                     for i in range(n)], dtype=float)


_EIG_CASES = {
    "1x1": np.array([[-3.5]]),
    "2x2-pair": np.array([[1.0, -2.0], [3.0, 0.5]]),
    "random-8": _RNG.standard_normal((8, 8)),
    "random-80": _RNG.standard_normal((80, 80)),
    "pairs-known": _known(12, 4),
    "rotation": np.array([[0.0, -1.0], [1.0, 0.0]]),
    "upper-triangular": np.triu(_RNG.standard_normal((7, 7))),
    "lower-triangular": np.tril(_RNG.standard_normal((7, 7))),
    "block-triangular": np.block([[_RNG.standard_normal((3, 3)), _RNG.standard_normal((3, 4))],
                                  [np.zeros((4, 3)), _RNG.standard_normal((4, 4))]]),
    "near-defective": np.diag(np.ones(5), 1)[:5, :5] + np.diag(np.arange(5) * 1e-4 + 2.0),
    "row-graded": np.diag(10.0 ** np.arange(-6, 7)) @ _RNG.standard_normal((13, 13)),
    "similarity-graded": _similarity_graded(20, 7),
    "sparse": np.where(_RNG.random((15, 15)) < 0.6, 0.0, _RNG.standard_normal((15, 15))),
    "frank-12": _frank(12),
    "companion": companion([1.0, -2.0, 3.0, 0.5 + 2j, 0.5 - 2j, -1.5]),
    "zero": np.zeros((4, 4)),
    "repeated-diagonal": np.diag([2.0, 2.0, 1.0, 2.0]),
}


@pytest.mark.parametrize("a", list(_EIG_CASES.values()), ids=list(_EIG_CASES))
def test_eig_residuals_within_10x_lapack(a):
    w, vl, vr = la.eig(a, left=True)
    ws, vls, vrs = sl.eig(a, left=True)
    n = a.shape[0]
    assert w.dtype == np.complex128 and w.shape == (n,)
    assert vr.shape == vl.shape == (n, n)
    # Vectors real exactly when every eigenvalue is real, as SciPy's.
    assert vr.dtype == vrs.dtype and vl.dtype == vls.dtype
    # The eigenvalues are eigvals' very bits.
    assert np.array_equal(w.view(np.int64), la.eigvals(a).view(np.int64))
    ours = _residuals(a, w, vl, vr)
    lapack = _residuals(a, ws, vls, vrs)
    for o, r in zip(ours, lapack):
        assert o <= 10 * max(r, EPS), (ours, lapack)


@pytest.mark.parametrize("a", list(_EIG_CASES.values()), ids=list(_EIG_CASES))
def test_eig_normalisation_phase_and_pairs(a):
    w, vl, vr = la.eig(a, left=True)
    for v in (vl, vr):
        v = v.astype(complex)
        np.testing.assert_allclose(np.linalg.norm(v, axis=0), 1.0, rtol=0, atol=8 * EPS)
        mod = np.abs(v)
        for k in range(v.shape[1]):
            at = int(np.argmax(mod[:, k] >= mod[:, k].max() * (1 - 8 * EPS)))
            assert v[at, k].imag == 0 and v[at, k].real > 0
    k = 0
    while k < len(w):
        if w[k].imag != 0:
            assert w[k].imag > 0 and w[k + 1] == np.conj(w[k])
            for v in (vl, vr):
                assert np.array_equal(v[:, k + 1], np.conj(v[:, k]))
            k += 2
        else:
            assert not vr[:, k].imag.any() and not vl[:, k].imag.any()
            k += 1


def test_eig_known_vectors():
    """A diagonalisable matrix with known eigenvectors: each computed vector is the known
    one, unit-normed and turned by the phase rule."""
    rng = np.random.default_rng(11)
    x = rng.standard_normal((6, 6))
    lam = np.array([5.0, -3.0, 2.0, 1.0, 0.5, -0.25])
    a = x @ np.diag(lam) @ np.linalg.inv(x)
    w, vr = la.eig(a)
    for k in range(6):
        j = int(np.argmin(np.abs(lam - w[k])))
        u = x[:, j] / np.linalg.norm(x[:, j])
        u = u * np.sign(u[np.argmax(np.abs(u))])
        np.testing.assert_allclose(vr[:, k], u, atol=1e-12)


def test_eig_returns_as_scipy():
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    w, vr = la.eig(a)
    w2, vl = la.eig(a, left=True, right=False)
    w3 = la.eig(a, right=False)
    assert np.array_equal(w, w2) and np.array_equal(w, w3)
    assert vr.dtype == vl.dtype == np.float64
    h, _ = la.eig(a, homogeneous_eigvals=True)
    assert h.shape == (2, 2) and np.array_equal(h[0], w) and (h[1] == 1).all()
    w0, v0 = la.eig(np.zeros((0, 0)))
    assert w0.shape == (0,) and w0.dtype == np.complex128 and v0.shape == (0, 0)
    # Same bits on every call and for either memory order.
    a = _EIG_CASES["random-80"]
    first = la.eig(a, left=True)
    again = la.eig(np.asfortranarray(a), left=True)
    for x, y in zip(first, again):
        assert np.array_equal(x.view(np.int64), y.view(np.int64))
    # The input is left alone.
    b = a.copy()
    la.eig(b, left=True, overwrite_a=True)
    assert np.array_equal(a, b)


@pytest.mark.parametrize(
    "a, kwargs, exc",
    [
        (np.zeros((2, 3)), {}, ValueError),
        (np.zeros(3), {}, ValueError),
        (np.array([[1.0, np.nan], [0.0, 1.0]]), {}, ValueError),
        (np.array([[1.0, np.inf], [0.0, 1.0]]), {"check_finite": False}, ValueError),
        (np.eye(2) * 1j, {}, TypeError),
        (np.eye(2), {"b": np.eye(2)}, NotImplementedError),
    ],
    ids=["not-square", "1-d", "nan", "inf-unchecked", "complex", "generalised"],
)
def test_eig_errors(a, kwargs, exc):
    with pytest.raises(exc):
        la.eig(a, **kwargs)


def test_eig_not_converged(monkeypatch):
    from tavilon import _native

    def stuck(a, left, right):
        n = a.shape[0]
        return np.zeros(n), np.zeros(n), None, None, False

    monkeypatch.setattr(_native, "eig", stuck)
    with pytest.raises(LinAlgError, match="did not converge"):
        la.eig(np.eye(3))
