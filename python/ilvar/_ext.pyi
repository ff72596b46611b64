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
__all__: list[str] = ['advance_states', 'closed_loop', 'copy_model', 'echo_state_weights', 'fit_series', 'pooled_states', 'readout_weights']
def advance_states(model: ilvar._ilvar.Model, inputs: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> None:
    """
    Run the rows through the model's reservoirs from their current state, discarding the states.
    """
def closed_loop(model: ilvar._ilvar.Model, prime: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], n_steps: typing.SupportsInt | typing.SupportsIndex, outputs: typing.SupportsInt | typing.SupportsIndex, add_input: bool, last_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], lower: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], upper: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], int]:
    """
    Closed-loop generation: (n_steps x outputs rows, first bad step or -1). With add_input each output is the input plus the readout's prediction. The loop stops at the first row with a non-finite value or, when lower and upper (1 x outputs) are given, a value outside them; that row and the later ones are NaN.
    """
def copy_model(model: ilvar._ilvar.Model) -> ilvar._ilvar.Model:
    """
    An independent deep copy of the model (weights, reservoir states, readout state), without serialisation.
    """
def echo_state_weights(model: ilvar._ilvar.Model) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], scipy.sparse.csc_matrix, typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]]:
    """
    Copies (W_in, W_res, bias) of the model's echo-state reservoirs, parallel ones laid side by side: W_in d x N, W_res N x N (scipy.sparse CSC, column i holds the weights into unit i), bias 1 x N.
    """
def fit_series(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], targets: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Fit the model's readout once on the states of several series, each run from reset reservoirs with its first washout rows dropped.
    """
def pooled_states(model: ilvar._ilvar.Model, inputs: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]], washout: typing.SupportsInt | typing.SupportsIndex, pooling: str) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    One pooled state row per series ('last' state, or 'mean' of the states after the washout), each series run from reset reservoirs.
    """
def readout_weights(model: ilvar._ilvar.Model) -> tuple[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"], bool]:
    """
    A copy of the trained readout's weights ((state width + bias) x outputs, bias row last) and whether the bias row is there.
    """
