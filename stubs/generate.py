"""Regenerates the type stubs of _Tavilon from the installed module.

pybind11-stubgen writes the stub-only package _Tavilon-stubs; this script then
mends what a generator cannot know from signatures alone and writes the result to
stubs/_Tavilon-stubs/ (run through `make stubs`):

- parameters pybind11 shows as arg0, arg1, ... have no name a caller could use,
  so they become positional-only;
- the arguments the library passes to a Python callable are always floats, so in
  Callable[[...], ...] the accepted-input form "SupportsFloat | SupportsIndex"
  becomes float (otherwise a callback annotated with float would be refused);
- ODESolution.y is a list of Vector;
- Vector is iterable: Python walks it through __len__ and __getitem__ (which raises
  IndexError past the end), a fallback type checkers do not know, so the stub declares the
  __iter__ that describes it (the class has none; allowlist.txt says so to stubtest);
- `from __future__` comes first and every module the annotations name is imported.
"""

from __future__ import annotations

import argparse
import ast
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGE = "_Tavilon-stubs"
# Default option objects have no source form; the stubs show them as "...".
DEFAULT_OBJECT = r"<_Tavilon\.[a-z]+\.[A-Za-z0-9]+ object at 0x[0-9a-fA-F]+>"
ACCEPTED_FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
SEQUENCE_ITERATION = "def __iter__(self) -> collections.abc.Iterator[float]: ..."


class Mend(ast.NodeTransformer):
    def __init__(self) -> None:
        self.cls: str | None = None

    def visit_ClassDef(self, node: ast.ClassDef) -> ast.ClassDef:
        outer, self.cls = self.cls, node.name
        self.generic_visit(node)
        self.cls = outer
        if node.name == "Vector":
            at = next(i for i, s in enumerate(node.body) if getattr(s, "name", "") == "__getitem__")
            node.body.insert(at + 1, ast.parse(SEQUENCE_ITERATION).body[0])
        return node

    def visit_FunctionDef(self, node: ast.FunctionDef) -> ast.FunctionDef:
        self.generic_visit(node)
        args = node.args
        unnamed = [a for a in args.args if re.fullmatch(r"arg\d+", a.arg)]
        if unnamed and not args.posonlyargs:
            last = args.args.index(unnamed[-1]) + 1
            args.posonlyargs, args.args = args.args[:last], args.args[last:]
        if self.cls == "ODESolution" and node.name == "y":
            node.returns = ast.parse("list[_Tavilon.Vector]", mode="eval").body
        return node

    def visit_Subscript(self, node: ast.Subscript) -> ast.AST:
        self.generic_visit(node)
        if ast.unparse(node.value) == "collections.abc.Callable" and isinstance(node.slice, ast.Tuple):
            params = node.slice.elts[0]
            if isinstance(params, ast.List):
                params.elts = [
                    ast.Name("float", ast.Load()) if ast.unparse(p) == ACCEPTED_FLOAT else p
                    for p in params.elts
                ]
        return node


def mend(source: str) -> str:
    tree = Mend().visit(ast.parse(source))
    body = tree.body
    doc = body[:1] if body and isinstance(body[0], ast.Expr) else []
    future = [s for s in body if isinstance(s, ast.ImportFrom) and s.module == "__future__"]
    rest = [s for s in body[len(doc):] if s not in future]
    text = ast.unparse(ast.Module(body=doc + future + rest, type_ignores=[]))
    imported = set(re.findall(r"^import ([\w.]+)$", text, re.M))
    needed = sorted({m for m in ("numpy", "numpy.typing") if m + "." in text and m not in imported})
    if needed:
        lines = text.split("\n")
        at = next(i for i, line in enumerate(lines) if line.startswith("from __future__")) + 1
        lines[at:at] = [f"import {m}" for m in needed]
        text = "\n".join(lines)
    return text + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description="Regenerate the _Tavilon stubs.")
    parser.add_argument("--out", type=Path, default=HERE, help="folder to write _Tavilon-stubs into")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "_Tavilon", "-o", tmp,
             "--root-suffix=-stubs", "--exit-code", "--ignore-invalid-expressions", DEFAULT_OBJECT],
            check=True,
        )
        target = args.out / PACKAGE
        if target.exists():
            shutil.rmtree(target)
        target.mkdir()
        for stub in sorted((Path(tmp) / PACKAGE).glob("*.pyi")):
            (target / stub.name).write_text(mend(stub.read_text()))
            print(f"wrote {target / stub.name}")


if __name__ == "__main__":
    main()
