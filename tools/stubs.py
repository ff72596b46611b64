"""Generates the type stubs of the package's compiled modules with pybind11-stubgen.

    python tools/stubs.py           # write python/ilvar/<module>.pyi for each compiled module
    python tools/stubs.py --check   # regenerate into a temporary folder; fail if they differ

The stubs are generated from the installed package, so run it after `make python-install`.
"""

from __future__ import annotations

import argparse
import difflib
import importlib.machinery
import pkgutil
import subprocess
import sys
import tempfile
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent.parent / "python" / "ilvar"

# Both readouts name their enumeration `Solver`, so the generator cannot tell which class a
# default such as `<Solver.AUTO: 0>` belongs to; those defaults are written as `...`.
STUBGEN_OPTIONS = ["--ignore-invalid-expressions", r"<Solver\.\w+: \d+>"]


def compiled_modules() -> list[str]:
    import ilvar

    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = []
    for info in pkgutil.iter_modules(ilvar.__path__):
        found = importlib.machinery.PathFinder.find_spec(info.name, ilvar.__path__)
        if found is not None and found.origin is not None and found.origin.endswith(suffixes):
            names.append(f"ilvar.{info.name}")
    return sorted(names)


def generate(output_dir: Path) -> dict[str, str]:
    modules = compiled_modules()
    subprocess.run([sys.executable, "-m", "pybind11_stubgen", *STUBGEN_OPTIONS, "--exit-code",
                    "-o", str(output_dir), *modules], check=True, capture_output=True, text=True)
    return {name: (output_dir / "ilvar" / f"{name.split('.')[-1]}.pyi").read_text()
            for name in modules}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="fail if the committed stubs differ from freshly generated ones")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        try:
            stubs = generate(Path(folder))
        except subprocess.CalledProcessError as error:
            sys.stderr.write(error.stdout + error.stderr)
            return 1
    status = 0
    for name, text in stubs.items():
        committed = PACKAGE_DIR / f"{name.split('.')[-1]}.pyi"
        if not args.check:
            committed.write_text(text)
            print(f"wrote {committed}")
            continue
        old = committed.read_text() if committed.exists() else ""
        if old != text:
            status = 1
            sys.stderr.writelines(difflib.unified_diff(
                old.splitlines(keepends=True), text.splitlines(keepends=True),
                f"committed {committed.name}", f"generated {committed.name}"))
    if args.check and status:
        sys.stderr.write("the committed stubs are stale: run `python tools/stubs.py` and commit\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
