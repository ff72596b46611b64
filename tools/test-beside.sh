#!/usr/bin/env bash
# Runs pytest in another virtual environment (other versions of the dependencies) on the
# ilvar that `make python-install` put into .venv, so the compiled modules need no rebuild.
# Usage: tools/test-beside.sh VENV PYTEST_ARGS...
set -euo pipefail
venv=$1
shift
# Only ilvar is staged: a path to .venv's site-packages would bring .venv's numpy and
# scikit-learn along, ahead of the environment's own.
stage=build/beside-site
installed=$(.venv/bin/python -c 'import ilvar, os; print(os.path.dirname(ilvar.__file__))')
mkdir -p "$stage"
ln -sfn "$installed" "$stage/ilvar"
"$venv/bin/python" -c '
from importlib import metadata
names = ("numpy", "scikit-learn", "scipy", "threadpoolctl", "pandas", "sktime", "aeon")
found = []
for name in names:
    try:
        found.append(f"{name} {metadata.version(name)}")
    except metadata.PackageNotFoundError:
        pass
print("testing with", ", ".join(found))'
PYTHONPATH="$PWD/$stage" exec "$venv/bin/python" -m pytest -q "$@"
