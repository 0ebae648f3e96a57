"""The fast kernels are blocked and vectorised, yet must give the bits of the plain loops,
written here (and in references.py) vectorised with NumPy one step at a time."""
import numpy as np
import pytest

import _Tavilon as tv
from references import lu_reference, matmul_reference


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def inv_reference(low, u, perm):
    n = low.shape[0]
    x = np.zeros((n, n))
    x[np.arange(n), perm] = 1.0
    for i in range(n):
        for j in range(i):
            x[i] = x[i] - low[i, j] * x[j]
        x[i] = x[i] / low[i, i]
    for i in range(n - 1, -1, -1):
        for j in range(i + 1, n):
            x[i] = x[i] - u[i, j] * x[j]
        x[i] = x[i] / u[i, i]
    return x


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


# Sizes on both sides of the register tile (6 x 8) and of the cache blocks (96, 256, 512).
@pytest.mark.parametrize("m, n, p", [
    (1, 1, 1), (7, 9, 5), (6, 256, 8), (63, 64, 65), (95, 257, 97),
    (96, 255, 513), (97, 300, 130), (200, 513, 17), (6, 7, 600),
])
def test_matmul_bits_equal_plain_loop(rng, m, n, p):
    a = rng.standard_normal((m, n))
    b = rng.standard_normal((n, p))
    got = tv.Matrix(a).matmul(tv.Matrix(b)).numpy()
    assert (bits(got) == bits(matmul_reference(a, b))).all()


def test_matmul_keeps_special_values_in_order(rng):
    a = rng.standard_normal((70, 300))
    b = rng.standard_normal((300, 70))
    a[3, 10], a[40, 290], b[299, 5] = np.inf, np.nan, -0.0
    a[50, :] = -0.0
    got = tv.Matrix(a).matmul(tv.Matrix(b)).numpy()
    ref = matmul_reference(a, b)
    assert (bits(got) == bits(ref)).all()
    assert np.signbit(got[50]).sum() == 0  # 0.0 + (-0.0) is +0.0


# Sizes on both sides of the panel (96) and of where blocking starts (192).
@pytest.mark.parametrize("n", [1, 7, 65, 191, 192, 193, 288, 289, 300])
def test_lu_bits_equal_plain_elimination(rng, n):
    a = rng.standard_normal((n, n))
    r = tv.linalg.lu(tv.Matrix(a))
    low, u, perm, sign = lu_reference(a)
    assert (bits(r.L.numpy()) == bits(low)).all()
    assert (bits(r.U.numpy()) == bits(u)).all()
    assert r.perm == perm
    assert r.sign == sign


def test_det_and_solve_use_the_same_bits(rng):
    n = 250
    a = rng.standard_normal((n, n))
    b = rng.standard_normal(n)
    low, u, perm, sign = lu_reference(a)
    d = float(sign)
    for i in range(n):
        d = d * u[i, i]
    assert tv.linalg.det(tv.Matrix(a)) == d
    y = np.zeros(n)
    pb = b[perm]
    for i in range(n):
        s = pb[i]
        for j in range(i):
            s = s - low[i, j] * y[j]
        y[i] = s / low[i, i]
    x = np.zeros(n)
    for i in range(n - 1, -1, -1):
        s = y[i]
        for j in range(i + 1, n):
            s = s - u[i, j] * x[j]
        x[i] = s / u[i, i]
    got = tv.linalg.solve(tv.Matrix(a), tv.Vector(b)).numpy()
    assert (bits(got) == bits(x)).all()


# Sizes on both sides of the column block (128) of the multi-column substitution.
@pytest.mark.parametrize("n", [5, 127, 128, 129, 200, 257])
def test_inv_bits_equal_column_by_column_substitution(rng, n):
    a = rng.standard_normal((n, n))
    low, u, perm, _ = lu_reference(a)
    got = tv.linalg.inv(tv.Matrix(a)).numpy()
    assert (bits(got) == bits(inv_reference(low, u, perm))).all()


def test_singular_column_found_inside_a_later_panel(rng):
    n = 260
    a = rng.standard_normal((n, n))
    a[:, 200] = a[:, 3] * 2.0  # dependent column, met after the first panels
    with pytest.raises(RuntimeError, match=r"^matrix is singular \(pivot ~ 0\)$"):
        tv.linalg.lu(tv.Matrix(a))
