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


# The scikit-learn estimators import scikit-learn, which takes longer than the rest of
# the package together: loaded on first use (``ilvar.estimators`` or
# ``from ilvar.estimators import ESNRegressor``), not by ``import ilvar``.
def __getattr__(name: str):
    if name == "estimators":
        import importlib

        return importlib.import_module(".estimators", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | {"estimators"})
