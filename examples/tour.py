"""A short tour of Tavilon's containers."""
import _Tavilon as tv

m = tv.Matrix(2, 2, [1.0, 2.0, 3.0, 4.0])
print("m =", m, sep="\n")
print("m @ m =", m @ m, sep="\n")
print("m.T() =", m.T(), sep="\n")
print("2 * m =", 2 * m, sep="\n")
print("m.apply(lambda x: x * x) =", m.apply(lambda x: x * x), sep="\n")

v = tv.Vector([3.0, 4.0])
print("v =", v)
print("v.norm() =", v.norm())
print("v.normalized() =", v.normalized())
print("matvec(m, v) =", tv.matvec(m, v))
print("m.numpy() =", m.numpy(), sep="\n")
