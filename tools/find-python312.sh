#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: python3.12 on PATH first, else pyenv's.
set -euo pipefail
is312() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' 2>/dev/null; }
if command -v python3.12 >/dev/null 2>&1 && is312 "$(command -v python3.12)"; then
  command -v python3.12; exit 0
fi
roots=()
if command -v pyenv >/dev/null 2>&1; then roots+=("$(pyenv root)"); fi
roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
for root in "${roots[@]}"; do
  for candidate in $(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r); do
    if is312 "$candidate"; then echo "$candidate"; exit 0; fi
  done
done
echo "error: Python 3.12 not found. Install it (for example 'pyenv install 3.12') and retry." >&2
exit 1
