"""Helpers shared by the tests: bitwise comparison of floats and the plain algorithms,
vectorised with NumPy one step at a time, that the library's results must match bit for bit.

NumPy's element-wise multiply and subtract round each product separately, exactly as the
plain loops do, so every element sees the same operations in the same order.
"""
import math

import numpy as np


def same_bits(a, b):
    """Equal as IEEE values, telling -0.0 from 0.0 and NaN equal to NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def all_same_bits(got, expected):
    """Sequences of equal length whose elements are pairwise same_bits."""
    got, expected = list(got), list(expected)
    return len(got) == len(expected) and all(same_bits(g, e) for g, e in zip(got, expected))


def matmul_reference(a, b):
    """R(i, j) accumulated from 0.0 over ascending k, one rounded product per term."""
    r = np.zeros((a.shape[0], b.shape[1]))
    for k in range(a.shape[1]):
        r = r + np.outer(a[:, k], b[k, :])
    return r


def lu_reference(a):
    """Column-by-column elimination with partial pivoting (strictly larger magnitude wins):
    (L, U, perm, sign)."""
    n = a.shape[0]
    u, low, perm, sign = a.copy(), np.eye(n), list(range(n)), 1
    for j in range(n):
        m = j
        for k in range(j + 1, n):
            if abs(u[k, j]) > abs(u[m, j]):
                m = k
        if m != j:
            u[[j, m], :] = u[[m, j], :]
            low[[j, m], :j] = low[[m, j], :j]
            perm[j], perm[m] = perm[m], perm[j]
            sign = -sign
        f = u[j + 1:, j] / u[j, j]
        low[j + 1:, j] = f
        u[j + 1:, j] = 0.0
        u[j + 1:, j + 1:] = u[j + 1:, j + 1:] - np.outer(f, u[j, j + 1:])
    return low, u, perm, sign


# The same algorithms in plain Python floats, element by element.


class Singular(RuntimeError):
    """A pivot below the absolute threshold 1e-15."""


def ref_lu(a):
    """Column-by-column elimination with partial pivoting in plain floats: (L, U, perm, sign)."""
    n = len(a)
    U = [list(map(float, row)) for row in a]
    L = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    perm, sign = list(range(n)), 1
    for j in range(n):
        best, m = abs(U[j][j]), j
        for k in range(j + 1, n):
            if abs(U[k][j]) > best:
                best, m = abs(U[k][j]), k
        if best < 1e-15:
            raise Singular("matrix is singular (pivot ~ 0)")
        if m != j:
            U[j], U[m] = U[m], U[j]
            L[j][:j], L[m][:j] = L[m][:j], L[j][:j]
            perm[j], perm[m] = perm[m], perm[j]
            sign = -sign
        for k in range(j + 1, n):
            f = U[k][j] / U[j][j]
            L[k][j] = f
            U[k][j] = 0.0
            for l in range(j + 1, n):
                U[k][l] = U[k][l] - f * U[j][l]
    return L, U, perm, sign


def ref_forward(L, b):
    y = [0.0] * len(L)
    for i in range(len(L)):
        s = b[i]
        for j in range(i):
            s = s - L[i][j] * y[j]
        y[i] = s / L[i][i]
    return y


def ref_back(U, y):
    n = len(U)
    x = [0.0] * n
    for i in reversed(range(n)):
        s = y[i]
        for j in range(i + 1, n):
            s = s - U[i][j] * x[j]
        x[i] = s / U[i][i]
    return x


def ref_solve(a, b):
    L, U, perm, _ = ref_lu(a)
    return ref_back(U, ref_forward(L, [float(b[p]) for p in perm]))
