"""Hyperparameter search for ilvar estimators, in one process or on a Dask cluster.

:func:`tune` drives an Optuna study through its ask-and-tell interface: it asks
for a batch of ``batch_size`` trials, has every trial cross-validated (here, or
as tasks on the workers of a ``dask.distributed.Client``), and tells the
results back in trial-number order, never in the order they finished. With a
seeded sampler the parameters sampled for batch k then depend only on the
results of batches 0 .. k-1, and every trial runs on one OpenMP/Eigen/BLAS
thread, so a search with the same ``seed`` and ``batch_size`` samples the same
parameters and obtains the same scores, bit for bit, whether its trials run in
this process, in local worker processes or on a cluster of any size.

Optuna, Dask, tqdm and threadpoolctl are optional dependencies (``pip install
ilvar[tune]``); they are imported when a search needs them, never by
``import ilvar``.

Validation protocol. ``cv`` splits the time steps of one series (or, for many
series given as a list or a 3-D array, the series themselves) into folds. A
fold's model is fitted on its training rows and scored on its validation rows:

- ``"nrmse"`` and ``"r2"`` score the open-loop prediction of the validation
  block. Because ``predict`` starts every series from a reset reservoir, the
  ``washout`` rows before the block (the estimator's own ``washout``
  parameter) are fed first and not scored; when fewer rows precede the block
  (e.g. a validation series of its own), the first rows of the block make up
  the warm-up instead. The scores of all validation rows of a fold are
  pooled.
- ``"valid_prediction_time"`` (or a :class:`ValidPredictionTime` with its
  threshold and horizon) scores a closed-loop forecast (``forecast``). When
  the validation block directly follows the training block, the loop runs on
  from the end of the fit: its first output stands for the block's first
  input row and is fed back unscored, and output k + 1 is compared with
  target row k of the block. Otherwise the forecast is primed, from reset
  reservoirs, on the warm-up rows as above. Forecasting needs targets that
  are the next input rows (``y[t] == X[t + 1]``).
- ``"mase"`` runs the same closed loop and scores its mean absolute error over
  the block, divided by that of the naive forecast one season back (the
  estimator's ``sp``, else one row) on the fold's training targets. The loop
  runs on for twice the block again: leaving the plausible range of the
  training data (or turning non-finite) there fails the trial. When a
  forecasting search validates a fold on several horizons, each horizon is
  one such forecast, primed on the rows before it, and the fold scores their
  mean.
- A callable ``scoring(estimator, X_val, y_val) -> float`` gets the fitted
  estimator and the raw validation block (lists of blocks when a fold
  validates on several); state its ``direction``.

A trial's score is the mean of its fold scores. A trial that raises (for
instance a fit that diverges) or scores NaN is told to Optuna as failed, with
its error in the trial's user attribute ``"error"``; the search goes on.
"""

from .results import TrialRecord, TuningResult
from .runners import ClusterLostError
from .scoring import ValidPredictionTime
from .search import DEFAULT_STUDY_NAME, evaluate, tune
from .space import default_space
from .storage import release_lease

__all__ = [
    "tune",
    "evaluate",
    "TuningResult",
    "TrialRecord",
    "ValidPredictionTime",
    "default_space",
    "DEFAULT_STUDY_NAME",
    "ClusterLostError",
    "release_lease",
]
