"""The examples run headless and write their plots, the Dask sweep matches the
in-process results bit for bit, and the installed type stubs match the module."""

import importlib.metadata
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(args, cwd, **kwargs):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, **kwargs)


def test_tour_runs(tmp_path):
    proc = run([str(EXAMPLES / "tour.py")], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "m @ m =" in proc.stdout


@pytest.mark.parametrize("name", ["lorenz", "convergence", "rosenbrock", "lstsq_fit"])
def test_plotted_example_writes_its_png(tmp_path, name):
    out = tmp_path / "plots"
    proc = run([str(EXAMPLES / f"{name}.py"), str(out)], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    png = out / f"{name}.png"
    assert f"wrote {png}" in proc.stdout
    data = png.read_bytes()
    assert data.startswith(PNG_SIGNATURE) and len(data) > 20_000
    assert sorted(p.name for p in out.iterdir()) == [png.name]


# Run in a child process: a Dask cluster leaves threads behind that would keep allocating
# in this process and disturb the tests that measure memory.
SWEEP_CHECK = """
import importlib.util, os, sys
from pathlib import Path
import numpy as np
spec = importlib.util.spec_from_file_location("sweep", sys.argv[1])
sweep = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = sweep
spec.loader.exec_module(sweep)
zetas = sweep.damping_grid(6)
with sweep.connect(None, 2) as client:
    worker_pids = set(client.run(os.getpid).values())
    results = sweep.sweep(client, zetas, progress=False)
assert len(worker_pids) == 2 and os.getpid() not in worker_pids, worker_pids
expected = sweep.sweep_sequential(zetas)
assert len(results) == len(expected) == 6
for (t, y), (t_ref, y_ref), zeta in zip(results, expected, zetas):
    assert t.dtype == y.dtype == np.float64
    assert y.shape == (len(t), 2) and t[-1] == sweep.T_END
    # Same bits in another process: no tolerance.
    assert np.array_equal(t, t_ref) and np.array_equal(y, y_ref), zeta
png = sweep.plot(zetas, results, Path(sys.argv[2]))
assert png.read_bytes().startswith(sys.argv[3].encode("latin-1"))
print("sweep ok")
"""


def test_dask_sweep_on_two_workers_equals_sequential(tmp_path):
    proc = run(["-c", SWEEP_CHECK, str(EXAMPLES / "sweep.py"), str(tmp_path),
                PNG_SIGNATURE.decode("latin-1")], cwd=tmp_path)
    assert proc.returncode == 0 and "sweep ok" in proc.stdout, proc.stdout + proc.stderr


STUB_FILES = ["__init__.pyi", "linalg.pyi", "ode.pyi", "optim.pyi"]


def test_stubs_are_installed_beside_the_module():
    installed = {str(f) for f in importlib.metadata.files("tavilon")}
    assert {f"_Tavilon-stubs/{name}" for name in STUB_FILES} <= installed


def test_stubs_are_what_the_generator_makes_of_the_module(tmp_path):
    proc = run([str(ROOT / "stubs" / "generate.py"), "--out", str(tmp_path)], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    for name in STUB_FILES:
        fresh = (tmp_path / "_Tavilon-stubs" / name).read_text()
        assert fresh == (ROOT / "stubs" / "_Tavilon-stubs" / name).read_text(), f"{name}: run make stubs"


def test_stubtest_finds_the_stubs_consistent_with_the_module(tmp_path):
    proc = run(["-m", "mypy.stubtest", "_Tavilon", "--allowlist", str(ROOT / "stubs" / "allowlist.txt")], cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_pass_mypy_strict():
    proc = run(["-m", "mypy", "--strict", "examples"], cwd=ROOT)
    assert proc.returncode == 0, proc.stdout + proc.stderr


GUIDES = [
    "README.md",
    "docs/containers.md",
    "docs/linalg.md",
    "docs/linalg-arrays.md",
    "docs/ode.md",
    "docs/optim.md",
    "docs/solve_ivp.md",
    "docs/minimize.md",
]


@pytest.mark.parametrize("guide", GUIDES)
def test_code_in_the_guides_runs(guide):
    text = (ROOT / guide).read_text()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    assert blocks, f"{guide} has no Python example"
    namespace = {"np": np}
    for block in blocks:
        exec(compile(block, guide, "exec"), namespace)
