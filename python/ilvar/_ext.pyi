"""
ilvar helpers for training and pooling over several series (used by ilvar.estimators).
"""
from __future__ import annotations
import collections.abc
import ilvar._ilvar
import numpy
import numpy.typing
import scipy.sparse
import typing
__all__: list[str] = ['RidgeStatistics', 'SolveReport', 'advance_states', 'closed_loop', 'copy_model', 'echo_state_weights', 'fit_series', 'folded_model', 'mean_closed_loop', 'merge_statistics', 'pooled_states', 'predict_series', 'prepared_series', 'readout_weights', 'series_representations', 'series_statistics', 'solve_report', 'solve_report_of_rows', 'solve_statistics', 'stacked_reservoir_states', 'stacked_series_states']
class RidgeStatistics:
    """
    The sums a ridge fit needs from its state rows X (n x f) and targets Y (n x m): the lower triangle of X'X, X'[Y 1], the column sums of Y and n. Made by series_statistics, merged in row order by merge_statistics, solved by solve_statistics; pickles as its arrays (checked when loaded).
    """
    def __getstate__(self) -> tuple[int, bool, int, numpy.typing.NDArray[numpy.float64], typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple[typing.SupportsInt | typing.SupportsIndex, bool, typing.SupportsInt | typing.SupportsIndex, typing.Annotated[numpy.typing.ArrayLike, numpy.float64], typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]]) -> None:
        ...
    @property
    def cross_products(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        X'Y, then the column sums of X (f x (m + 1), a copy).
        """
    @property
    def features(self) -> int:
        """
        State columns f.
        """
    @property
    def gram_lower(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        X'X, lower triangle (f x f, a copy).
        """
    @property
    def include_bias(self) -> bool:
        """
        Whether the fit has a bias column.
        """
    @property
    def outputs(self) -> int:
        """
        Target columns m.
        """
    @property
    def rows(self) -> int:
        """
        State rows summed.
        """
    @property
    def target_sums(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        Column sums of Y (1 x m, a copy).
        """
class SolveReport:
    """
    How well a ridge readout's weights W satisfy the normal equations G W = B they were solved from (G = X_a'X_a + alpha I, B = X_a'Y).
    """
    def __repr__(self) -> str:
        ...
    @property
    def iterative(self) -> bool:
        """
        Whether the solver iterates (conjugate gradient).
        """
    @property
    def reciprocal_condition(self) -> float:
        """
        An estimate of 1 / cond_1(G) from its LDLT factors (CHOLESKY, where alpha does not already bound it above the double epsilon; NaN otherwise).
        """
    @property
    def relative_residual(self) -> float:
        """
        ||G W - B||_F / ||B||_F.
        """
    @property
    def solver(self) -> str:
        """
        The solver that ran (AUTO resolved).
        """
    @property
    def tolerance(self) -> float:
        """
        The conjugate-gradient tolerance.
        """
def advance_states(model: ilvar._ilvar.Model, inputs: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> None:
    """
    Run the rows through the model's reservoirs from their current state, discarding the states.
    """
def closed_loop(model: ilvar._ilvar.Model, prime: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], n_steps: typing.SupportsInt | typing.SupportsIndex, outputs: typing.SupportsInt | typing.SupportsIndex, add_input: bool, last_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], lower: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], upper: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], *, drivers: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ..., keep_diverged_state: bool = True) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], int]:
    """
    Closed-loop generation: (n_steps x outputs rows, first bad step or -1). The prime (if any) is run from reset reservoirs first. With add_input each output is the fed-back input plus the readout's prediction. drivers (n_steps x k) completes each fed-back row: the input after output s is that output followed by drivers row s. The loop stops at the first row with a non-finite value or, when lower and upper (1 x outputs) are given, a value outside them; that row and the later ones are NaN. The work is done on copies of the reservoirs: an exception (Ctrl-C included), or a divergence with keep_diverged_state false, leaves the model as it was.
    """
def copy_model(model: ilvar._ilvar.Model) -> ilvar._ilvar.Model:
    """
    An independent deep copy of the model (weights, reservoir states, readout state), without serialisation.
    """
def echo_state_weights(model: ilvar._ilvar.Model) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], scipy.sparse.csc_matrix, typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    Copies (W_in, W_res, bias) of the model's echo-state reservoirs, parallel ones laid side by side: W_in d x N, W_res N x N (scipy.sparse CSC, column i holds the weights into unit i), bias 1 x N. In a parallel model they must come first; reservoirs of other kinds after them are left out.
    """
def fit_series(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], targets: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None, progress: collections.abc.Callable[[int, int], None] | None = None) -> SolveReport | None:
    """
    Fit the model's readout once on the states of several series, each run from reset reservoirs with its first washout rows dropped (a ridge readout from statistics streamed in blocks, each series' own merged in series order: memory independent of the row count; any other readout on the states stacked in series order). Returns the SolveReport of a ridge readout, None for other readouts. n_threads: None steps the series one after another on the calling thread, as Model.fit does (a second core adds the state blocks where that pays off); a number steps them on exactly that many threads, each with its own copies of the reservoirs. The result has the same bits for every thread count. The interpreter lock is released while the series run; Ctrl-C stops the call within a fraction of a second and leaves the readout as it was. progress, if given, is called as progress(rows_done, rows_total) a few times a second and at the end; an exception it raises stops the call.
    """
def folded_model(model: ilvar._ilvar.Model, input_offset: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], input_scale: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], output_scale: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], output_shift: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], increment: bool) -> ilvar._ilvar.Model:
    """
    A copy of the trained model that computes by itself what the estimators compute around it: u = (x - input_offset) / input_scale, o = the model's output for u (plus u's first output columns with increment), y = o * output_scale + output_shift (rows of one value per input column or output). The transforms go into the weights and the states carry over; raises ValueError where that cannot be done exactly.
    """
def mean_closed_loop(models: collections.abc.Sequence[ilvar._ilvar.Model], prime: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], n_steps: typing.SupportsInt | typing.SupportsIndex, outputs: typing.SupportsInt | typing.SupportsIndex, add_input: bool, last_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], lower: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], upper: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], *, drivers: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ..., keep_diverged_state: bool = True, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None, averaged: collections.abc.Sequence[bool] = []) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], int]:
    """
    closed_loop for several distinct models in lockstep, each fed the mean of their outputs: (n_steps x outputs rows of those means, first bad step or -1). The models must share the input and output scaling. The divergence check applies to the mean; the arguments, the copies and the models' states afterwards are as for closed_loop, for every model. n_threads: None steps the models one after another on the calling thread (each reservoir with its own team); a number steps them on up to that many threads, where each has copies of its own reservoirs and its own readout. The rows are the same bits on any number. averaged (one flag per model; empty: all) names the models the mean averages: the others are fed it as well, so their states move with the loop.
    """
def merge_statistics(earlier: RidgeStatistics, later: RidgeStatistics) -> RidgeStatistics:
    """
    New statistics of the rows of earlier followed by those of later (neither is changed).
    """
def pooled_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, pooling: str, *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    One pooled state row per series ('last' state, or 'mean' of the states after the washout), each series run from reset reservoirs. n_threads as for fit_series. The series run on private copies of the reservoirs (the model's take the state of the last series afterwards), so other Python threads may use the model meanwhile.
    """
def predict_series(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    Model.predict of every series, each from reset reservoirs: one array per series. n_threads as for fit_series. The series run on private copies of the reservoirs (the model's take the state of the last series afterwards), so other Python threads may use the model meanwhile.
    """
def prepared_series(inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], differences: bool, normalize: str | None, mean: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[1, n]"] | None = None, scale: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[1, n]"] | None = None) -> list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    Every series as the classifier's reservoirs take it: its first differences (x_t - x_{t-1}, 0 at the first row) appended as further channels when differences, then each channel scaled: 'series' to zero mean and unit spread over its own rows (a constant channel only centred), 'channel' as (x - mean) / scale with one value per channel after the differences, 'series+level' as 'series' followed by the original channels once more as (x - mean) / scale with one value per original channel, None not at all.
    """
def readout_weights(model: ilvar._ilvar.Model) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], bool]:
    """
    A copy of the trained readout's weights ((state width + bias) x outputs, bias row last) and whether the bias row is there.
    """
def series_representations(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, representation: str, bidirectional: bool = False, model_alpha: typing.SupportsFloat | typing.SupportsIndex = 1.0, projection: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] | None = None, center: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] | None = None, *, thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] | None = None, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None, block_lengths: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] = []) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    One representation row per series, run from reset reservoirs (and once more time-reversed when bidirectional, its summary placed after the forward one): its 'last' state, the 'mean' or 'max' of its states after the washout, their proportions above thresholds ('ppv': one block per row of thresholds, a q x n_states array; None: zero), the mean excess over a threshold of the states above it ('mpv', 0 if none), their mean position from 0 (first) to 1 (last) ('mipv', -1 if none) or their longest run as a share of the states ('lspv'), blocked as 'ppv' is, or the weights [vec(W); b] of a ridge fit (penalty model_alpha) of the run's next input ('output_model') or next state ('reservoir_model') on its state, states first reduced to (h - center) @ projection when both are given; several joined by '+' ('output_model+mean') are placed side by side in that order. block_lengths (one per reservoir of a parallel model; empty: all 1): reservoir r steps once per block of that many rows, driven by the block's mean (a short last block averaged over its own rows), and drops washout // length of its first states; pooled summaries only. n_threads: None runs the series on the calling thread, a number on that many threads (the same bits); the interpreter lock is released meanwhile and Ctrl-C stops the call.
    """
def series_statistics(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], targets: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, *, n_threads: typing.SupportsInt | typing.SupportsIndex | None = None) -> RidgeStatistics:
    """
    The ridge statistics of the rows fit_series would train the model's readout on (each series run from reset reservoirs, its first washout rows dropped; each series' sums merged in series order), with the same bits; the readout is not touched. Every series is checked first (shapes, lengths, finite values). n_threads as for fit_series; the interpreter lock is released while the series run.
    """
def solve_report(model: ilvar._ilvar.Model, statistics: RidgeStatistics) -> SolveReport:
    """
    The SolveReport of the model's ridge readout, solved (by solve_statistics) from these statistics.
    """
def solve_report_of_rows(model: ilvar._ilvar.Model, states: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> SolveReport:
    """
    The SolveReport of the model's ridge readout, fitted on these state rows and targets.
    """
def solve_statistics(model: ilvar._ilvar.Model, statistics: RidgeStatistics) -> None:
    """
    Set the model's RidgeReadout from statistics, as fit on the same rows would (weights and effective solver). The solver must form the Gram matrix (CHOLESKY, CONJUGATE_GRADIENT, or AUTO where it picks CHOLESKY); otherwise, and for statistics of another shape, ValueError and the readout stays as it was.
    """
def stacked_reservoir_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, bidirectional: bool, block_lengths: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    stacked_series_states of each reservoir of a parallel model alone, reservoir r driven by the block means of block_lengths[r] rows as series_representations drives it: one array per reservoir.
    """
def stacked_series_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, bidirectional: bool = False) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    The state rows after the washout of every series' runs from reset reservoirs (forward, then time-reversed when bidirectional), stacked in series order.
    """
