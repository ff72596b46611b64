#!/usr/bin/env bash
# Installs the repaired wheel into a fresh Python 3.12 virtual environment, with no compiler
# on the path and away from the source tree, and runs the smoke test against it.
#   tools/test-wheel.sh <folder holding the wheel>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
wheel_dir="$(cd "$1" && pwd)"
wheels=("$wheel_dir"/ilvar-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "expected one ilvar wheel in $wheel_dir" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
python312="$("$root/tools/find-python312.sh")"
"$python312" -m venv "$scratch/venv"
# Runtime dependencies at the versions the project pins; the wheel itself brings the rest.
grep -E '^(numpy|scikit-learn|scipy|joblib|threadpoolctl|tqdm)==' "$root/requirements.txt" > "$scratch/runtime.txt" || true
"$scratch/venv/bin/python" -m pip install -q --disable-pip-version-check -r "$scratch/runtime.txt" "${wheels[0]}"
cp "$root/tests/wheel/smoke.py" "$scratch/"
cd "$scratch"
# Only the environment's own programs: no compiler, no build tools.
env -i HOME="$scratch" PATH="$scratch/venv/bin" "$scratch/venv/bin/python" smoke.py
