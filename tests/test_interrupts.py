"""Ctrl-C stops a long computation that calls back into Python.

Each run below would go on for hours. Once its Python callable has been called a number of
times, a helper thread sends SIGINT to the process; the interpreter raises KeyboardInterrupt
inside the callable at its next bytecode, and the library must let it through at once: the
callable is called at most a couple of times after the signal, the arguments are unchanged
and nothing keeps a reference to them.
"""
import gc
import os
import signal
import threading
import weakref

import numpy as np
import pytest

from _Tavilon import Matrix, Vector, ode, optim

SEND_AFTER = 50  # calls of the callable before the signal
GIVE_UP = 100_000  # calls after the signal that would mean it was swallowed


class Interrupter:
    """Wraps fn; after SEND_AFTER calls a thread sends SIGINT to this process."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0
        self.sent_at = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._send, daemon=True)

    def _send(self):
        self.ready.wait()
        self.sent_at = self.calls
        os.kill(os.getpid(), signal.SIGINT)

    def __call__(self, *args):
        self.calls += 1
        if self.calls == SEND_AFTER:
            self.ready.set()
        if self.sent_at is not None and self.calls - self.sent_at > GIVE_UP:
            raise AssertionError("SIGINT was sent but no KeyboardInterrupt arrived")
        return self.fn(*args)


@pytest.fixture
def sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def forever(cls, **values):
    """Options of cls that never stop a run on their own: no iteration limit to speak of and a
    tolerance that cannot be met, with values on top."""
    o = cls()
    if hasattr(o, "max_steps"):
        o.max_steps = 2**62
    else:
        o.max_iter, o.tol = 2**62, 0.0
    for name, value in values.items():
        setattr(o, name, value)
    return o


def rhs(t, y):
    return y * -1.0


def quartic(x):
    return (x.dot(x)) ** 2 + 1.0


def quartic_grad(x):
    return x * (4.0 * x.dot(x))


X0 = Vector([0.5, -1.5, 2.0])

# (name, makes the call given the wrapped callable, which argument the wrapper replaces)
RUNS = [
    ("Matrix.apply", lambda f: Matrix(3000, 3000, 1.0).apply(f), abs),
    ("Vector.apply", lambda f: Vector(10**6, 1.0).apply(f), abs),
    ("euler", lambda f: ode.euler(f, 0.0, 1e9, X0, 1e-3), rhs),
    ("rk4", lambda f: ode.rk4(f, 0.0, 1e9, X0, 1e-3), rhs),
    ("rk45", lambda f: ode.rk45(f, 0.0, 1e9, X0, forever(ode.RK45Options, dt_max=1e-6)), rhs),
    ("numerical_grad", lambda f: optim.numerical_grad(f, Vector(10**5, 1.0)), quartic),
    ("gradient_descent grad",
     lambda g: optim.gradient_descent(quartic, g, X0, forever(optim.GDOptions, lr=1e-9)),
     quartic_grad),
    ("adam grad", lambda g: optim.adam(quartic, g, X0, forever(optim.AdamOptions)), quartic_grad),
    ("newton", lambda f: optim.newton(f, X0, forever(optim.NewtonOptions)), quartic),
    ("bfgs objective", lambda f: optim.bfgs(f, quartic_grad, X0, forever(optim.BFGSOptions)),
     quartic),
    ("bfgs grad", lambda g: optim.bfgs(quartic, g, X0, forever(optim.BFGSOptions)), quartic_grad),
]


@pytest.mark.parametrize("run", RUNS, ids=[r[0] for r in RUNS])
def test_sigint_stops_the_run_promptly(sigint, run):
    _, call, fn = run
    before = X0.numpy()
    wrapper = Interrupter(fn)
    wrapper.thread.start()
    with pytest.raises(KeyboardInterrupt):
        call(wrapper)
    wrapper.thread.join()
    assert wrapper.calls - wrapper.sent_at <= 2
    # Nothing the library built still holds the callable.
    gone = weakref.ref(wrapper)
    del wrapper
    gc.collect()
    assert gone() is None
    assert (X0.numpy().view(np.int64) == before.view(np.int64)).all()


def test_a_run_after_an_interrupt_gives_the_usual_result(sigint):
    o = ode.RK45Options()
    reference = ode.rk45(rhs, 0.0, 2.0, X0, o)
    wrapper = Interrupter(rhs)
    wrapper.thread.start()
    with pytest.raises(KeyboardInterrupt):
        ode.rk45(wrapper, 0.0, 1e9, X0, forever(ode.RK45Options, dt_max=1e-6))
    wrapper.thread.join()
    again = ode.rk45(rhs, 0.0, 2.0, X0, o)
    assert again.t == reference.t
    assert (again.y_array().view(np.int64) == reference.y_array().view(np.int64)).all()
