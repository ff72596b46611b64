"""Runs every Python code block of the README and the user guide, so that the guide cannot
drift from the code. The blocks of one file run in order in one namespace, in a scratch folder.
A block right after a line `<!-- not run -->` is shown but not run (it needs a cluster, say).
A document with a line `<!-- requires: sktime, aeon -->` runs only where those packages are
installed (`make test-integrations` runs it, from test_sktime.py)."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
NOT_RUN = "<!-- not run -->"
REQUIRES = re.compile(r"^<!-- requires: ([\w., -]+) -->$", re.MULTILINE)


def python_blocks(text: str) -> list[tuple[int, str]]:
    blocks = []
    for match in FENCE.finditer(text):
        if match.group(1) != "python":
            continue
        before = text[:match.start()].rstrip().splitlines()
        if before and before[-1].strip() == NOT_RUN:
            continue
        line = text.count("\n", 0, match.start(2)) + 1
        blocks.append((line, match.group(2)))
    return blocks


def test_the_collector_sees_fences_and_skips_marked_blocks() -> None:
    text = ("intro\n```python\na = 1\n```\n```sh\nmake demo\n```\n" + NOT_RUN +
            "\n```python\nraise SystemExit\n```\n```python\nb = a + 1\n```\n")
    assert python_blocks(text) == [(3, "a = 1\n"), (13, "b = a + 1\n")]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: str(path.relative_to(ROOT)))
def test_python_blocks_run(document: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    text = document.read_text()
    for requirement in REQUIRES.findall(text):
        for module in requirement.split(","):
            pytest.importorskip(module.strip())
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace: dict[str, object] = {"__name__": "__docs__"}
    for line, code in python_blocks(text):
        # Line numbers in a traceback point into the document.
        exec(compile("\n" * (line - 1) + code, str(document), "exec"), namespace)
