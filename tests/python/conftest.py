import numpy as np
import pytest

import ilvar


@pytest.fixture
def series():
    """A smooth one-feature series of 120 steps (rows are time steps)."""
    t = np.linspace(0.0, 12.0, 120)
    return (np.sin(t) + 0.3 * np.cos(2.3 * t))[:, None]


def make_esn_model(n_neurons=20, readout=None):
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(n_neurons, 0.9, 0.2, 0.5, 1.0), "serial")
    model.setReadout(readout if readout is not None else ilvar.RidgeReadout(1e-6, True))
    return model


@pytest.fixture
def esn_model():
    return make_esn_model()


# Savable models that together use every component kind, both connection types and both
# solver enums; each predicts one feature from one, so it can generate in closed loop.
def _nvar_esn_ridge():
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(2, 2), "serial")
    model.addReservoir(ilvar.RandomSparseReservoir(20, 0.9, 0.3, 0.6, 0.5, True, 7), "serial")
    model.setReadout(ilvar.RidgeReadout(1e-6, True, ilvar.RidgeReadout.CHOLESKY))
    return model


def _esn_nvar_rls():
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(8, 0.8, 0.4, 0.7, 1.0), "serial")
    model.addReservoir(ilvar.NvarReservoir(2, 2), "serial")
    model.setReadout(ilvar.RlsReadout(1.0, 10.0, True, ilvar.RlsReadout.RANK_K_UPDATE))
    return model


def _parallel_esn_nvar_lms():
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(15, 0.9, 0.2, 0.5, 1.0, seed=3), "parallel")
    model.addReservoir(ilvar.NvarReservoir(3), "parallel")
    model.setReadout(ilvar.LmsReadout(0.05, True))
    return model


MIXED_MODELS = {
    "serial-nvar-esn-ridge": _nvar_esn_ridge,
    "serial-esn-nvar-rls": _esn_nvar_rls,
    "parallel-esn-nvar-lms": _parallel_esn_nvar_lms,
}


@pytest.fixture(params=sorted(MIXED_MODELS))
def trained_mixed_model(request, series):
    model = MIXED_MODELS[request.param]()
    model.fit(series[:-1], series[1:], washout_len=5)
    return model
