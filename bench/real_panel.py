"""Forecasting real series: short, trended and seasonal histories (`make bench-real`).

The job, as a new user would set it up: a univariate series, a forecaster fitted on its
history to map row t to row t + 1, and a closed-loop forecast of the horizon natural to the
series (a year of monthly data, a day of half-hourly data ...), from 3 rolling origins that
each move the end of the history on by ``step`` rows. The figure is MASE: the mean absolute
error over the horizon divided by the in-sample mean absolute error of the seasonal naive
forecast with the series' seasonal period ``sp`` (lower is better; 1 is the in-sample
seasonal naive), averaged over the origins. Seasonal naive, statsforecast's AutoETS and
AutoARIMA run on the same histories in the same run.

Every series ships with a Python package (pmdarima, statsmodels); nothing is downloaded.
DEVELOPMENT chose the estimators' data-size rules and the search; HELD_OUT was only run to
check them.

    python bench/real_panel.py                 # everything, tune(..., timeout=30) per origin
    python bench/real_panel.py --small         # tune with 5 s, AutoARIMA skipped
    python bench/real_panel.py --panel development --methods esn,nvar
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import io
import math
import os
import statistics
import sys
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import ilvar
from ilvar.estimators import ESNRegressor, NVARRegressor


@dataclasses.dataclass(frozen=True)
class Series:
    name: str
    values: np.ndarray
    sp: int        # seasonal period (1: none)
    horizon: int
    step: int      # rows between rolling origins
    note: str

    def origins(self, count: int = 3) -> list[int]:
        """History lengths of the rolling origins, oldest first."""
        last = self.values.shape[0] - self.horizon
        return [last - self.step * k for k in reversed(range(count))]


def _pmdarima(name: str) -> np.ndarray:
    import pmdarima.datasets as datasets

    return np.asarray(getattr(datasets, f"load_{name}")(), dtype=np.float64)


def _uschange_like() -> np.ndarray:
    """Quarterly percentage change of US real personal consumption, 1959-2009."""
    import statsmodels.api as sm

    consumption = sm.datasets.macrodata.load_pandas().data["realcons"].to_numpy()
    return np.asarray(100 * np.diff(np.log(consumption)), dtype=np.float64)


def _co2() -> np.ndarray:
    """Weekly CO2 at Mauna Loa, 1958-2001; the 59 missing weeks interpolated."""
    import statsmodels.api as sm

    frame = sm.datasets.co2.load_pandas().data
    return np.asarray(frame["co2"].interpolate().to_numpy(), dtype=np.float64)


def _nile() -> np.ndarray:
    import statsmodels.api as sm

    return np.asarray(sm.datasets.nile.load_pandas().data["volume"].to_numpy(), np.float64)


def _sunspots() -> np.ndarray:
    import statsmodels.api as sm

    return np.asarray(sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(),
                      np.float64)


def _elnino_last(months: int) -> np.ndarray:
    """The last `months` monthly sea-surface temperatures of the El Nino table."""
    import statsmodels.api as sm

    table = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy()
    return np.asarray(table.ravel()[-months:], dtype=np.float64)


# Monthly shampoo sales over three years (Makridakis, Wheelwright and Hyndman, 1998), the
# 36 values as published; no package ships them.
SHAMPOO = np.array([
    266.0, 145.9, 183.1, 119.3, 180.3, 168.5, 231.8, 224.5, 192.8, 122.9, 336.5, 185.9,
    194.3, 149.5, 210.1, 273.3, 191.4, 287.0, 226.0, 303.6, 289.9, 421.6, 264.5, 342.3,
    339.7, 440.4, 315.9, 439.3, 401.3, 437.4, 575.5, 407.6, 682.0, 475.3, 581.3, 646.9])


def development() -> list[Series]:
    return [
        Series("airline", _pmdarima("airpassengers"), 12, 12, 12, "monthly passengers, 144"),
        Series("lynx", _pmdarima("lynx"), 1, 10, 5, "annual trappings, 114"),
        Series("uschange", _uschange_like(), 4, 8, 8,
               "quarterly % change of US consumption, 202"),
        Series("taylor", _pmdarima("taylor"), 48, 48, 48,
               "half-hourly electricity demand, 4032"),
        Series("austres-36", _pmdarima("austres")[-36:], 4, 4, 2,
               "quarterly Australian residents, last 36"),
    ]


def held_out() -> list[Series]:
    return [
        Series("wineind", _pmdarima("wineind"), 12, 12, 12, "monthly wine sales, 176"),
        Series("woolyrnq", _pmdarima("woolyrnq"), 4, 8, 4, "quarterly wool production, 119"),
        Series("nile", _nile(), 1, 10, 5, "annual Nile flow, 100"),
        Series("sunspots", _sunspots(), 1, 11, 11, "annual sunspot number, 309"),
        Series("co2", _co2(), 52, 52, 52, "weekly CO2, 2284"),
        Series("elnino-36", _elnino_last(36), 12, 6, 3,
               "monthly sea temperature, last 36"),
        Series("shampoo", SHAMPOO, 12, 6, 3, "monthly shampoo sales, 36"),
    ]


# --- forecasters: history (1-D) and horizon -> forecast (1-D) -------------------------------

Forecaster = Callable[[np.ndarray, int, int], np.ndarray]


def seasonal_naive(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    last = history[-sp:]
    return np.asarray([last[k % sp] for k in range(horizon)])


def _statsforecast(model: Any, history: np.ndarray, horizon: int) -> np.ndarray:
    fitted = model.fit(history)
    return np.asarray(fitted.predict(horizon)["mean"], dtype=np.float64)


def auto_ets(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    from statsforecast.models import AutoETS

    return _statsforecast(AutoETS(season_length=sp), history, horizon)


# AutoARIMA with a season of 48 rows ran for more than 10 minutes on one origin of the
# half-hourly series: it is left out for seasons above this.
ARIMA_MAX_SEASON = 24


def auto_arima(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    from statsforecast.models import AutoARIMA

    if sp > ARIMA_MAX_SEASON:
        raise NotImplementedError(f"not run: season {sp} > {ARIMA_MAX_SEASON}")
    return _statsforecast(AutoARIMA(season_length=sp), history, horizon)


def estimator_forecast(estimator: Any, history: np.ndarray, horizon: int) -> np.ndarray:
    """Fit on the history one step on, consume its last row, then run the closed loop."""
    column = history[:, None]
    estimator.fit(column[:-1], column[1:])
    estimator.predict_online(column[-1:])
    return np.asarray(estimator.forecast(horizon)).ravel()


def esn(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(ESNRegressor(sp=sp), history, horizon)


def nvar(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(NVARRegressor(sp=sp), history, horizon)


def esn_plain(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(ESNRegressor(), history, horizon)


def nvar_plain(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(NVARRegressor(), history, horizon)


def esn_no_season(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(ESNRegressor(sp=None), history, horizon)


def nvar_no_season(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
    return estimator_forecast(NVARRegressor(sp=None), history, horizon)


def logged(make: Callable[[], Any]) -> Forecaster:
    """The estimator on the log of a positive series, its forecast taken back by exp (the
    measurement of a log transform; other series as given)."""
    def run(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
        if np.min(history) <= 0:
            return estimator_forecast(make(), history, horizon)
        return np.exp(estimator_forecast(make(), np.log(history), horizon))

    return run


def found_period(history: np.ndarray) -> int:
    """The period sp="auto" reads from a history (1: none)."""
    from ilvar.estimators._seasonality import seasonal_period

    return seasonal_period([history[:, None]]) or 1


def tuned(seconds: float, families: bool = False) -> Forecaster:
    """`tune(ESNRegressor(sp=sp), None, history, None, timeout=seconds)`; with `families`,
    the search over the ESN, NVAR and an ESN ensemble, each with the series' `sp`."""
    def run(history: np.ndarray, horizon: int, sp: int) -> np.ndarray:
        from ilvar.estimators import EnsembleRegressor
        from ilvar.tuning import tune

        estimator: Any = ESNRegressor(sp=sp)
        if families:
            estimator = [ESNRegressor(sp=sp), NVARRegressor(sp=sp),
                         EnsembleRegressor(ESNRegressor(sp=sp))]
        result = tune(estimator, None, history[:, None], None, timeout=seconds,
                      progress=False)
        trials = len(result.trials)
        print(f"    {len(history)} rows: {trials} trials, best {result.best_params}",
              file=sys.stderr, flush=True)
        return np.asarray(result.best_estimator.forecast(horizon)).ravel()

    return run


def mase(history: np.ndarray, truth: np.ndarray, forecast: np.ndarray, sp: int) -> float:
    scale = float(np.mean(np.abs(history[sp:] - history[:-sp])))
    if not np.all(np.isfinite(forecast)):
        return math.inf
    return float(np.mean(np.abs(truth - forecast)) / scale)


@dataclasses.dataclass
class Outcome:
    mase: float = math.nan
    seconds: float = 0.0
    error: str | None = None
    absurd: int = 0          # forecasts beyond 10x the history's largest magnitude ...
    absurd_silent: int = 0   # ... returned without an ilvar warning


def run_method(series: Series, method: Forecaster) -> Outcome:
    outcome = Outcome()
    scores = []
    for length in series.origins():
        history = series.values[:length]
        truth = series.values[length:length + series.horizon]
        start = time.perf_counter()
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                forecast = method(history, series.horizon, series.sp)
        except Exception as error:  # a refused fit is a result of the benchmark
            outcome.error = f"{type(error).__name__}: {str(error)[:80]}"
            return outcome
        outcome.seconds += time.perf_counter() - start
        warned = any(isinstance(w.message, ilvar.IlvarWarning) for w in caught)
        largest = float(np.max(np.abs(history)))
        finite = forecast[np.isfinite(forecast)]
        if finite.size < forecast.size or (finite.size and np.max(np.abs(finite)) > 10 * largest):
            outcome.absurd += 1
            outcome.absurd_silent += 0 if warned else 1
        scores.append(mase(history, truth, forecast, series.sp))
    outcome.mase = float(np.mean(scores))
    return outcome


def _cell(outcome: Outcome) -> str:
    if outcome.error is not None:
        return "not run" if outcome.error.startswith("NotImplementedError") else "refused"
    if not math.isfinite(outcome.mase):
        return "diverged"
    text = f"{outcome.mase:.2f}" if outcome.mase < 100 else f"{outcome.mase:.3g}"
    if outcome.absurd_silent:
        text += " (absurd, silent)"
    return text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="quicker: tune with 5 s and no AutoARIMA")
    parser.add_argument("--panel", choices=["both", "development", "held-out"], default="both")
    parser.add_argument("--methods", help="comma-separated subset of the methods")
    parser.add_argument("--series", help="comma-separated subset of the series")
    parser.add_argument("--tune-seconds", type=float, default=None)
    parser.add_argument("--results", type=Path, help="append the report to this file")
    args = parser.parse_args()
    seconds = args.tune_seconds or (5.0 if args.small else 30.0)

    methods: dict[str, Forecaster] = {
        "seasonal naive": seasonal_naive,
        "AutoETS": auto_ets,
        "AutoARIMA": auto_arima,
        "ESNRegressor(sp=sp)": esn,
        "NVARRegressor(sp=sp)": nvar,
        "ESNRegressor()": esn_plain,
        "NVARRegressor()": nvar_plain,
        "ESNRegressor(sp=None)": esn_no_season,
        "NVARRegressor(sp=None)": nvar_no_season,
        "ESNRegressor() on log": logged(ESNRegressor),
        "NVARRegressor() on log": logged(NVARRegressor),
        f"tune(ESNRegressor(sp=sp), timeout={seconds:g})": tuned(seconds),
        f"tune([ESN, NVAR, ensemble](sp=sp), timeout={seconds:g})": tuned(seconds, True),
    }
    if args.small:
        methods.pop("AutoARIMA")
    if args.methods:
        wanted = [name.strip() for name in args.methods.split(",")]
        short = {"naive": "seasonal naive", "ets": "AutoETS", "arima": "AutoARIMA",
                 "esn": "ESNRegressor(sp=sp)", "nvar": "NVARRegressor(sp=sp)",
                 "esn-plain": "ESNRegressor()", "nvar-plain": "NVARRegressor()",
                 "esn-none": "ESNRegressor(sp=None)", "nvar-none": "NVARRegressor(sp=None)",
                 "esn-log": "ESNRegressor() on log", "nvar-log": "NVARRegressor() on log"}
        keep = {short.get(name, name) for name in wanted}
        methods = {name: method for name, method in methods.items()
                   if name in keep or (name.startswith("tune(") and "tune" in keep)
                   or (name.startswith("tune(E") and "tune-esn" in keep)
                   or (name.startswith("tune([") and "tune-families" in keep)}

    panels = []
    if args.panel in ("both", "development"):
        panels.append(("Development", development()))
    if args.panel in ("both", "held-out"):
        panels.append(("Held out", held_out()))

    if args.series:
        keep_series = set(args.series.split(","))
        panels = [(title, [s for s in panel if s.name in keep_series]) for title, panel in panels]
    out = io.StringIO()
    load = os.getloadavg()
    out.write(f"\n## Real series (`make bench-real`{', --small' if args.small else ''})\n\n")
    out.write(f"{datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC, load average "
              f"{load[0]:.1f} at the start on {os.cpu_count()} cores. MASE with the seasonal "
              "period, mean over 3 rolling origins (lower is better).\n")
    summary: dict[str, dict[str, Any]] = {name: {"beats_naive": 0, "within_ets": 0,
                                                 "runs": 0, "absurd_silent": 0, "n": 0}
                                          for name in methods}
    timings: list[str] = []
    for title, panel in panels:
        out.write(f"\n### {title}\n\n| series | sp | sp found | h | histories | "
                  + " | ".join(methods) + " |\n|---|---:|---|---:|---|" + "---:|" * len(methods)
                  + "\n")
        for series in panel:
            origins = series.origins()
            outcomes = {}
            for name, method in methods.items():
                outcomes[name] = run_method(series, method)
                print(f"{series.name:12s} {name:40s} {_cell(outcomes[name])}"
                      f"  {outcomes[name].error or ''}", file=sys.stderr, flush=True)
            naive = outcomes.get("seasonal naive")
            ets = outcomes.get("AutoETS")
            for name, outcome in outcomes.items():
                row = summary[name]
                row["n"] += 1
                row["absurd_silent"] += outcome.absurd_silent
                if outcome.error is None and math.isfinite(outcome.mase):
                    row["runs"] += 1
                    if naive is not None and outcome.mase <= naive.mase:
                        row["beats_naive"] += 1
                    if ets is not None and outcome.mase <= 1.2 * ets.mase:
                        row["within_ets"] += 1
            found = "/".join(str(found_period(series.values[:length])) for length in origins)
            out.write(f"| {series.name} | {series.sp} | {found} | {series.horizon} | "
                      f"{origins[0]}–{origins[-1]} | "
                      + " | ".join(_cell(outcomes[name]) for name in methods) + " |\n")
            if series.values.shape[0] >= 1000:
                timings.append(f"{series.name}: " + ", ".join(
                    f"{name} {outcomes[name].seconds / 3:.3f} s" for name in methods
                    if not name.startswith("tune(")))
    out.write("\nOver all series: MASE at most seasonal naive's / within 1.2x AutoETS's / "
              "runs / forecasts beyond 10x the history's largest magnitude without a warning\n\n")
    out.write("| method | ≤ seasonal naive | ≤ 1.2 × AutoETS | runs | absurd and silent |\n"
              "|---|---:|---:|---:|---:|\n")
    for name, row in summary.items():
        out.write(f"| {name} | {row['beats_naive']} of {row['n']} | {row['within_ets']} of "
                  f"{row['n']} | {row['runs']} of {row['n']} | {row['absurd_silent']} |\n")
    if timings:
        out.write("\nFit plus forecast per origin, series of 1,000 rows or more (load above):\n\n")
        for line in timings:
            out.write(f"- {line}\n")
    report = out.getvalue()
    print(report)
    if args.results:
        with args.results.open("a", encoding="utf-8") as handle:
            handle.write(report)


if __name__ == "__main__":
    main()
