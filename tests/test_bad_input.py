"""Every public function and method called with wrong argument counts, wrong types, odd
numbers, huge sizes and misbehaving callables: each call must end in a Python exception of
the documented kind (or a normal result where the input is in fact valid), never a crash.

The cases run in a child interpreter with faulthandler on, which reports each case before
and after running it. A case that kills the child is recorded as a crash (with the child's
stack dump) and the child is restarted after it, so one crash fails one test, not the run.
Outside the sanitizer build the child's address space is capped, so a huge allocation
fails quickly instead of exhausting the machine.

Besides the functions, every member of every class is called unbound with a self that is not
an instance of its class (None, another class's instance, an int, a str) or whose C++ object
was never built (made by __new__ alone): each must be refused with TypeError.
"""
import json
import os
import subprocess
import sys

import pytest

import _Tavilon as tv

# ASan's operator new aborts the process where a failed allocation throws bad_alloc.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# The child's namespace: valid objects every case may use.
SETUP = """
import math
import numpy as np
import _Tavilon as tv
from _Tavilon import Matrix, Vector, matvec, linalg, ode, optim
M = Matrix(2, 2, [4.0, 1.0, 1.0, 3.0])
V = Vector([1.0, 2.0])
V3 = Vector([1.0, 2.0, 3.0])
rhs = lambda t, y: y * -1.0
sol = ode.euler(rhs, 0.0, 1.0, V, 0.5)
lu_result = linalg.lu(M)
opts45 = ode.RK45Options()
opts45.max_steps = 50
fx = lambda x: x.dot(x)
gx = lambda x: x * 2.0
gd_opts, adam_opts, newton_opts, bfgs_opts = (optim.GDOptions(), optim.AdamOptions(),
                                              optim.NewtonOptions(), optim.BFGSOptions())
for o in (gd_opts, adam_opts, newton_opts, bfgs_opts):
    o.max_iter = 20
opt_result = optim.bfgs(fx, gx, V, bfgs_opts)
unbuilt = lambda cls: cls.__new__(cls)  # an instance whose __init__ never ran
"""

ANY = {"ok", "ValueError", "RuntimeError"}
T, V_, I_, R_ = {"TypeError"}, {"ValueError"}, {"IndexError"}, {"RuntimeError"}

NOT_AN_OBJECT = [("None", T), ("'x'", T), ("[]", T), ("[1.0, 2.0]", T), ("{}", T),
                 ("object()", T), ("1.5", T), ("np.zeros(2)", T)]
OPTION_CLASSES = ["optim.GDOptions", "optim.AdamOptions", "optim.NewtonOptions", "optim.BFGSOptions"]
# Bad values for each kind of parameter, with the outcomes they may have.
POOLS = {
    "size": [("None", T), ("'x'", T), ("1.5", T), ("-1", T), ("2**64", T), ("float('nan')", T),
             ("[]", T), ("1j", T)],
    "index": [("None", T), ("'x'", T), ("1.5", T), ("-1", T), ("2**64", T), ("2", I_),
              ("2**64 - 1", I_)],
    "index2": [("None", T), ("'x'", T), ("0", T), ("(0,)", T), ("(0, 1, 2)", T), ("(-1, 0)", T),
               ("(0, 1.5)", T), ("(2**64, 0)", T), ("(2, 0)", I_), ("(0, 2**64 - 1)", I_),
               ("[1, 1]", {"ok"})],
    "float": [("None", T), ("'x'", T), ("[]", T), ("{}", T), ("object()", T), ("1j", T),
              ("2**1100", T), ("float('nan')", ANY), ("float('inf')", ANY),
              ("-float('inf')", ANY), ("-0.0", ANY), ("1e308", ANY), ("5e-324", ANY)],
    # A finite but enormous interval is valid and would be integrated step by step.
    "t_end": [("None", T), ("'x'", T), ("1j", T), ("float('nan')", ANY), ("float('inf')", ANY),
              ("-float('inf')", ANY), ("-0.0", ANY), ("5e-324", ANY)],
    # A positive step so small that the steps are innumerable is valid as well.
    "dt": [("None", T), ("'x'", T), ("1j", T), ("float('nan')", ANY), ("float('inf')", ANY),
           ("-float('inf')", V_), ("-0.0", V_), ("0.0", V_), ("-1.0", V_), ("1e308", ANY)],
    "floats": [("None", T), ("'x'", T), ("{}", T), ("[None] * 4", T), ("['a'] * 4", T),
               ("[[1.0]] * 4", T), ("[1.0, 2.0, 3.0]", V_), ("[1.0] * 5", V_),
               ("(x for x in [1.0, 2.0, 3.0, 4.0])", {"ok"}), ("[float('nan')] * 4", {"ok"})],
    # The list constructor of Vector: what is not a flat list of numbers goes to NumPy.
    "values": [("None", V_), ("'x'", T), ("[None] * 4", {"ok"}), ("['a'] * 4", T),
               ("[[1.0]] * 4", V_), ("[1.0, 'a']", T), ("[[1.0], 2.0]", {"TypeError", "ValueError"}),
               ("(x for x in [1.0, 2.0])", {"ok"}), ("[float('nan')] * 4", {"ok"}),
               ("[2**1100]", {"TypeError", "ValueError"})],
    "matrix": NOT_AN_OBJECT + [("V", T), ("lu_result", T), ("unbuilt(Matrix)", T)],
    "vector": NOT_AN_OBJECT + [("M", T), ("sol", T), ("unbuilt(Vector)", T)],
    "square": NOT_AN_OBJECT + [("V", T), ("Matrix(2, 3)", {"ValueError", "RuntimeError"}), ("Matrix(2, 2)", R_),
                               ("Matrix(2, 2, float('nan'))", {"ok"}),
                               ("Matrix(2, 2, float('inf'))", {"ok", "RuntimeError"}),
                               ("unbuilt(Matrix)", T)],
    "opts45": NOT_AN_OBJECT + [("M", T), ("unbuilt(ode.RK45Options)", T)],
    "options": NOT_AN_OBJECT + [("opts45", T)] + [(f"unbuilt({c})", T) for c in OPTION_CLASSES],
    "solution": NOT_AN_OBJECT + [("lu_result", T), ("unbuilt(ode.ODESolution)", T)],
    "map": [("None", R_), ("'f'", T), ("1.5", T), ("lambda x: 1 / 0", {"ZeroDivisionError"}),
            ("lambda x: None", R_), ("lambda x: 'a'", R_), ("lambda x: 2**1100", R_),
            ("lambda x: V", R_), ("lambda x: 1j", R_), ("lambda: 0.0", T),
            ("lambda x: float('nan')", {"ok"}), ("lambda x: True", {"ok"})],
    "rhs": [("None", R_), ("'f'", T), ("lambda t, y: 1 / 0", {"ZeroDivisionError"}),
            ("lambda t, y: None", R_), ("lambda t, y: [1.0, 2.0]", R_), ("lambda t, y: 'ab'", R_),
            ("lambda t, y: M", R_), ("lambda t, y: Vector(3)", V_), ("lambda t, y: Vector(0)", V_),
            ("lambda t, y: unbuilt(Vector)", R_),
            ("lambda y: y", T), ("lambda t, y: y * float('nan')", {"ok"})],
    "objective": [("None", R_), ("'f'", T), ("lambda x: 1 / 0", {"ZeroDivisionError"}),
                  ("lambda x: None", R_), ("lambda x: 'a'", R_), ("lambda x: x", R_),
                  ("lambda: 0.0", T), ("lambda x: float('nan')", {"ok"})],
    "gradient": [("None", R_), ("'f'", T), ("lambda x: 1 / 0", {"ZeroDivisionError"}),
                 ("lambda x: None", R_), ("lambda x: [0.0, 0.0]", R_), ("lambda x: unbuilt(Vector)", R_),
                 ("lambda x: Vector(3, 1.0)", {"ok", "ValueError"}),
                 ("lambda x: Vector(1, 1.0)", {"ValueError", "IndexError"}),
                 ("lambda: V", T), ("lambda x: x * float('nan')", {"ok"})],
}

# (call, arguments that work, number of required arguments, kind of each argument).
SIGNATURES = [
    ("Matrix", ["2", "3", "1.5"], 2, ["size", "size", "float"]),
    ("Matrix", ["2", "2", "[1.0, 2.0, 3.0, 4.0]"], 2, ["size", "size", "floats"]),
    ("Matrix.zeros", ["2", "3"], 2, ["size", "size"]),
    ("Matrix.ones", ["2", "3"], 2, ["size", "size"]),
    ("Matrix.eye", ["3"], 1, ["size"]),
    ("M.rows", [], 0, []),
    ("M.cols", [], 0, []),
    ("M.shape", [], 0, []),
    ("M.__getitem__", ["(0, 1)"], 1, ["index2"]),
    ("M.__setitem__", ["(0, 1)", "5.0"], 2, ["index2", "float"]),
    ("M.__add__", ["M"], 1, ["matrix"]),
    ("M.__sub__", ["M"], 1, ["matrix"]),
    ("M.__mul__", ["2.0"], 1, ["float"]),
    ("M.__rmul__", ["2.0"], 1, ["float"]),
    ("M.__truediv__", ["2.0"], 1, ["float"]),
    ("M.__neg__", [], 0, []),
    ("M.matmul", ["M"], 1, ["matrix"]),
    ("M.__matmul__", ["M"], 1, ["matrix"]),
    ("M.T", [], 0, []),
    ("M.apply", ["abs"], 1, ["map"]),
    ("M.sum", [], 0, []),
    ("M.norm_frobenius", [], 0, []),
    ("M.max", [], 0, []),
    ("M.min", [], 0, []),
    ("M.row", ["0"], 1, ["index"]),
    ("M.col", ["0"], 1, ["index"]),
    ("M.numpy", [], 0, []),
    ("M.__repr__", [], 0, []),
    ("M.__str__", [], 0, []),
    ("Vector", ["3", "1.5"], 1, ["size", "float"]),
    ("Vector", ["[1.0, 2.0]"], 1, ["values"]),
    ("V.size", [], 0, []),
    ("V.__len__", [], 0, []),
    ("V.__getitem__", ["0"], 1, ["index"]),
    ("V.__setitem__", ["0", "5.0"], 2, ["index", "float"]),
    ("V.__add__", ["V"], 1, ["vector"]),
    ("V.__sub__", ["V"], 1, ["vector"]),
    ("V.__mul__", ["2.0"], 1, ["float"]),
    ("V.__rmul__", ["2.0"], 1, ["float"]),
    ("V.__truediv__", ["2.0"], 1, ["float"]),
    ("V.__neg__", [], 0, []),
    ("V.dot", ["V"], 1, ["vector"]),
    ("V.norm", [], 0, []),
    ("V.normalized", [], 0, []),
    ("V3.cross", ["V3"], 1, ["vector"]),
    ("V.sum", [], 0, []),
    ("V.mean", [], 0, []),
    ("V.max", [], 0, []),
    ("V.min", [], 0, []),
    ("V.apply", ["abs"], 1, ["map"]),
    ("V.as_column", [], 0, []),
    ("V.as_row", [], 0, []),
    ("V.numpy", [], 0, []),
    ("V.__repr__", [], 0, []),
    ("V.__str__", [], 0, []),
    ("matvec", ["M", "V"], 2, ["matrix", "vector"]),
    ("linalg.lu", ["M"], 1, ["square"]),
    ("linalg.solve", ["M", "V"], 2, ["square", "vector"]),
    ("linalg.det", ["M"], 1, ["square"]),
    ("linalg.inv", ["M"], 1, ["square"]),
    ("linalg.lstsq", ["M", "V"], 2, ["square", "vector"]),
    ("linalg.gauss_jordan", ["M", "V"], 2, ["matrix", "vector"]),
    ("linalg.norm", ["V"], 1, ["vector"]),
    ("linalg.norm_frobenius", ["M"], 1, ["matrix"]),
    ("ode.RK45Options", [], 0, []),
    ("ode.euler", ["rhs", "0.0", "1.0", "V", "0.25"], 5, ["rhs", "float", "t_end", "vector", "dt"]),
    ("ode.rk4", ["rhs", "0.0", "1.0", "V", "0.25"], 5, ["rhs", "float", "t_end", "vector", "dt"]),
    ("ode.rk45", ["rhs", "0.0", "1.0", "V", "opts45"], 4,
     ["rhs", "float", "float", "vector", "opts45"]),
    ("ode.extract_component", ["sol", "0"], 2, ["solution", "index"]),
    ("sol.t_array", [], 0, []),
    ("sol.y_array", [], 0, []),
    ("optim.GDOptions", [], 0, []),
    ("optim.numerical_grad", ["fx", "V", "1e-7"], 2, ["objective", "vector", "float"]),
    ("optim.gradient_descent", ["fx", "gx", "V", "gd_opts"], 3,
     ["objective", "gradient", "vector", "options"]),
    ("optim.adam", ["fx", "gx", "V", "adam_opts"], 3,
     ["objective", "gradient", "vector", "options"]),
    ("optim.newton", ["fx", "V", "newton_opts"], 2, ["objective", "vector", "options"]),
    ("optim.bfgs", ["fx", "gx", "V", "bfgs_opts"], 3,
     ["objective", "gradient", "vector", "options"]),
]

# Cases that are not a substitution into one signature.
EXTRA = [
    # Sizes too big to represent or to allocate.
    ("Matrix(2**31, 2**31)", {"ValueError", "MemoryError"}),
    ("Matrix(2**40, 2**40)", V_),
    ("Matrix(2**64 - 1, 2)", V_),
    ("Matrix(2**62, 1)", V_),
    ("Matrix(2**40, 1)", {"MemoryError"}),
    ("Matrix(2**20, 2**20, [])", {"ValueError", "MemoryError"}),
    ("Matrix.zeros(2**32, 2**32)", V_),
    ("Matrix.ones(2**21, 2**21)", {"MemoryError"}),
    ("Matrix.eye(2**32)", V_),
    ("Matrix.eye(2**20)", {"MemoryError"}),
    ("Vector(2**62)", V_),
    ("Vector(2**64 - 1)", V_),
    ("Vector(2**40)", {"MemoryError"}),
    ("Vector(2**50, 1.0)", {"ValueError", "MemoryError"}),
    ("Matrix(np.broadcast_to(1.0, (2**30, 2**29)))", {"MemoryError"}),
    ("Vector(np.broadcast_to(1.0, (2**40,)))", {"MemoryError"}),
    # Shapes with nothing in them but a huge extent.
    ("Matrix(0, 2**40).numpy().shape", {"ok"}),
    ("Matrix(0, 2**62).numpy()", V_),
    ("Matrix(2**62, 0).numpy()", V_),
    ("Matrix(2**64 - 1, 0).numpy()", V_),
    ("Matrix(2**62, 0).sum()", {"ok"}),
    ("Matrix(2**62, 0).max()", R_),
    ("Matrix(2**62, 0).apply(None)", {"ok"}),
    ("Matrix(2**62, 0) @ Matrix(0, 2**62)", V_),
    ("Matrix(2**20, 0) @ Matrix(0, 2**20)", {"MemoryError"}),
    ("Matrix(0, 2**62) @ Matrix(2**62, 0)", {"ok"}),
    ("Matrix(2**62, 0) + Matrix(2**62, 0)", {"ok"}),
    ("Matrix(2**62, 0).row(2**62 - 1)", {"ok"}),
    ("Matrix(2**62, 0).col(0)", I_),
    ("linalg.lu(Matrix(2**62, 0))", V_),
    ("linalg.lstsq(Matrix(0, 2**20), Vector(0))", {"MemoryError"}),
    ("linalg.norm_frobenius(Matrix(0, 2**62))", {"ok"}),
    # Odd arrays.
    ("Matrix(np.zeros((2, 2), dtype=object))", {"ok"}),
    ("Matrix(np.array([[None, 'a']], dtype=object))", T),
    ("Matrix(np.zeros((2, 2), dtype=np.complex128))", {"ok", "TypeError"}),
    ("Matrix(np.zeros((2, 2), dtype='M8[s]'))", {"ok", "TypeError"}),
    ("Matrix(np.zeros((2, 0, 3)))", V_),
    ("Matrix(np.zeros(0))", V_),
    ("Vector(np.zeros((0, 0)))", V_),
    ("Vector(np.array(['1.5', 'x']))", T),
    ("Vector(np.array([b'2.5']))", {"ok"}),
    ("Vector(np.zeros(4)[::-2])", {"ok"}),
    ("Vector(np.lib.stride_tricks.as_strided(np.zeros(1), (3,), (0,)))", {"ok"}),
    ("Vector(np.ma.masked_array([1.0, 2.0], mask=[0, 1]))", {"ok"}),
    ("Vector(memoryview(b'abcd'))", {"ok", "TypeError", "ValueError"}),
    ("Vector(range(3))", {"ok"}),
    ("Vector({1.0: 2.0})", {"ok", "TypeError", "ValueError"}),
    ("Vector({1.0, 2.0})", {"ok", "TypeError", "ValueError"}),
    ("Vector('ab')", T),
    ("Vector(b'ab')", {"TypeError", "ValueError"}),
    # Keywords where only positions are taken, and unknown keywords.
    ("matvec(A=M, x=V)", T),
    ("linalg.solve(A=M, b=V)", T),
    ("Matrix(rows=2, cols=2, fill=1.0, data=[1.0])", T),
    ("Vector(n=2, size=2)", T),
    ("ode.rk45(rhs, 0.0, 1.0, V, opts=opts45, max_steps=3)", T),
    ("ode.euler(f=rhs, t0=0.0, t_end=1.0, y0=V, h=0.1)", T),
    # Records without constructors, read-only attributes, option fields.
    ("linalg.LUResult()", T),
    ("ode.ODESolution()", T),
    ("setattr(lu_result, 'L', M)", {"AttributeError"}),
    ("setattr(sol, 't', [0.0])", {"AttributeError"}),
    ("setattr(M, 'extra', 1)", {"AttributeError"}),
    ("setattr(opts45, 'max_steps', -1)", T),
    ("setattr(opts45, 'max_steps', 1.5)", T),
    ("setattr(opts45, 'max_steps', 2**64)", T),
    ("setattr(opts45, 'max_steps', None)", T),
    ("setattr(opts45, 'rtol', 'x')", T),
    ("setattr(opts45, 'rtol', None)", T),
    ("setattr(opts45, 'rtol', float('nan'))", {"ok"}),
    ("ode.RK45Options(rtol=1.0)", T),
    ("lu_result.L[5, 5]", I_),
    ("sol.y[0][7]", I_),
    ("ode.extract_component(sol, 2**64 - 1)", I_),
    # Integrations that could run away.
    ("ode.euler(rhs, 0.0, float('inf'), V, 1.0)", V_),
    ("ode.rk4(rhs, 1e20, 1e21, V, 1.0)", V_),
    ("ode.euler(rhs, -float('inf'), 0.0, V, 1.0)", V_),
    ("ode.rk45(rhs, 0.0, float('inf'), V, opts45)", {"ok"}),
    ("ode.rk45(rhs, 0.0, 1.0, Vector(0), opts45)", {"ok"}),
    ("ode.rk45(lambda t, y: y * float('inf'), 0.0, 1.0, V, opts45)", {"ok"}),
    # Text forms of extreme values.
    ("repr(Matrix(1, 3, [1e308, -float('inf'), -float('nan')]))", {"ok"}),
    ("repr(Vector([1e308, 5e-324, -0.0]))", {"ok"}),
    ("optim.OptimResult()", T),
    ("setattr(gd_opts, 'max_iter', -1)", T),
    ("setattr(adam_opts, 'lr', 'x')", T),
    ("optim.GDOptions(lr=0.1)", T),
    ("optim.numerical_grad(fx, V, float('nan'))", {"ok"}),
    ("optim.newton(lambda x: x[0], Vector(1), newton_opts)", {"ok"}),
    ("optim.bfgs(fx, gx, Vector(0), bfgs_opts)", {"ok"}),
    ("optim.adam(fx, gx, Vector(0), adam_opts)", {"ok"}),
    # Objects whose C++ value was never built, reached through the fast subscript slots, the
    # operators and the sequence protocol; building one afterwards is fine.
    ("unbuilt(Vector)[0]", T),
    ("unbuilt(Matrix)[0, 0]", T),
    ("list(unbuilt(Vector))", T),
    ("len(unbuilt(Vector))", T),
    ("2.0 * unbuilt(Vector)", T),
    ("M @ unbuilt(Matrix)", T),
    ("repr(unbuilt(Matrix))", T),
    ("unbuilt(Vector).__init__(2)", {"ok"}),
    ("type('W', (Vector,), {'__init__': lambda self: None})()", T),
]


# The unbound-member table. For each class: an instance that works as self, an instance of
# another class, and the arguments after self that make each member's call valid, so that a
# failure can only come from self.
GOOD_SELF = {"Matrix": "M", "Vector": "V3", "LUResult": "lu_result", "ODESolution": "sol",
             "RK45Options": "opts45", "OptimResult": "opt_result", "GDOptions": "gd_opts",
             "AdamOptions": "adam_opts", "NewtonOptions": "newton_opts", "BFGSOptions": "bfgs_opts"}
MEMBER_ARGS = {
    "Matrix.__init__": ["2", "3"], "Matrix.__getitem__": ["(0, 1)"],
    "Matrix.__setitem__": ["(0, 1)", "5.0"], "Matrix.__add__": ["M"], "Matrix.__sub__": ["M"],
    "Matrix.__mul__": ["2.0"], "Matrix.__rmul__": ["2.0"], "Matrix.__truediv__": ["2.0"],
    "Matrix.matmul": ["M"], "Matrix.__matmul__": ["M"], "Matrix.apply": ["abs"],
    "Matrix.row": ["0"], "Matrix.col": ["0"],
    "Vector.__init__": ["2"], "Vector.__getitem__": ["0"], "Vector.__setitem__": ["0", "5.0"],
    "Vector.__add__": ["V3"], "Vector.__sub__": ["V3"], "Vector.__mul__": ["2.0"],
    "Vector.__rmul__": ["2.0"], "Vector.__truediv__": ["2.0"], "Vector.dot": ["V3"],
    "Vector.cross": ["V3"], "Vector.apply": ["abs"],
}
# pybind11's own member; it takes self as a plain object and never reaches the library.
PYBIND11_OWN = {"_pybind11_conduit_v1_"}


def library_classes():
    for module in (tv, tv.linalg, tv.ode, tv.optim):
        for cls in vars(module).values():
            if isinstance(cls, type):
                yield "tv" + cls.__module__[len("_Tavilon"):] + "." + cls.__name__, cls


def unbound_calls(path, cls, self_code):
    """Every method and property accessor of cls called unbound with self_code as self."""
    calls = []
    for name, member in vars(cls).items():
        if (name in PYBIND11_OWN or isinstance(member, staticmethod)
                or name.startswith("__") and not callable(member)):
            continue
        if isinstance(member, property):
            calls.append((name, f"{path}.{name}.fget({self_code})"))
            if member.fset is not None:
                good = GOOD_SELF[cls.__name__]
                calls.append((name, f"{path}.{name}.fset({self_code}, {good}.{name})"))
        else:
            args = [self_code] + MEMBER_ARGS.get(f"{cls.__name__}.{name}", [])
            calls.append((name, f"{path}.{name}({', '.join(args)})"))
    return calls


def unbound_cases(path, cls):
    other = "M" if cls is not tv.Matrix else "V"
    constructible = cls.__name__ not in ("LUResult", "ODESolution", "OptimResult")
    out = []
    for bad in ("None", other, "1", "'x'", f"unbuilt({path})"):
        for name, code in unbound_calls(path, cls, bad):
            # __init__ is what builds an unbuilt instance.
            builds = name == "__init__" and bad.startswith("unbuilt") and constructible
            out.append((code, {"ok"} if builds else T))
    # The same calls with a proper self succeed, so the arguments above are right.
    for name, code in unbound_calls(path, cls, GOOD_SELF[cls.__name__]):
        out.append((code, {"ok"} if name != "__init__" or constructible else T))
    return out

def cases_of(name, args, required, kinds):
    """(code, expected outcomes) for one signature: the valid call, wrong counts, and every
    argument replaced in turn by every bad value of its kind."""
    def call(a):
        return f"{name}({', '.join(a)})"

    # The array constructors read any one argument NumPy converts, so a wrong single
    # argument may also end in their dimension error.
    loose = V_ if name in ("Matrix", "Vector") else set()
    out = [(call(args), {"ok"}), (call(args + ["0", "0"]) , T | loose)]
    if required:
        out.append((call(args[:required - 1]), T | loose))
    for i, kind in enumerate(kinds):
        for bad, expected in POOLS[kind]:
            out.append((call(args[:i] + [bad] + args[i + 1:]), expected | loose))
    return out


GROUPS = {}
for sig in SIGNATURES:
    GROUPS.setdefault(sig[0], []).extend(cases_of(*sig))
if not UNDER_ASAN:
    # transpose walks every row even when there are no columns; only an optimising build
    # drops that empty loop, so the unoptimised sanitizer build would take forever.
    EXTRA.append(("Matrix(2**62, 0).T().shape()", {"ok"}))
for path, cls in library_classes():
    GROUPS[f"unbound {cls.__name__}"] = unbound_cases(path, cls)
GROUPS["extra"] = [(code, expected) for code, expected in EXTRA
                   if not (UNDER_ASAN and "MemoryError" in expected)]
CASES = [(group, code, expected) for group, cases in GROUPS.items() for code, expected in cases]


def child(start):
    """Runs CASES from start on, reporting each one on stdout before and after."""
    import faulthandler
    import resource

    faulthandler.enable()
    # A case that runs away is reported like a crash, with its stack.
    limit = float(os.environ.get("TAVILON_CASE_TIMEOUT", "60"))
    if not UNDER_ASAN:
        cap = 6 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    setup = compile(SETUP, "<setup>", "exec")
    for i in range(start, len(CASES)):
        code = CASES[i][1]
        namespace = {}
        exec(setup, namespace)  # afresh: a case may change M, V or the options
        print(f"S {i}", flush=True)
        faulthandler.dump_traceback_later(limit, exit=True)
        try:
            eval(code, namespace)
            outcome = "ok"
        except BaseException as e:  # noqa: B902 - the kind is the result
            outcome = type(e).__name__
            if isinstance(e, MemoryError):
                del e  # free what the failed call left before the next case
        faulthandler.cancel_dump_traceback_later()
        print(f"R {i} {outcome}", flush=True)


@pytest.fixture(scope="module")
def outcomes():
    """Case index -> outcome name, or 'crash: ...' with the child's last words."""
    results = {}
    start = 0
    here = os.path.dirname(os.path.abspath(__file__))
    while start < len(CASES):
        proc = subprocess.run(
            [sys.executable, "-c", f"import sys; sys.path.insert(0, {here!r}); "
             f"import test_bad_input; test_bad_input.child({start})"],
            capture_output=True, text=True, timeout=600)
        running = None
        for line in proc.stdout.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "S":
                running = int(rest)
            elif kind == "R":
                i, outcome = rest.split(" ", 1)
                results[int(i)] = outcome
                running = None
        if running is None:
            assert proc.returncode == 0, proc.stderr[-3000:]
            break
        results[running] = f"crash (exit {proc.returncode}): {proc.stderr[-3000:]}"
        start = running + 1
    return results


@pytest.mark.parametrize("group", list(GROUPS))
def test_bad_arguments_raise_documented_exceptions(outcomes, group):
    wrong = [f"{code}: got {outcomes.get(i)}, expected one of {sorted(expected)}"
             for i, (g, code, expected) in enumerate(CASES)
             if g == group and outcomes.get(i) not in expected]
    assert not wrong, "\n".join(wrong)


def test_case_table_is_sound():
    # Every case is valid Python, so a typo cannot pass as a SyntaxError "outcome".
    for _, code, _ in CASES:
        compile(code, "<case>", "eval")


@pytest.mark.parametrize("rows, cols", [(0, 2**62), (2**62, 0), (2**64 - 1, 0), (0, 2**61)])
def test_matrix_too_wide_for_numpy_is_refused_before_building_the_array(rows, cols):
    # NumPy's byte strides are signed; an empty matrix can be wider than they reach.
    with pytest.raises(ValueError, match=rf"^Matrix\({rows}x{cols}\) is too big for a NumPy array$"):
        tv.Matrix(rows, cols).numpy()
    assert tv.Matrix(0, 2**40).numpy().shape == (0, 2**40)


SUBINTERPRETER_IMPORT = """
import sys
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("no sub-interpreters")
    sys.exit(0)
interp = interpreters.create()
try:
    interpreters.run_string(interp, sys.argv[1])
except interpreters.RunFailedError as e:
    print(e)
"""

# A sub-interpreter must be refused at once: before the refusal, pybind11's set-up hung there.
# tavilon._native is loaded from its file, so that the package's own import of _Tavilon does
# not answer for it.
@pytest.mark.parametrize("code, name", [
    ("import _Tavilon", "_Tavilon"),
    ("import importlib.util as u; s = u.spec_from_file_location('tavilon._native', {path!r}); "
     "u.module_from_spec(s)", "tavilon._native"),
])
def test_import_in_a_sub_interpreter_is_refused(code, name):
    import tavilon._native

    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", SUBINTERPRETER_IMPORT,
                           code.format(path=tavilon._native.__file__)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "no sub-interpreters":
        pytest.skip("this Python has no _xxsubinterpreters")
    assert f"ImportError'>: module {name} does not support loading in subinterpreters" in proc.stdout
