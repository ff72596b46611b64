"""ilvar: reservoir computing (echo-state and NVAR reservoirs, ridge, RLS and LMS readouts)
with a C++ core on Eigen."""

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
    "datasets",
    "metrics",
]
