"""Several Python threads calling into the module at once get the results of sequential calls.

The module never releases the interpreter lock, but Python switches threads inside the
callables, so one thread's integration or minimisation is suspended in the middle while
others run theirs on the same shared inputs. The switch interval is made tiny to force
many such interleavings.
"""
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from _Tavilon import Matrix, Vector, linalg, ode, optim

THREADS = 6
ROUNDS = 3

rng = np.random.default_rng(11)
A = Matrix(rng.standard_normal((70, 80)))
B = Matrix(rng.standard_normal((80, 60)))
S = Matrix(rng.standard_normal((50, 50)) + 10.0 * np.eye(50))
b = Vector(rng.standard_normal(50))
X0 = Vector([-1.2, 1.0])


def bits(x):
    if isinstance(x, (Matrix, Vector)):
        x = x.numpy()
    return np.asarray(x, dtype=np.float64).tobytes()


def lorenz(t, y):
    return Vector([10.0 * (y[1] - y[0]), y[0] * (28.0 - y[2]) - y[1], y[0] * y[1] - 8.0 / 3.0 * y[2]])


def rosenbrock(x):
    return (1.0 - x[0]) ** 2 + 100.0 * (x[1] - x[0] ** 2) ** 2


def rosenbrock_grad(x):
    return Vector([-2.0 * (1.0 - x[0]) - 400.0 * x[0] * (x[1] - x[0] ** 2),
                   200.0 * (x[1] - x[0] ** 2)])


def few(options, n):
    o = options()
    o.max_iter = n
    return o


def result_bits(r):
    return bits(r.x) + bits([r.f_val, r.iterations, r.converged]) + r.message.encode()


TASKS = {
    "matmul": lambda: bits(A @ B),
    "lu and inv": lambda: bits(linalg.lu(S).U) + bits(linalg.inv(S)),
    "solve": lambda: bits(linalg.solve(S, b)) + bits([linalg.det(S)]),
    "apply": lambda: bits(A.apply(lambda x: x * x + 1.0)),
    "rk45": lambda: (lambda s: bits(s.t) + bits(s.y_array()))(
        ode.rk45(lorenz, 0.0, 0.5, Vector([1.0, 1.0, 1.0]))),
    "rk4": lambda: bits(ode.rk4(lorenz, 0.0, 0.5, Vector([1.0, 1.0, 1.0]), 0.01).y_array()),
    "numpy round trip": lambda: bits(Vector(A.numpy()[::-3, 5]).normalized()),
    "gradient_descent": lambda: result_bits(
        optim.gradient_descent(rosenbrock, rosenbrock_grad, X0, few(optim.GDOptions, 300))),
    "adam": lambda: result_bits(
        optim.adam(rosenbrock, rosenbrock_grad, X0, few(optim.AdamOptions, 300))),
    "newton": lambda: result_bits(optim.newton(rosenbrock, X0, few(optim.NewtonOptions, 20))),
    "bfgs": lambda: result_bits(
        optim.bfgs(rosenbrock, rosenbrock_grad, X0, few(optim.BFGSOptions, 60))),
}


@pytest.fixture
def tiny_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_concurrent_calls_give_the_sequential_results(tiny_switch_interval):
    expected = {name: task() for name, task in TASKS.items()}
    names = list(TASKS)
    start = threading.Barrier(THREADS)

    def worker(k):
        start.wait()
        got = []
        for r in range(ROUNDS):
            order = names[(k + r) % len(names):] + names[:(k + r) % len(names)]
            got += [(name, TASKS[name]()) for name in order]
        return got

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(worker, range(THREADS)))
    for got in results:
        assert len(got) == ROUNDS * len(names)
        for name, value in got:
            assert value == expected[name], name


def test_a_shared_matrix_written_by_one_thread_while_another_maps_it(tiny_switch_interval):
    # apply reads each element as it hands it over; writes from another thread land between
    # calls and never tear the matrix.
    m = Matrix(100, 100, 1.0)
    stop = threading.Event()
    written = set()

    def writer():
        k = 0
        while not stop.is_set():
            pos = (k % 100, (7 * k) % 100)
            m[pos] = 2.0
            written.add(pos)
            k += 1

    t = threading.Thread(target=writer)
    t.start()
    outs = []
    try:
        for _ in range(5):
            outs.append(m.apply(lambda x: x).numpy())
    finally:
        stop.set()
        t.join()
    expected = np.ones((100, 100))
    for pos in written:
        expected[pos] = 2.0
    # Every write landed, and nothing else changed.
    assert (m.numpy() == expected).all()
    assert written
    # Each mapped element is a value its position held, and a written one stays written.
    for out in outs:
        assert ((out == 1.0) | (out == expected)).all()
    for before, after in zip(outs, outs[1:]):
        assert (after >= before).all()


# Daemon threads still inside a call that released the interpreter lock when the interpreter
# exits: asking for the lock back then must not abort the process.
EXIT_PRELUDE = """
import ctypes, sys, threading, time
import numpy as np
import tavilon
from tavilon import linalg
a = np.random.default_rng(0).standard_normal((300, 300))
dp = ctypes.POINTER(ctypes.c_double)
@ctypes.CFUNCTYPE(None, ctypes.c_double, dp, dp, ctypes.c_int64, ctypes.c_void_p)
def rhs(t, y, dydt, n, data):
    dydt[0] = -y[0]
@ctypes.CFUNCTYPE(ctypes.c_double, dp, ctypes.c_int64, ctypes.c_void_p)
def f(x, n, data):
    return (x[0] - 1.0) ** 2 + 1e-3 * x[0] ** 4
@ctypes.CFUNCTYPE(None, dp, dp, ctypes.c_int64, ctypes.c_void_p)
def g(x, out, n, data):
    out[0] = 2.0 * (x[0] - 1.0) + 4e-3 * x[0] ** 3
"""
EXIT_WORK = {
    "solve": "linalg.solve(a, a[:, 0])",
    "inv": "linalg.inv(a)",
    "qr": "linalg.qr(a)",
    "compiled solve_ivp": "tavilon.solve_ivp(rhs, (0, 1), [1.0], method='RK4', first_step=1e-5)",
    "compiled minimize": "tavilon.minimize(f, [30.0], jac=g)",
}


@pytest.mark.parametrize("work", EXIT_WORK.values(), ids=EXIT_WORK.keys())
def test_exit_with_daemon_threads_inside_released_calls(work):
    code = EXIT_PRELUDE + f"""
def loop():
    while True:
        {work}
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
