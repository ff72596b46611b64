"""Peak memory of the estimators' fit against the number of rows.

Each case runs in a child process of its own and reports its own peak resident memory
(ru_maxrss of the child, read in the child). The goal: memory does not depend on the row
count, for every readout and width. Cases:
- ESNRegressor(n_neurons=4000) (ridge, solver "auto": Cholesky on the streamed Gram matrix
  once the rows outnumber the state features);
- ESNRegressor(n_neurons=1000, readout="rls") (rank-1 updates fed block by block);
- ESNRegressor(n_neurons=1000, readout="lms").

Run: .venv/bin/python bench/bench_memory.py [--rows 3000 30000 200000] [--results FILE]
(`--results` replaces the section "Estimator memory against rows" of FILE).
"""

import argparse
import json
import os
import re
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
from ilvar.estimators import ESNRegressor
case = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
t = np.arange(case["rows"] + 101) * 0.05
series = np.column_stack([np.sin(t), np.cos(0.7 * t), np.sin(0.31 * t)]) + 0.01 * rng.standard_normal((t.size, 3))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
extra = {"learning_rate": 1e-4} if case["readout"] == "lms" else {}  # stable at 1000 units
ESNRegressor(n_neurons=case["units"], readout=case["readout"], sparsity=0.01, seed=1, **extra).fit(series[:-1], series[1:])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "before_mb": before / 1024}))
"""

CASES = [("ridge", 4000), ("rls", 1000), ("lms", 1000)]


def run(readout: str, units: int, rows: int) -> dict:
    case = {"readout": readout, "units": units, "rows": rows}
    output = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[3000, 30000, 200000])
    parser.add_argument("--results", help="RESULTS.md whose section is replaced")
    parser.add_argument("--only", nargs="+", choices=[kind for kind, _ in CASES],
                        default=[kind for kind, _ in CASES], help="the readouts to measure")
    args = parser.parse_args()
    load = os.getloadavg()[0]
    lines = ["## Estimator memory against rows", "",
             f"Peak resident memory of one fit in a child process (load average {load:.1f} at the start).",
             "The input series (rows x 3) is part of the figure.", "",
             "| estimator | " + " | ".join(f"{rows:,} rows" for rows in args.rows) + " |",
             "|---|" + "---|" * len(args.rows)]
    for readout, units in CASES:
        if readout not in args.only:
            continue
        cells = []
        for rows in args.rows:
            result = run(readout, units, rows)
            cells.append(f"{result['peak_mb']:.0f} MB ({result['seconds']:.1f} s)")
            print(readout, units, rows, result, flush=True)
        lines.append(f"| ESNRegressor(n_neurons={units}, readout=\"{readout}\") | " + " | ".join(cells) + " |")
    table = "\n".join(lines) + "\n"
    print(table)
    if args.results:
        text = open(args.results).read()
        pattern = re.compile(r"## Estimator memory against rows\n.*?(?=\n## |\Z)", re.S)
        text = pattern.sub(table.rstrip("\n") + "\n", text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + table
        open(args.results, "w").write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
