"""How long `import ilvar` takes, and that it loads none of the optional frameworks.

Each repeat imports ilvar in a fresh interpreter (`python -X importtime`) and records the
cumulative time of the `ilvar` import; the median is reported beside the load of the machine.
The integrations (ilvar.sktime, ilvar.aeon), the search and the cluster code are imported
only when used, so none of sktime, aeon, pandas, Optuna, Dask or scikit-learn may appear.

Run: make bench-import (or .venv/bin/python bench/bench_import.py [repeats]).
"""

import os
import statistics
import subprocess
import sys

OPTIONAL = ("sktime", "aeon", "pandas", "optuna", "dask", "distributed", "sklearn")
CHECK = f"import sys, ilvar; print([m for m in {OPTIONAL!r} if m in sys.modules])"


def import_microseconds() -> int:
    result = subprocess.run([sys.executable, "-X", "importtime", "-c", "import ilvar"],
                            capture_output=True, text=True, check=True)
    # Lines: "import time: self [us] | cumulative | imported package"; the top-level
    # ilvar line holds the cumulative time of everything it imported.
    for line in result.stderr.splitlines():
        fields = [field.strip() for field in line.removeprefix("import time:").split("|")]
        if len(fields) == 3 and fields[2] == "ilvar":
            return int(fields[1])
    raise RuntimeError("no ilvar line in the import-time report")


def main(repeats: int) -> int:
    loaded = subprocess.run([sys.executable, "-c", CHECK], capture_output=True, text=True,
                            check=True).stdout.strip()
    times = [import_microseconds() for _ in range(repeats)]
    load = os.getloadavg()[0]
    print(f"import ilvar: median {statistics.median(times) / 1000:.1f} ms over {repeats} fresh "
          f"interpreters (min {min(times) / 1000:.1f} ms), load average {load:.2f}")
    print(f"optional frameworks loaded by import ilvar: {loaded}")
    return 0 if loaded == "[]" else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20))
