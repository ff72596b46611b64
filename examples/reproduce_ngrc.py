"""Reproduce next-generation reservoir computing on Lorenz-63 with ilvar.

Gauthier, Bollt, Griffith and Barbosa, "Next generation reservoir computing",
Nature Communications 12:5564 (2021), Fig. 2. Their protocol, followed here:

- data: Lorenz-63 (sigma 10, rho 28, beta 8/3) integrated with scipy's
  solve_ivp, method RK23 at its default tolerances (rtol 1e-3, atol 1e-6),
  sampled at dt = 0.025 from the initial point the study used;
- features: the current and the previous sample (2 lags, skip 1) and all
  their monomials of degree 1 and 2: 6 linear + 21 quadratic features; the
  study's constant feature is the bias of the ridge readout (include_bias),
  penalised like every other weight, as in the study;
- ridge regression with alpha = 2.5e-6, after a warm-up of 5 time units, on
  400 training points (10 time units);
- training NRMSE: one-step predictions of x(t+1) over the 400 training
  points; test NRMSE: the closed-loop forecast over one Lyapunov time
  (1.104 time units = 44 samples); both are
  sqrt(mean squared error over all three components / total variance), where
  the total variance is that of all three components pooled into one sample
  (numpy.var of the whole run, 135 time units: warm-up, training and the
  study's 120 test time units). As in the study's code, the 44-sample test
  window starts at the last training sample, from which the forecast starts,
  so it holds that sample and the first 43 forecast steps;
- 10 trials: trial k is that whole run shifted by 10 k time units along one
  long trajectory, so the training windows start at 5, 15, ..., 95 time units.

One difference in form: the study's readout learns the increment
x(t+1) - x(t) and adds x(t) back. ilvar's closed loop (predictGenerative)
feeds each model output back as the next input, so here the readout learns
x(t+1) directly. The linear features contain x(t), so both fit the same
family of maps; only the tiny ridge penalty on the identity part of the
weights differs. A plain numpy transcription of the increment form is run
on the same data as a cross-check.

Run: make reproduce (installs scipy, used by this example only).
"""

import sys
import time

import numpy as np
from numpy.typing import ArrayLike, NDArray

from scipy.integrate import solve_ivp

import ilvar
from ilvar.metrics import nrmse

DT = 0.025
WARMUP, TRAIN, TEST = 5.0, 10.0, 120.0  # time units, as in the study
LYAPUNOV_TIME = 1.104
ALPHA = 2.5e-6
N_TRIALS, TRIAL_SHIFT = 10, 10.0
X0 = (17.67715816276679, 12.931379185960404, 43.91404334248268)  # the study's initial point
PAPER = {"train": (1.06e-4, 0.01e-4), "test": (2.40e-3, 0.53e-3)}

WARMUP_PTS = round(WARMUP / DT)  # 200
TRAIN_PTS = round(TRAIN / DT)  # 400
WARMTRAIN_PTS = WARMUP_PTS + TRAIN_PTS  # 600
RUN_PTS = round((WARMUP + TRAIN + TEST) / DT)  # 5400 steps, 5401 samples per run
LYAP_PTS = round(LYAPUNOV_TIME / DT)  # 44


def lorenz(_t: float, state: NDArray[np.float64]) -> list[float]:
    x, y, z = state
    return [10.0 * (y - x), x * (28.0 - z) - y, x * y - 8.0 / 3.0 * z]


def trajectory() -> NDArray[np.float64]:
    """One RK23 run long enough for every trial; rows are time steps."""
    span = (N_TRIALS - 1) * TRIAL_SHIFT + WARMUP + TRAIN + TEST
    n_steps = round(span / DT)
    solution = solve_ivp(lorenz, (0.0, span), X0, method="RK23",
                         t_eval=np.linspace(0.0, span, n_steps + 1))
    if not solution.success:
        raise RuntimeError(f"solve_ivp failed: {solution.message}")
    samples: NDArray[np.float64] = solution.y.T
    return samples


def run_trial(run: NDArray[np.float64]) -> tuple[float, float, float]:
    """The study's protocol on one run of RUN_PTS + 1 samples, with ilvar."""
    total_variance = float(np.var(run))
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(num_lags=2, polynomial_order=2), "serial")
    model.setReadout(ilvar.RidgeReadout(alpha=ALPHA, include_bias=True))

    # Input row j is sample j, its target sample j + 1. The first WARMUP_PTS - 1
    # rows only warm up the lag buffer; the fit uses the 400 pairs whose
    # targets are samples WARMUP_PTS .. WARMTRAIN_PTS - 1.
    inputs, targets = run[: WARMTRAIN_PTS - 1], run[1:WARMTRAIN_PTS]
    model.fit(inputs, targets, washout_len=WARMUP_PTS - 1)
    train_pred = model.predict(inputs, reset_state_before_predict=True)[WARMUP_PTS - 1 :]
    train_nrmse = nrmse(targets[WARMUP_PTS - 1 :], train_pred, variance=total_variance)

    # The lag buffer holds sample WARMTRAIN_PTS - 2; feeding the last training
    # sample makes the first generated row the forecast of sample WARMTRAIN_PTS.
    start = WARMTRAIN_PTS - 1
    forecast = model.predictGenerative(run[start : start + 1], LYAP_PTS)
    window = np.vstack([run[start], forecast[: LYAP_PTS - 1]])
    test_nrmse = nrmse(run[start : start + LYAP_PTS], window, variance=total_variance)
    # The same horizon counted strictly after the last training sample.
    strict_nrmse = nrmse(run[start + 1 : start + 1 + LYAP_PTS], forecast, variance=total_variance)
    return train_nrmse, test_nrmse, strict_nrmse


def run_trial_increment_form(run: NDArray[np.float64]) -> tuple[float, float]:
    """Plain numpy transcription of the study's increment readout, for comparison."""
    total_variance = float(np.var(run))

    def features(current: NDArray[np.float64], previous: NDArray[np.float64]) -> NDArray[np.float64]:
        linear = np.concatenate([current, previous])
        quadratic = [linear[i] * linear[j] for i in range(6) for j in range(i, 6)]
        return np.concatenate([[1.0], linear, quadratic])

    rows = range(WARMUP_PTS - 1, WARMTRAIN_PTS - 1)
    states = np.array([features(run[j], run[j - 1]) for j in rows])
    increments = run[WARMUP_PTS:WARMTRAIN_PTS] - run[WARMUP_PTS - 1 : WARMTRAIN_PTS - 1]
    gram = states.T @ states + ALPHA * np.identity(states.shape[1])
    weights = increments.T @ states @ np.linalg.pinv(gram)  # the study's formula
    train_pred = run[WARMUP_PTS - 1 : WARMTRAIN_PTS - 1] + states @ weights.T
    train_nrmse = nrmse(run[WARMUP_PTS:WARMTRAIN_PTS], train_pred, variance=total_variance)

    current, previous = run[WARMTRAIN_PTS - 1], run[WARMTRAIN_PTS - 2]
    window = [current]
    for _ in range(LYAP_PTS - 1):
        current, previous = current + weights @ features(current, previous), current
        window.append(current)
    start = WARMTRAIN_PTS - 1
    test_nrmse = nrmse(run[start : start + LYAP_PTS], np.array(window), variance=total_variance)
    return train_nrmse, test_nrmse


def mean_std(values: ArrayLike) -> tuple[float, float]:
    array = np.asarray(values)
    return array.mean(), array.std(ddof=1)


def main() -> int:
    began = time.perf_counter()
    print("NG-RC on Lorenz-63 (Gauthier et al., Nat. Commun. 12:5564, 2021, Fig. 2) with ilvar")
    print(f"data: scipy solve_ivp RK23, default tolerances, dt = {DT}, from {X0}")
    print(f"model: NvarReservoir(num_lags=2, polynomial_order=2) = 6 linear + 21 quadratic features,"
          f" RidgeReadout(alpha={ALPHA}, include_bias=True) (the bias is the study's constant feature)")
    print("target: x(t+1) directly (the study learns x(t+1) - x(t); equivalent up to the ridge"
          " penalty on the identity part)")
    print(f"protocol: warm-up {WARMUP:g}, {TRAIN_PTS} training points, test over one Lyapunov time"
          f" ({LYAP_PTS} samples), NRMSE normalised by the pooled variance of all 3 components")
    print()

    runs = trajectory()
    result_rows: list[tuple[float, float, float]] = []
    reference_rows: list[tuple[float, float]] = []
    print(f"{'trial':>5} {'training starts at':>18} {'training NRMSE':>15} {'test NRMSE':>11}"
          f" {'test, 44 forecast steps':>24}")
    for trial in range(N_TRIALS):
        offset = round(trial * TRIAL_SHIFT / DT)
        run = runs[offset : offset + RUN_PTS + 1]
        train_nrmse, test_nrmse, strict_nrmse = run_trial(run)
        result_rows.append((train_nrmse, test_nrmse, strict_nrmse))
        reference_rows.append(run_trial_increment_form(run))
        print(f"{trial + 1:>5} {trial * TRIAL_SHIFT + WARMUP:>18.0f} {train_nrmse:>15.3e}"
              f" {test_nrmse:>11.3e} {strict_nrmse:>24.3e}")

    results = np.array(result_rows)
    references = np.array(reference_rows)
    train, test, strict = (mean_std(results[:, k]) for k in range(3))
    ref_train, ref_test = (mean_std(references[:, k]) for k in range(2))
    print()
    print(f"{'mean ± std over 10 trials':<34} {'training NRMSE':>22} {'test NRMSE':>22}")
    print(f"{'ilvar (x(t+1) readout)':<34} {train[0] * 1e4:>10.2f} ± {train[1] * 1e4:.2f}e-4"
          f" {test[0] * 1e3:>10.2f} ± {test[1] * 1e3:.2f}e-3")
    print(f"{'numpy, the study increment form':<34} {ref_train[0] * 1e4:>10.2f} ± {ref_train[1] * 1e4:.2f}e-4"
          f" {ref_test[0] * 1e3:>10.2f} ± {ref_test[1] * 1e3:.2f}e-3")
    print(f"{'paper (Fig. 2)':<34} {PAPER['train'][0] * 1e4:>10.2f} ± {PAPER['train'][1] * 1e4:.2f}e-4"
          f" {PAPER['test'][0] * 1e3:>10.2f} ± {PAPER['test'][1] * 1e3:.2f}e-3")
    print(f"test median (ilvar): {np.median(results[:, 1]) * 1e3:.2f}e-3; test over 44 steps strictly"
          f" after training: {strict[0] * 1e3:.2f} ± {strict[1] * 1e3:.2f}e-3")
    print("(std: sample standard deviation, ddof = 1)")
    print(f"total {time.perf_counter() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
