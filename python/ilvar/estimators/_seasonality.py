"""The seasonal period of ``sp="auto"``, read from the data (docs/forecasting.md, "The
seasonal period from the data", has the table that chose the rule).

The rule: difference the series once (a trend would otherwise dominate every
autocorrelation), and take the lag of the highest peak of the differenced series'
autocorrelation between 2 and a third of its rows (or a peak nearly as high that divides
it two to four times), when that peak is significant. Two kinds of series get no period:

- a finely sampled flow (a simulated or smoothly measured dynamical system, the chaotic
  panel): its increments are themselves smooth, the lag-1 autocorrelation of a column's
  increments above FLOW_LAG1; such a series has a dominant oscillation but no period the data repeats, and
  its forecasts are best without a delay line;
- a series whose peak is weak: below MIN_PEAK, or within the noise band of white noise's
  autocorrelation at that lag (Bartlett's bound at SIGNIFICANCE).
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

# Lag-1 autocorrelation of the increments above which a series is a finely sampled flow:
# about cos(2 pi / 14), a sine sampled 14 times per period or more finely. The systems of the
# chaotic panel at 100 points per period reach 0.91 to 0.998 in their smoothest column, the
# measured series of the real panel 0.87 at most (half-hourly demand).
FLOW_LAG1 = 0.9
MIN_PEAK = 0.3
# One-sided 95 % of the normal: the peak must stand this many standard errors above zero.
SIGNIFICANCE = 1.645
# At least this many periods in the rows, so that the delay line leaves rows to train on.
MIN_CYCLES = 3
MAX_PERIOD = 400
MAX_MULTIPLE = 4
NEAR_PEAK = 0.9


def _pooled_autocorrelation(series: list[NDArray[np.float64]], max_lag: int
                            ) -> tuple[NDArray[np.float64], int]:
    """Autocorrelation at lags 0..max_lag of the increments of every column of every series,
    pooled (sums over all of them before the ratio), and the number of increments."""
    products = np.zeros(max_lag + 1)
    count = 0
    for rows in series:
        increments = np.diff(np.asarray(rows, dtype=np.float64), axis=0)
        if increments.shape[0] <= max_lag:
            continue
        centred = increments - increments.mean(axis=0)
        # Columns on one scale: a column in large units must not outweigh the others.
        scale = centred.std(axis=0)
        centred = centred[:, scale > 0] / scale[scale > 0]
        if centred.shape[1] == 0:
            continue
        n = centred.shape[0]
        spectrum = np.fft.rfft(centred, n=2 * n, axis=0)
        lagged = np.fft.irfft(np.abs(spectrum) ** 2, axis=0)[: max_lag + 1]
        products += lagged.sum(axis=1)
        count += n * centred.shape[1]
    if count == 0 or products[0] <= 0:
        return np.zeros(max_lag + 1), 0
    return products / products[0], count // max(1, len(series))


def is_flow(series: list[NDArray[np.float64]]) -> bool:
    """Whether `series` is a finely sampled flow: a column whose increments have a lag-1
    autocorrelation above FLOW_LAG1 (a measured series has rougher ones)."""
    columns = series[0].shape[1] if series[0].ndim == 2 else 1
    for column in range(columns):
        acf, n = _pooled_autocorrelation([rows[:, column:column + 1] for rows in series], 1)
        if n > 0 and acf[1] > FLOW_LAG1:
            return True
    return False


def seasonal_period(series: list[NDArray[np.float64]]) -> int | None:
    """The seasonal period of `series` (rows in time order, columns the variables), or None
    when the data show none."""
    shortest = min(rows.shape[0] for rows in series)
    max_lag = min(MAX_PERIOD, (shortest - 1) // MIN_CYCLES)
    if max_lag < 2 or is_flow(series):
        return None
    acf, n = _pooled_autocorrelation(series, max_lag + 1)
    if n == 0:
        return None
    lags = np.arange(2, max_lag + 1)
    peaks = lags[(acf[lags] >= acf[lags - 1]) & (acf[lags] >= acf[lags + 1])]
    if peaks.size == 0:
        return None
    best = int(peaks[np.argmax(acf[peaks])])
    # A multiple of the period can stand a little higher than the period itself (weekly
    # data: 52.18 weeks a year, so 156 rows fit three years better than 52 fit one); a
    # peak nearly as high that divides it two to four times is the period.
    for peak in peaks[peaks < best]:
        times = round(best / peak)
        if (2 <= times <= MAX_MULTIPLE and abs(best - times * peak) <= times
                and acf[peak] >= NEAR_PEAK * acf[best]):
            best = int(peak)
            break
    # Bartlett: the standard error of the autocorrelation at lag k of a series whose
    # autocorrelation vanishes beyond k - 1.
    error = np.sqrt((1 + 2 * np.sum(acf[1:best] ** 2)) / n)
    if acf[best] < max(MIN_PEAK, SIGNIFICANCE * error):
        return None
    return best
