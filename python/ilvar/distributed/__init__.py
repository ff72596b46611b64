"""Fitting and running the estimators on series held by a Dask cluster.

``fit`` fits an ``ESNRegressor`` or ``NVARRegressor`` (ridge readout) on a dask bag of
(X, y) pairs, or on a list of futures or delayed objects: each worker streams its
partitions' series into ridge statistics (memory independent of their length), the
statistics are summed on the cluster in partition order, and the client solves once; the
result is an ordinary fitted estimator. ``fit_chunks`` fits one long series held in
chunks, an approximation (see its documentation). ``predict`` and ``forecast`` map a
fitted estimator over the partitions of a bag, shipped once.

Dask (``dask[distributed]``) and tqdm are optional dependencies of ilvar, imported when
this module is.
"""

from ._fit import fit, fit_chunks
from ._predict import forecast, predict
from ._statistics import PartitionStatistics, reduce_in_order

__all__ = ["fit", "fit_chunks", "predict", "forecast", "PartitionStatistics", "reduce_in_order"]
