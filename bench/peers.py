"""ilvar side by side with the libraries a user would pick instead.

One process, the same data and the same configuration on both sides; each entry
is the median wall time of several repeats after one warm-up run. Peers:
ReservoirPy (echo-state state collection, echo-state fit, NVAR closed loop,
RLS), numpy's normal-equation solve and scikit-learn's Ridge (ridge fit).

Prints a markdown report (results table, hot kernels as a fraction of this
machine's measured limits, machine line) and writes it to bench/RESULTS.md.
Run through `make bench-peers`, which installs the pinned peer packages.
When `make bench` has built build/bench, the C++ timings of the echo-state step
alone (bench_peers_kernels.cpp) are read too, to explain the state-collection
results. A whole run takes a few minutes; the machine should be otherwise idle.
"""

import argparse
import datetime
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import reservoirpy
import scipy
import sklearn
import threadpoolctl
from reservoirpy.nodes import NVAR, RLS, Reservoir, Ridge
from sklearn.linear_model import Ridge as SklearnRidge

import ilvar

RESULTS_PATH = Path(__file__).resolve().with_name("RESULTS.md")
REPO = Path(__file__).resolve().parent.parent

# Echo-state configuration shared by both libraries.
LEAK_RATE = 0.3
SPECTRAL_RADIUS = 0.9
INPUT_SCALING = 1.0
SEED = 7


def median_time(run, repeats):
    """Median wall time of `run()` over `repeats` timed calls after one warm-up call."""
    return paired_times([run], repeats)[0]


# Idle worker threads keep spinning for a while after a parallel call (OpenBLAS's for up to
# ~0.1 s, OpenMP's for less): a multithreaded call that starts while the other library's
# workers still spin waits for a core. Where either side runs multithreaded, each timed
# call is preceded by this pause, spent busy: a sleeping main thread lets the virtual CPU
# idle, and the next call then starts slow. Single-threaded comparisons skip it (it would
# only cool the caches of calls that last a fraction of a millisecond).
SETTLE_SECONDS = 0.2


def settle():
    end = time.perf_counter() + SETTLE_SECONDS
    while time.perf_counter() < end:
        pass


def paired_times(runs, repeats, settled=False):
    """Median wall times of several calls measured in alternation: each of `runs` (callables,
    or (run, setup) pairs, setup() running untimed before each call and its result passed
    in) is warmed up once, then the timed calls take turns, so that a slow spell of a shared
    machine weighs on every side alike."""
    runs = [run if isinstance(run, tuple) else (run, None) for run in runs]
    times = [[] for _ in runs]
    for i in range(repeats + 1):
        for (run, setup), series in zip(runs, times):
            argument = setup() if setup else None
            if settled:
                settle()
            began = time.perf_counter()
            run(argument) if setup else run()
            elapsed = time.perf_counter() - began
            if i > 0:
                series.append(elapsed)
    return [statistics.median(series) for series in times]


class Report:
    def __init__(self):
        self.rows = []  # (benchmark, ilvar seconds, peer name, peer seconds, goal or None)
        self.notes = []
        self.misses = []  # why a goal was missed, measured

    def add(self, name, ours, peer, theirs, goal=None):
        """Records one comparison; returns True when a goal is given and missed."""
        self.rows.append((name, ours, peer, theirs, goal))
        ratio = theirs / ours
        verdict = "" if goal is None else (" met" if ratio >= goal else " MISSED")
        print(f"  {name:<58} ilvar {fmt_time(ours):>9}  {peer:<22} {fmt_time(theirs):>9}"
              f"  x{ratio:6.1f}{'' if goal is None else f' (goal {goal:g}x{verdict})'}", flush=True)
        return goal is not None and ratio < goal


def fmt_time(seconds):
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} us"


# ---------------------------------------------------------------- machine limits

def machine_limits(quick):
    """Practical limits of this machine: DGEMM rate (numpy's BLAS on every core) and
    single-thread memory bandwidth (STREAM-style copy of arrays far beyond the caches)."""
    n = 1000 if quick else 4000
    a = np.random.default_rng(1).standard_normal((n, n))
    b = np.random.default_rng(2).standard_normal((n, n))
    c = np.empty((n, n))
    seconds = median_time(lambda: np.matmul(a, b, out=c), 3)
    dgemm = 2.0 * n ** 3 / seconds

    size = 2_000_000 if quick else 40_000_000  # 320 MB per array
    src = np.full(size, 1.5)
    dst = np.zeros(size)
    seconds = median_time(lambda: np.copyto(dst, src), 5)
    bandwidth = 16.0 * size / seconds  # read + write of 8 bytes per element
    return dgemm, bandwidth


# ---------------------------------------------------------------- echo-state runs

def ilvar_esn_model(units, connectivity, alpha=1e-6):
    model = ilvar.Model()
    model.addReservoir(
        ilvar.RandomSparseReservoir(units, SPECTRAL_RADIUS, connectivity, LEAK_RATE, INPUT_SCALING,
                                    include_bias=False, seed=SEED), "serial")
    model.setReadout(ilvar.RidgeReadout(alpha, include_bias=True))
    return model


def reservoirpy_reservoir(units, connectivity):
    # Dense input weights and no bias, as ilvar's W_in; recurrent density = connectivity.
    return Reservoir(units, lr=LEAK_RATE, sr=SPECTRAL_RADIUS, input_scaling=INPUT_SCALING,
                     input_connectivity=1.0, rc_connectivity=connectivity, bias=0.0,
                     activation="tanh", seed=SEED)


def fresh_matrix_seconds(rows, cols, repeats=3):
    """Time to fill a new rows x cols matrix: what writing a state series into fresh memory
    costs on this machine (page faults included), whoever computes the states."""
    return median_time(lambda: np.full((rows, cols), 0.5), repeats)


def bench_state_collection(report, quick, kernels):
    steps = 2000 if quick else 20000
    series = np.random.default_rng(3).uniform(-1.0, 1.0, (steps + 1, 1))
    inputs = np.asfortranarray(series[:-1])
    print("echo-state state collection (1-D input)")
    rates = {}
    for units in (100, 1000, 5000):
        for label, connectivity in (("5/N", 5.0 / units), ("0.1", 0.1)):
            # 2.5 million stored weights per step: both sides are bound by memory
            # traffic there, so fewer steps keep the run short; time is per 20 000 steps.
            n_steps = steps // 10 if units == 5000 and label == "0.1" else steps
            scale = steps / n_steps
            x = inputs[:n_steps]
            model = ilvar_esn_model(units, connectivity)
            model.fit(inputs[:200], series[1:201], washout_len=10)
            reservoir = reservoirpy_reservoir(units, connectivity)
            reservoir.run(x[:2])
            repeats = 3 if units == 5000 else (5 if units == 1000 else 15)
            ours, theirs = paired_times([lambda: model.predict(x), lambda: reservoir.run(x)], repeats,
                                        settled=units > 1000)
            ours, theirs = ours * scale, theirs * scale

            goal = {100: 20.0, 1000: 10.0}.get(units) if label == "5/N" else None
            missed = report.add(f"states N={units}, connectivity {label}, {steps} steps"
                                + (f" (timed on {n_steps})" if scale != 1 else ""),
                                ours, "ReservoirPy Reservoir", theirs, goal)
            rates[(units, label)] = (steps / ours, units * units * connectivity)
            if missed:
                explain_state_miss(report, units, label, steps, ours, theirs, goal, kernels)
    if 5000 in kernels and (5000, 1) in kernels:
        report.notes.append(
            f"states N=5000: above 1000 units the loop over units runs on the OpenMP team at every "
            f"step. The step alone (C++, 5/N) takes {kernels[5000]:.1f} us with the default team and "
            f"{kernels[(5000, 1)]:.1f} us with one thread: the state row and the pre-activation row "
            f"cross between the cores at every step, which eats "
            + ("all of what the split product saves" if kernels[5000] >= kernels[(5000, 1)]
               else "most of what the split product saves")
            + " at this sparsity. The threshold itself is part of the design and was kept.")
    return rates


def explain_state_miss(report, units, label, steps, ours, theirs, goal, kernels):
    per_step = lambda seconds: seconds / steps * 1e6
    write = per_step(fresh_matrix_seconds(steps, units))
    kernel = kernels.get(units)
    source = "timed in C++ without any state matrix (bench_peers_kernels.cpp, BM_PeerAdvance)"
    if not kernel:
        kernel = max(per_step(ours) - write, 0.0)
        source = "ilvar's step less that write (run `make bench` for the step timed alone in C++)"
    nnz = units * units * (5.0 / units if label == "5/N" else 0.1)
    report.misses.append(
        f"states N={units}, {label}: the goal needs ilvar at {per_step(theirs) / goal:.2f} us per step "
        f"(ReservoirPy: {per_step(theirs):.2f} us); ilvar takes {per_step(ours):.2f} us. Two costs set "
        f"the floor. Writing the {steps} x {units} state matrix into fresh memory costs {write:.2f} us per "
        f"step on this machine (numpy filling the same size, page faults included); every library pays it. "
        f"The step itself costs {kernel:.2f} us ({source}): {nnz:.0f} stored weights gathered in their "
        f"fixed summation order on one thread (units <= 1000 never use the team) and {units} tanh "
        f"evaluations (libmvec, AVX-512). Even with nothing else per step, ilvar would be at most "
        f"{per_step(theirs) / (write + kernel):.1f}x faster than ReservoirPy here"
        + (f"; the goal would need ReservoirPy at {goal * (write + kernel):.2f} us per step"
           if per_step(theirs) / (write + kernel) < goal else
           f"; the remaining {max(per_step(ours) - write - kernel, 0.0):.2f} us per step are the model's "
           f"per-row handling (input row copy, virtual advance call, state tile), the readout's "
           f"prediction over the states and the Python conversions, too much for the goal")
        + ". ReservoirPy's step is mostly Python overhead around the same kind of sparse product "
        "and vectorised tanh.")


def cpp_step_kernels():
    """Per-step times (us) of the echo-state step alone at 5/N connectivity, keyed by unit
    count, from the C++ benchmark binary of `make bench` when it has been built; the key
    (5000, 1) holds the 5000-unit step with a one-thread OpenMP team."""
    import json
    import subprocess
    binary = REPO / "build" / "bench" / "bench" / "ilvar_bench"
    if not binary.exists():
        return {}

    def run(threads):
        env = dict(os.environ)
        if threads:
            env["OMP_NUM_THREADS"] = str(threads)
        output = subprocess.run(
            [str(binary), "--benchmark_filter=PeerAdvance/units:[0-9]+/per_unit:5",
             "--benchmark_format=json", "--benchmark_repetitions=3",
             "--benchmark_report_aggregates_only=true"],
            capture_output=True, text=True, timeout=300, check=True, env=env).stdout
        times = {}
        for entry in json.loads(output)["benchmarks"]:
            if entry.get("aggregate_name") == "median" and entry["time_unit"] == "ns":
                times[int(entry["name"].split("units:")[1].split("/")[0])] = entry["real_time"] / 1e3
        return times

    try:
        kernels = run(None)
        single = run(1)
        if 5000 in single:
            kernels[(5000, 1)] = single[5000]
        return kernels
    except (OSError, subprocess.SubprocessError, ValueError, KeyError, IndexError):
        return {}


def bench_esn_fit(report, quick, kernels):
    steps = 5000 if quick else 50000
    units, washout, alpha = 1000, 100, 10.0
    series = np.random.default_rng(4).uniform(-1.0, 1.0, (steps + 1, 1))
    inputs, targets = np.asfortranarray(series[:-1]), np.asfortranarray(series[1:])
    print(f"echo-state fit (N={units}, connectivity 5/N, {steps} steps, washout {washout}, ridge {alpha:g})")

    model = ilvar_esn_model(units, 5.0 / units, alpha)
    esn = reservoirpy_reservoir(units, 5.0 / units) >> Ridge(ridge=alpha, fit_bias=True)
    esn.fit(inputs[:200], targets[:200], warmup=washout)  # initialises the weights
    ours, theirs = paired_times([lambda: model.fit(inputs, targets, washout_len=washout),
                                 lambda: esn.fit(inputs, targets, warmup=washout)], 3, settled=True)
    missed = report.add(f"ESN fit N={units}, 5/N, {steps} steps (states + ridge)", ours,
                        "ReservoirPy Res>>Ridge", theirs, 5.0)
    report.notes.append(
        "ESN fit: ilvar penalises the bias like every weight; ReservoirPy's Ridge centres "
        "the data and leaves the bias unpenalised. Same cost: one Gram matrix of the "
        "states and one symmetric solve.")
    if missed:
        kept = steps - washout
        states = np.random.default_rng(8).uniform(-1.0, 1.0, (kept, units))
        gram = median_time(lambda: states.T @ states, 3)
        write = fresh_matrix_seconds(kept, units)
        kernel = kernels.get(units)
        floor = gram + write + (kernel * 1e-6 * steps if kernel else 0.0)
        report.misses.append(
            f"ESN fit: any ridge fit on these {kept} x {units} states forms their Gram matrix: numpy's "
            f"BLAS (symmetric product, all cores) takes {fmt_time(gram)} for it alone. Writing the states "
            f"into fresh memory takes {fmt_time(write)}"
            + (f", and stepping the reservoir {steps} times at least {fmt_time(kernel * 1e-6 * steps)} "
               f"(the C++ step time)" if kernel else "")
            + f". Against ReservoirPy's {fmt_time(theirs)}, a fit with these costs alone would be at most "
            f"{theirs / floor:.1f}x faster; ilvar takes {fmt_time(ours)} (Eigen's Gram kernels on the "
            f"lower triangle run at about the rate of numpy's BLAS).")


# ---------------------------------------------------------------- ridge alone

def bench_ridge(report, quick):
    alpha = 10.0
    sizes = [(5000, 200, 3), (500, 1000, 1)] if quick else [(50000, 1000, 3), (2000, 5000, 1)]
    gram_rate = None
    for n, f, m in sizes:
        print(f"ridge fit alone (n={n}, f={f}, m={m}, alpha {alpha:g}, bias column penalised)")
        rng = np.random.default_rng(5)
        X = np.asfortranarray(rng.uniform(-1.0, 1.0, (n, f)))
        Y = np.asfortranarray(X[:, :m] + 0.1 * rng.standard_normal((n, m)))

        readout = ilvar.RidgeReadout(alpha, include_bias=True)

        def numpy_solve():
            Xa = np.hstack([X, np.ones((n, 1))])
            return np.linalg.solve(Xa.T @ Xa + alpha * np.eye(f + 1), Xa.T @ Y)

        def sklearn_fit():
            Xa = np.hstack([X, np.ones((n, 1))])
            return SklearnRidge(alpha=alpha, fit_intercept=False).fit(Xa, Y).coef_

        ours, theirs_numpy, theirs_sklearn = paired_times(
            [lambda: readout.fit(X, Y), numpy_solve, sklearn_fit], 3, settled=True)
        weights = readout.getWeights()
        reference = numpy_solve()
        difference = np.max(np.abs(weights - reference)) / np.max(np.abs(reference))
        solver = readout.getEffectiveSolver().name
        label = f"ridge n={n}, f={f}, m={m} ({solver})"
        missed = report.add(label, ours, "numpy normal equations", theirs_numpy, 1.0)
        report.add(label, ours, "scikit-learn Ridge", theirs_sklearn)
        if missed:
            copy = median_time(lambda: np.array(X, order="F", copy=True), 3)
            Xa = np.hstack([X, np.ones((n, 1))])  # C order, as in numpy_solve: a symmetric product
            gram = median_time(lambda: Xa.T @ Xa, 3)
            del Xa
            budget = theirs_numpy - copy - (0.1 if (n, f) == (50000, 1000) else 0.0)
            report.misses.append(
                f"ridge n={n}, f={f}: ilvar {fmt_time(ours)} against numpy's {fmt_time(theirs_numpy)}. "
                f"The module copies every argument into a fresh column-major matrix ({fmt_time(copy)} for "
                f"this X; numpy's side pays a similar copy in np.hstack). To be no slower, ilvar's Gram "
                f"product would have to take at most {fmt_time(budget)} (numpy's time, less that copy"
                + (" and about 0.1 s for the LDLT factorisation the readout uses, the right-hand side "
                   "and the column sums, timed in C++" if (n, f) == (50000, 1000) else "")
                + f"), while numpy's BLAS needs {fmt_time(gram)} for the same product (a symmetric "
                f"product, all cores). ilvar forms it with Eigen's multithreaded kernels on the lower triangle (5/8 of "
                f"the full product's multiply-adds); Eigen's general product runs at about 85 % of "
                f"OpenBLAS's DGEMM rate on this processor (measured separately), and OpenBLAS's own "
                f"symmetric product is the numpy figure above, so a BLAS dependency would not close the gap.")
        if solver == "CHOLESKY":
            gram_rate = 2.0 * n * f * f / ours  # whole fit counted as Gram time
    return gram_rate


# ---------------------------------------------------------------- NVAR closed loop

def bench_nvar(report, quick):
    # Ridge 1e-3: both closed loops then stay on the attractor for the 1000 steps (with the
    # NG-RC study's 2.5e-6, fitted to the next sample directly, both diverge to inf/NaN).
    train, generated, warmup, alpha = 400, 1000, 2, 1e-3
    series = ilvar.datasets.lorenz63(train + warmup + 2)
    inputs = np.asfortranarray(series[:train + warmup])
    targets = np.asfortranarray(series[1:train + warmup + 1])
    print(f"NVAR on Lorenz-63 (2 lags, order 2, {train} training points, {generated} generated steps)")
    no_prime = np.empty((0, 3))

    def ilvar_model():
        model = ilvar.Model()
        model.addReservoir(ilvar.NvarReservoir(2, 2), "serial")
        model.setReadout(ilvar.RidgeReadout(alpha, include_bias=True))
        return model

    def reservoirpy_model():
        return NVAR(delay=2, order=2, strides=1) >> Ridge(ridge=alpha, fit_bias=True)

    def reservoirpy_loop(model):
        x = targets[-1]
        out = np.empty((generated, 3))
        for i in range(generated):
            x = model(x)
            out[i] = x
        return out

    ours_fit, theirs_fit = paired_times(
        [(lambda model: model.fit(inputs, targets, washout_len=warmup), ilvar_model),
         (lambda model: model.fit(inputs, targets, warmup=warmup), reservoirpy_model)], 9)
    report.add(f"NVAR fit ({train} points)", ours_fit, "ReservoirPy NVAR>>Ridge", theirs_fit)

    def fitted(make, fit):
        def setup():
            model = make()
            fit(model)
            return model
        return setup

    ours, theirs = paired_times(
        [(lambda model: model.predictGenerative(no_prime, generated),
          fitted(ilvar_model, lambda m: m.fit(inputs, targets, washout_len=warmup))),
         (reservoirpy_loop,
          fitted(reservoirpy_model, lambda m: m.fit(inputs, targets, warmup=warmup)))], 9)
    report.add(f"NVAR closed loop ({generated} steps)", ours, "ReservoirPy NVAR>>Ridge", theirs, 10.0)
    report.notes.append(
        f"NVAR: Lorenz-63 from ilvar.datasets, 2 lags, order 2 (27 features and a bias), ridge "
        f"{alpha:g} on both sides (with the NG-RC study's 2.5e-6 both closed loops diverge within the "
        f"{generated} steps). ilvar generates with predictGenerative; ReservoirPy with its usual loop "
        f"x = model(x), one call per step.")


# ---------------------------------------------------------------- online learning

def bench_rls(report, quick):
    rows, features = (2000 if quick else 10000), 200
    rng = np.random.default_rng(6)
    X = np.asfortranarray(rng.standard_normal((rows, features)))
    Y = np.asfortranarray(X @ rng.standard_normal((features, 1)) + 0.1 * rng.standard_normal((rows, 1)))
    print(f"RLS (lambda 1, {rows} rows of {features} features, no bias on either side)")

    readout = ilvar.RlsReadout(1.0, 1.0, include_bias=False)
    node = RLS(alpha=1.0, forgetting=1.0, fit_bias=False)
    ours, theirs = paired_times([lambda: readout.fit(X, Y), lambda: node.fit(X, Y)], 5)
    report.add(f"RLS fit, {rows} rows x {features} features", ours, "ReservoirPy RLS", theirs, 5.0)
    return rows / ours, features


# ---------------------------------------------------------------- report

def machine_line():
    model = platform.processor()
    flags = set()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    isa = "/".join(name for name, flag in (("AVX-512F", "avx512f"), ("AVX2", "avx2"), ("FMA", "fma"))
                   if flag in flags) or "SSE2"
    blas = ", ".join(f"{info['internal_api']} {info['version']} ({info.get('architecture', '?')}, "
                     f"{info['num_threads']} threads)" for info in threadpoolctl.threadpool_info()
                     if info["user_api"] == "blas")
    return (f"{model}, {os.cpu_count()} cores, {isa}; Linux {platform.release()}; Python "
            f"{platform.python_version()}; ilvar {ilvar_version()} ({ilvar_build()}); numpy "
            f"{np.__version__} with {blas}; scipy {scipy.__version__}; ReservoirPy "
            f"{reservoirpy.__version__}; scikit-learn {sklearn.__version__}")


def ilvar_version():
    try:
        from importlib.metadata import version
        return version("ilvar")
    except Exception:
        return "?"


def ilvar_build():
    """Build flags of the installed module, read from the build tree of `make python-install`."""
    cache = REPO / "build" / "python" / "CMakeCache.txt"
    try:
        text = cache.read_text()
    except OSError:
        return "build flags unknown"
    native = any(line.startswith("ILVAR_NATIVE:BOOL=") and line.split("=", 1)[1].upper() in ("ON", "1", "TRUE")
                 for line in text.splitlines())
    return "native ISA build" if native else "portable build"


def render(report, limits, rates, gram_rate, rls, started, loads):
    dgemm, bandwidth = limits
    lines = [
        "# ilvar against its peers",
        "",
        f"Measured by `make bench-peers` (bench/peers.py) on {started:%Y-%m-%d %H:%M} UTC.",
        "Median wall time of several repeats after a warm-up, one process, same data and",
        "configuration on both sides; the calls of the two sides alternate. Where either side",
        f"runs multithreaded (ESN fit, ridge, N = 5000), each call follows a {SETTLE_SECONDS:g} s pause",
        "so that the other side's idle worker threads no longer spin.",
        "Ratio = peer time / ilvar time (above 1: ilvar is faster).",
        "",
        "| benchmark | ilvar | peer | peer time | ratio | goal |",
        "|---|---:|---|---:|---:|---|",
    ]
    for name, ours, peer, theirs, goal in report.rows:
        ratio = theirs / ours
        verdict = "" if goal is None else (f"≥ {goal:g}× {'met' if ratio >= goal else '**missed**'}")
        lines.append(f"| {name} | {fmt_time(ours)} | {peer} | {fmt_time(theirs)} | {ratio:.1f}× | {verdict} |")
    lines += [
        "",
        "## Hot kernels against this machine's limits",
        "",
        f"Measured limits: DGEMM {dgemm / 1e9:.1f} GFLOP/s (numpy's BLAS, all cores, n = 4000);",
        f"memory bandwidth {bandwidth / 1e9:.1f} GB/s (one thread, STREAM-style copy of 320 MB arrays,",
        "16 bytes per element). Each rate below is end to end (the whole call), so it is a lower",
        "bound of the kernel's own rate.",
        "",
        "| kernel | rate | cost model | fraction of limit |",
        "|---|---:|---|---:|",
    ]
    for (units, label), (steps_per_second, nnz) in rates.items():
        bytes_rate = steps_per_second * 12.0 * nnz
        flop_rate = steps_per_second * 2.0 * nnz
        lines.append(
            f"| sparse step N={units}, {label} ({nnz:.0f} weights) | {steps_per_second:,.0f} steps/s | "
            f"12·nnz bytes, 2·nnz flops | {bytes_rate / bandwidth:.2f} of bandwidth, "
            f"{flop_rate / dgemm:.3f} of DGEMM |")
    if gram_rate:
        lines.append(f"| Gram matrix (ridge fit n=50000, f=1000) | {gram_rate / 1e9:.1f} GFLOP/s | "
                     f"2·n·f² flops (full product; ilvar performs 5/8 of them) | {gram_rate / dgemm:.2f} of DGEMM |")
    if rls:
        rls_rows, features = rls
        rls_rate = rls_rows * 4.0 * features ** 2
        lines.append(f"| RLS rank-1 update (D={features}) | {rls_rows:,.0f} rows/s | 4·D² flops per row | "
                     f"{rls_rate / dgemm:.2f} of DGEMM ({rls_rate / 1e9:.1f} GFLOP/s) |")
    if report.misses:
        lines += ["", "## Goals missed, and why", ""]
        lines += [f"- {text}" for text in report.misses]
    lines += ["", "## Notes", ""]
    lines += [f"- {note}" for note in report.notes]
    lines += [
        f"- Load average at start / end: {loads[0]:.2f} / {loads[1]:.2f} (the machine should be idle).",
        "",
        "## Machine",
        "",
        machine_line(),
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, to check the script; does not write RESULTS.md")
    parser.add_argument("--only", default="",
                        help="comma-separated sections to run (states, esn, ridge, nvar, rls); "
                             "does not write RESULTS.md")
    args = parser.parse_args()
    sections = set(args.only.split(",")) if args.only else {"states", "esn", "ridge", "nvar", "rls"}
    partial = args.quick or bool(args.only)

    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = os.getloadavg()[0]
    print(machine_line(), flush=True)
    limits = machine_limits(args.quick)
    print(f"limits: DGEMM {limits[0] / 1e9:.1f} GFLOP/s, copy bandwidth {limits[1] / 1e9:.1f} GB/s", flush=True)
    report = Report()
    kernels = cpp_step_kernels() if not args.quick else {}
    rates = bench_state_collection(report, args.quick, kernels) if "states" in sections else {}
    if "esn" in sections:
        bench_esn_fit(report, args.quick, kernels)
    gram_rate = bench_ridge(report, args.quick) if "ridge" in sections else None
    if "nvar" in sections:
        bench_nvar(report, args.quick)
    rls = bench_rls(report, args.quick) if "rls" in sections else None
    text = render(report, limits, rates, gram_rate, rls, started, (load_start, os.getloadavg()[0]))
    print()
    print(text)
    if not partial:
        RESULTS_PATH.write_text(text)
        print(f"written to {RESULTS_PATH}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
