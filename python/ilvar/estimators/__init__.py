"""scikit-learn estimators built on ilvar models.

``ESNRegressor`` (echo-state network), ``NVARRegressor`` (nonlinear vector
autoregression) and ``ESNClassifier`` (one label per series) follow
scikit-learn's estimator conventions: the constructor only stores its
parameters, ``fit`` validates its data with scikit-learn's own helpers and
returns ``self``, and ``get_params``/``set_params``/``clone``, pipelines, grid
searches and pickling all work.

Data layout. One series is a 2-D array with one row per time step and one
column per feature. The regressors take one series (a 2-D array), a list of
series (2-D arrays whose lengths may differ) or a 3-D array (series x time
steps x features); targets come in the same form, each series' target 1-D (one
output) or 2-D (time steps x outputs). Every series starts from reset
reservoirs and drops its own ``washout`` rows; the readout is fitted once on
the remaining rows of all series. ``predict`` takes and returns the same
forms. The classifier takes a list of series, a 3-D array, or a 2-D array of
univariate series of equal length (series x time steps), and one label per
series; it also reads series stored channels first (aeon's and sktime's
layout) through its ``layout`` parameter, and ``from_channels_first`` converts
such data for any estimator.

The fitted ``ilvar.Model`` is ``model_``. Its reservoirs remember the end of
the last series that ``fit``, ``partial_fit`` or ``predict`` ran, from where
``forecast`` and ``predict_online`` continue. ``fit`` records the settings that
shape features and predictions under a trailing underscore (``washout_``,
``representation_``, ...), and later calls use those (``ilvar.estimators.record``
is the one place a fit is recorded, also for ``ilvar.distributed``).

A fitted estimator may be shared by several threads: calls that read it
(``predict``, ``predict_proba``, ``score``, ...) run side by side on private
copies of the reservoirs and give the serial results; calls that move its state
(``fit``, ``partial_fit``, ``predict_online``, ``forecast``) run one at a time.
Fitted estimators of every kind and readout pickle and ``copy.deepcopy``.
"""

from ._layout import from_channels_first
from .classifier import ESNClassifier
from .ensemble import EnsembleRegressor
from .regressors import ESNRegressor, NVARRegressor

__all__ = ["ESNRegressor", "NVARRegressor", "ESNClassifier", "EnsembleRegressor", "from_channels_first"]

# Pickles, reprs and documentation name the classes where users import them from.
for _estimator in (ESNRegressor, NVARRegressor, ESNClassifier, EnsembleRegressor):
    _estimator.__module__ = __name__
del _estimator
