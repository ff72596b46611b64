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
