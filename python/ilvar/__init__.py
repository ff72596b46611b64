"""ilvar: reservoir computing (echo-state and NVAR reservoirs, ridge, RLS and LMS readouts)
with a C++ core on Eigen."""

from typing import Any as _Any
from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _metadata_version

from ._ilvar import (
    LmsReadout,
    Model,
    NvarReservoir,
    RandomSparseReservoir,
    Readout,
    Reservoir,
    RidgeReadout,
    RlsReadout,
    SerializationError,
)
from . import datasets, metrics
from .exceptions import (
    ForecastDivergedError,
    ForecastDivergedWarning,
    IlvarError,
    IlvarWarning,
    SolveUnreliableWarning,
    TrainingDivergedError,
)

try:
    # The version is written once, in pyproject.toml; the installed metadata carries it.
    __version__: str = _metadata_version("ilvar")
except _PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Reservoir",
    "RandomSparseReservoir",
    "NvarReservoir",
    "Readout",
    "RidgeReadout",
    "RlsReadout",
    "LmsReadout",
    "Model",
    "SerializationError",
    "IlvarWarning",
    "IlvarError",
    "ForecastDivergedWarning",
    "ForecastDivergedError",
    "TrainingDivergedError",
    "SolveUnreliableWarning",
    "datasets",
    "metrics",
]


# The estimators import scikit-learn, which takes longer than the rest of the package
# together, and the tuning and the cluster fits import their engines: they load on first use
# (``ilvar.estimators`` or ``from ilvar.estimators import ESNRegressor``), not with
# ``import ilvar``.
_LAZY_SUBMODULES = ("estimators", "tuning", "distributed")


def __getattr__(name: str) -> _Any:
    if name in _LAZY_SUBMODULES:
        import importlib

        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY_SUBMODULES))
