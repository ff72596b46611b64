"""
ilvar helpers for training and pooling over several series (used by ilvar.estimators).
"""
from __future__ import annotations
import collections.abc
import ilvar._ilvar
import numpy
import numpy.typing
import typing
__all__: list[str] = ['advance_states', 'fit_series', 'pooled_states', 'predict_series', 'series_representations', 'stacked_series_states']
def advance_states(model: ilvar._ilvar.Model, inputs: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> None:
    """
    Run the rows through the model's reservoirs from their current state, discarding the states.
    """
def fit_series(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], targets: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None, progress: collections.abc.Callable[[int, int], None] | None = None) -> None:
    """
    Fit the model's readout once on the states of several series, each run from reset reservoirs with its first washout rows dropped, stacked in series order (a ridge readout from statistics streamed in blocks: memory independent of the row count). n_threads: None steps the series one after another on the calling thread, as Model.fit does (a second core adds the state blocks where that pays off); a number steps them on exactly that many threads, each with its own copies of the reservoirs. The result has the same bits for every thread count. The interpreter lock is released while the series run; Ctrl-C stops the call within a fraction of a second and leaves the readout as it was. progress, if given, is called as progress(rows_done, rows_total) a few times a second and at the end; an exception it raises stops the call.
    """
def pooled_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, pooling: str, *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    One pooled state row per series ('last' state, or 'mean' of the states after the washout), each series run from reset reservoirs. n_threads as for fit_series.
    """
def predict_series(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    Model.predict of every series, each from reset reservoirs: one array per series. n_threads as for fit_series.
    """
def series_representations(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, representation: str, bidirectional: bool = False, model_alpha: typing.SupportsFloat | typing.SupportsIndex = 1.0, projection: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] | None = None, center: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] | None = None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    One representation row per series, run from reset reservoirs (and once more time-reversed when bidirectional, its summary placed after the forward one): its 'last' state, the 'mean' of its states after the washout, or the weights [vec(W); b] of a ridge fit (penalty model_alpha) of the run's next input ('output_model') or next state ('reservoir_model') on its state, states first reduced to (h - center) @ projection when both are given; several joined by '+' ('output_model+mean') are placed side by side in that order.
    """
def stacked_series_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, bidirectional: bool = False) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    The state rows after the washout of every series' runs from reset reservoirs (forward, then time-reversed when bidirectional), stacked in series order.
    """
