"""The tavilon package itself: version, records, pickling of the core's types, typing."""

import pickle
import subprocess
import sys
from importlib.metadata import version
from pathlib import Path

import numpy as np
import pytest

import _Tavilon as core
import tavilon
from tavilon import OdeResult, OptimizeResult

ROOT = Path(__file__).resolve().parent.parent


def test_version_is_the_project_version():
    assert tavilon.__version__ == version("tavilon")


def test_compiled_helpers_live_inside_the_package():
    from tavilon import _native

    assert Path(_native.__file__).parent == Path(tavilon.__file__).parent


def test_record_reads_keys_as_attributes_and_prints_them_aligned():
    r = OptimizeResult(x=np.array([1.0, 2.0]), fun=0.5, success=True, message="done")
    assert r.fun == 0.5 and r["fun"] == 0.5
    r.nit = 3
    assert r["nit"] == 3
    with pytest.raises(AttributeError):
        r.missing
    lines = repr(r).splitlines()
    assert lines == [
        "       x: [1., 2.]",
        "     fun: 0.5",
        " success: True",
        " message: 'done'",
        "     nit: 3",
    ]
    assert sorted(dir(r)) == sorted(r.keys())
    assert repr(OdeResult()) == "OdeResult()"


def test_record_round_trips_through_pickle():
    r = OdeResult(t=np.array([0.0, 1.0]), status=0)
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is OdeResult and back.status == 0
    np.testing.assert_array_equal(back.t, r.t)


def bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


SPECIAL = [0.0, -0.0, 5e-324, -1.7976931348623157e308, float("inf"), float("-inf"), 0.1, 1 / 3]


@pytest.mark.parametrize(
    "make, data",
    [
        (lambda: core.Vector(SPECIAL + [float("nan")]), lambda v: v.numpy()),
        (lambda: core.Vector(0), lambda v: v.numpy()),
        (lambda: core.Matrix(3, 3, SPECIAL + [float("nan")]), lambda m: m.numpy()),
        (lambda: core.Matrix(0, 2**40), lambda m: np.empty(0)),
        (lambda: core.Matrix(3, 0), lambda m: np.empty(0)),
    ],
)
def test_core_containers_pickle_bit_exactly(make, data):
    obj = make()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(obj, protocol))
        assert type(back) is type(obj)
        if isinstance(obj, core.Matrix):
            assert back.shape() == obj.shape()
        assert bits(data(back)) == bits(data(obj))


@pytest.mark.parametrize(
    "cls, values",
    [
        (core.ode.RK45Options, dict(rtol=1e-9, atol=0.1, dt_init=0.5, dt_min=1e-300, dt_max=3.0, max_steps=7)),
        (core.optim.GDOptions, dict(lr=0.3, tol=1e-3, max_iter=11)),
        (core.optim.AdamOptions, dict(lr=0.2, beta1=0.5, beta2=0.6, eps=1e-3, tol=1e-4, max_iter=12)),
        (core.optim.NewtonOptions, dict(tol=1e-2, max_iter=13, h=1e-4, lambda_=2.5)),
        (core.optim.BFGSOptions, dict(tol=1e-5, max_iter=2**64 - 1)),
    ],
)
def test_option_records_pickle_every_field(cls, values):
    opts = cls()
    for name, value in values.items():
        setattr(opts, name, value)
    back = pickle.loads(pickle.dumps(opts))
    assert type(back) is cls
    assert {name: getattr(back, name) for name in values} == values


def test_pickling_works_in_a_fresh_worker_process():
    # A worker unpickles after importing only what pickle names: the package must not be
    # needed there for anything but the reconstruction functions it names itself.
    payload = pickle.dumps(core.Vector([0.1, -0.0, 1e-310]))
    code = "import pickle, sys; v = pickle.loads(sys.stdin.buffer.read()); print(v.numpy().tobytes().hex())"
    out = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True)
    assert out.stdout.decode().strip() == bits([0.1, -0.0, 1e-310]).hex()


def test_package_passes_mypy_strict():
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "package/tavilon"], cwd=ROOT, capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
