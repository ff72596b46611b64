"""The regressors' "auto" sizes: washout, reservoir size and ridge penalty from the amount of
training data (docs/forecasting.md, "Short histories", has the table that chose them).

On long series (LONG_ROWS training rows or more) they are the values chosen on the panel
of chaotic systems; below, the washout shrinks with the shortest series, the reservoir with
the rows it is fitted on, and the penalty grows as the rows shrink, log-linearly, to its
short-series value at SHORT_ROWS rows and below.
"""

from __future__ import annotations

import math
from typing import Literal

Kind = Literal["esn", "nvar"]

FULL_WASHOUT = 100
FULL_UNITS = 500
MIN_UNITS = 20
# Training rows per unit below FULL_UNITS: more units than rows only interpolate the data.
ROWS_PER_UNIT = 2
# Long series grow the reservoir further, more slowly: on the chaotic panel (10 000 rows)
# 2 000 units forecast 2 Lyapunov times longer than 500 (docs/forecasting.md).
LONG_ROWS_PER_UNIT = 5
MAX_UNITS = 2000
# A stream (partial_fit, a cluster fit) has no known length: the long-series size before
# the growth above, which keeps an RLS readout's matrix at 500 x 500.
STREAM_UNITS = FULL_UNITS
LONG_ROWS = 2000
SHORT_ROWS = 100
LONG_ALPHA: dict[Kind, float] = {"esn": 1e-7, "nvar": 1e-3}
SHORT_ALPHA: dict[Kind, float] = {"esn": 1e-1, "nvar": 1e-1}
# With a seasonal period the series is a measured one (demand, sales, weather), whose noise
# the closed loop must not learn: on half-hourly demand (3 900 rows) the echo-state forecast
# diverged with 1e-7 and left its plausible range within a day of the series' end with 1e-3
# and 1e-2; 1e-1 held it for 10 days, with the best error.
SEASONAL_LONG_ALPHA: dict[Kind, float] = {"esn": 1e-1, "nvar": 1e-3}


# NVAR's monomial degree: cubic for a finely sampled flow (the chaotic panel), quadratic for
# a measured series, whose cubic closed loop left its range on lynx and shampoo.
FLOW_ORDER = 3
MEASURED_ORDER = 2

# An echo-state network on a flow also feeds its readout the monomials of the last
# ESN_NVAR_LAGS input rows (docs/forecasting.md, "Polynomial features beside the
# reservoir"), cubic while they number at most ESN_NVAR_MAX_FEATURES (6 input columns),
# then of the highest degree that stays within it.
ESN_NVAR_LAGS = 2
ESN_NVAR_MAX_FEATURES = 500


def auto_washout(shortest: int) -> int:
    """Warm-up rows of every series: a fifth of the shortest series, at most 100. The default
    reservoir contracts its state by about 0.73 a step, so 20 rows leave 2e-3 of the reset."""
    return min(FULL_WASHOUT, max(0, shortest) // 5)


def auto_units(rows: int) -> int:
    """Units of an echo-state reservoir fitted on `rows` training rows: half the rows up to
    500 (from 1 000 rows), then a fifth of them up to 2 000 (from 10 000 rows)."""
    short = min(FULL_UNITS, max(MIN_UNITS, rows // ROWS_PER_UNIT))
    return int(max(short, min(MAX_UNITS, rows // LONG_ROWS_PER_UNIT)))


def auto_alpha(rows: int, kind: Kind, seasonal: bool = False) -> float:
    """Ridge penalty for `rows` training rows (standardised data), with or without a
    seasonal period."""
    long_alpha = SEASONAL_LONG_ALPHA[kind] if seasonal else LONG_ALPHA[kind]
    short_alpha = SHORT_ALPHA[kind]
    if rows >= LONG_ROWS:
        return long_alpha
    if rows <= SHORT_ROWS:
        return short_alpha
    share = math.log(rows / SHORT_ROWS) / math.log(LONG_ROWS / SHORT_ROWS)
    return float(math.exp(math.log(short_alpha) + share * math.log(long_alpha / short_alpha)))


def monomial_count(variables: int, order: int) -> int:
    """Monomials of degree 1 to `order` in `variables` variables (an NVAR's features)."""
    return sum(math.comb(variables + degree - 1, degree) for degree in range(1, order + 1))


def esn_nvar_order(variables: int) -> int:
    """Degree of the monomials an echo-state network on a flow adds beside its reservoir,
    for `variables` lagged input values: the highest up to FLOW_ORDER whose features stay
    within ESN_NVAR_MAX_FEATURES (at least 1, the lagged values themselves)."""
    for order in range(FLOW_ORDER, 1, -1):
        if monomial_count(variables, order) <= ESN_NVAR_MAX_FEATURES:
            return order
    return 1
