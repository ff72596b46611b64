#pragma once

#include "core/model.hpp"
#include "core/types.hpp"

// Copies of a fitted model's weights, for the estimators' fitted attributes. The model's
// echo-state reservoirs give the reservoir weights; parallel ones are laid side by side
// (their units concatenated in list order), which is the one reservoir they form together:
// W_in d x N, W_res N x N block-diagonal, bias 1 x N. Reservoirs of other kinds (polynomial
// features, a delay line) may follow them in a parallel model and are left out.
struct EchoStateWeights {
    Matrix W_in;
    SparseMatrix W_res;
    Matrix bias;
};

EchoStateWeights echoStateWeights(const Model& model);

// The readout's (state width + include_bias) x outputs weights, bias row last, and whether
// the bias row is there. Throws when the readout is not trained.
Matrix readoutWeights(const Model& model, bool& include_bias);

namespace pybind11 {
class module_;
}
// Adds echo_state_weights and readout_weights to the module.
void registerFittedWeights(pybind11::module_& m);
