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


@pytest.mark.parametrize(
    "name", ["lorenz", "convergence", "rosenbrock", "lstsq_fit", "modes", "curve_fit", "robertson"]
)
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


# What works at run time must pass the type check: a Vector is iterated through __len__ and
# __getitem__, which type checkers do not know of by themselves.
ITERATION = """
import _Tavilon as tv

v = tv.Vector([1.0, 2.0, 3.0])
items: list[float] = list(v)
total = 0.0
for c in v:
    total += c
a, b, c = v
back: list[float] = list(reversed(v))
has = 2.0 in v
pairs = dict(zip(["a", "b", "c"], v))
"""


def test_stubs_accept_what_works_at_run_time(tmp_path):
    exec(ITERATION, {})
    (tmp_path / "iteration.py").write_text(ITERATION)
    proc = run(["-m", "mypy", "--strict", "--no-incremental", "iteration.py"], cwd=tmp_path)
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
    "docs/roots.md",
    "docs/fitting.md",
]


def python_blocks(guide):
    text = (ROOT / guide).read_text()
    return [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]


def test_every_guide_has_python_examples():
    assert all(python_blocks(guide) for guide in GUIDES)


# Each block on its own, in a namespace of its own, as a reader would paste it: a block
# that leans on an import or a name from an earlier one fails here.
@pytest.mark.parametrize("guide, index", [(g, i) for g in GUIDES for i in range(len(python_blocks(g)))])
def test_each_code_block_of_the_guides_runs_on_its_own(guide, index):
    block = python_blocks(guide)[index]
    exec(compile(block, f"{guide} block {index + 1}", "exec"), {"__name__": "__main__"})


# Numbers a guide prints, with the comment that shows them: (guide, the print line's
# start, what it prints). The block runs as above and its output must hold the number.
PRINTED = [
    ("README.md", "print(res.success, res.x, res.nfev)", " 129"),
    ("docs/linalg-arrays.md", "print(rank, f\"{np.max(np.abs(x - coef)):.1e}\")", "14 1.6e-06"),
]


@pytest.mark.parametrize("guide, line, printed", PRINTED)
def test_guides_print_the_numbers_they_show(guide, line, printed, capsys):
    block = next(b for b in python_blocks(guide) if line in b)
    comment = next(ln for ln in block.splitlines() if ln.startswith(line)).split("#", 1)[1]
    assert printed.strip() in comment
    exec(compile(block, guide, "exec"), {"__name__": "__main__"})
    assert any(ln.endswith(printed) or ln == printed for ln in capsys.readouterr().out.splitlines())


# README's error table, row by row (keyed by the first cell): calls that must raise as the
# row says, with the message given, if any, at the start.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ERROR_ROWS = {
    "`std::invalid_argument` (wrong shapes, sizes, arguments)": [
        ("tv.Matrix(2, 3) + tv.Matrix(3, 2)", ValueError, "Shape mismatch: (2,3) vs (3,2)"),
        ("tv.Vector(3) + tv.Vector(2)", ValueError, "vector size mismatch: 3 vs 2"),
        ("tv.Vector(2) / 0", ValueError, "division by zero"),
    ],
    "`std::length_error` (a shape too large to address)": [
        ("tv.Matrix(0, 2**62).numpy()", ValueError, "Matrix(0x4611686018427387904) is too big"),
        ("tv.Vector(2**62)", ValueError, None),
    ],
    "`std::out_of_range` (indices)": [
        ("tv.Matrix(2, 3)[2, 0]", IndexError, "Index (2,0) out of range for 2x3"),
        ("tv.Vector(3)[3]", IndexError, "vector index 3is out of range"),
    ],
    "`std::runtime_error` (numerical failures, empty reductions)": [
        ("tv.linalg.lu(tv.Matrix(2, 2))", RuntimeError, "matrix is singular (pivot ~ 0)"),
        ("tv.Vector(0).mean()", RuntimeError, "Cannot take mean of empty vector"),
    ],
    # 2**45 doubles are more than any address space holds.
    "`std::bad_alloc`": [] if UNDER_ASAN else [("tv.Vector(2**45)", MemoryError, None)],
    "an exception raised by your callable": [
        ("tv.Vector([1.0]).apply(lambda x: 1 / 0)", ZeroDivisionError, "division by zero"),
    ],
    "a callable result that does not convert": [
        ("tv.Vector([1.0]).apply(lambda x: 'a')", RuntimeError, "Unable to cast Python instance of type "),
    ],
    "wrong argument types or counts, negative sizes or indices": [
        ("tv.Vector(3)[-1]", TypeError, "__getitem__(): incompatible function arguments. "),
        ("tv.Matrix(-1, 2)", TypeError, None),
        ("tv.Vector(3).dot()", TypeError, None),
        ("tv.Vector('ab')", TypeError, None),
    ],
}


def readme_error_rows():
    section = (ROOT / "README.md").read_text().split("## Errors", 1)[1]
    table = next(p for p in section.split("\n\n") if p.startswith("| "))
    return [row.split(" | ")[0][2:] for row in table.splitlines()[2:]]


def test_every_row_of_the_readme_error_table_is_checked():
    assert set(readme_error_rows()) == set(ERROR_ROWS)


@pytest.mark.parametrize("row", list(ERROR_ROWS))
def test_readme_error_table_row(row):
    import _Tavilon as tv

    for code, exc, message in ERROR_ROWS[row]:
        with pytest.raises(exc) as info:
            eval(code, {"tv": tv})
        assert type(info.value) is exc, code
        assert message is None or str(info.value).startswith(message), (code, str(info.value))


@pytest.mark.parametrize("code", ["tv.Vector(-1)", "tv.Vector(2.5)"])
def test_readme_exception_to_the_type_error_row(code):
    import _Tavilon as tv

    with pytest.raises(ValueError, match=r"^expected 1d array$"):
        eval(code, {"tv": tv})
