#pragma once

#include "core/model.hpp"
#include "core/types.hpp"

// What the estimators compute around a trained model, in their order:
//   u = (x - input_offset) / input_scale          (1 x d each, per input column)
//   o = the model's output for u, plus u's first m columns with `increment` (the fed-back
//       ones; any further input columns are drivers)
//   y = o .* output_scale + output_shift          (1 x m each, per output)
struct EstimatorTransforms {
    Matrix input_offset;
    Matrix input_scale;
    Matrix output_scale;
    Matrix output_shift;
    bool increment = false;
};

// A deep copy of `model` that computes y from x by itself: the input standardisation is
// taken into the reservoirs that receive the input (all of a parallel model, the first of a
// serial one), the rest into the readout, the reservoirs' states carried over. The model
// itself is not changed. Throws std::invalid_argument where a transform cannot be taken in
// exactly (a component without the folding interface, an NVAR input offset, a serial chain
// whose first reservoir's features would change, an output shift without a bias row, the
// increment without a state column holding the input), std::runtime_error for an untrained
// model.
Model foldedModel(const Model& model, const EstimatorTransforms& transforms);

namespace pybind11 {
class module_;
}
// Adds folded_model to the module.
void registerModelExport(pybind11::module_& m);
