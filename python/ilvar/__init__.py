"""ilvar: reservoir computing (echo-state and NVAR reservoirs, ridge, RLS and LMS readouts)
with a C++ core on Eigen."""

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
