#pragma once

#include "core/model.hpp"

// An independent deep copy of a model built from ilvar's own component kinds: the same
// weights, reservoir states and readout state (RLS's P included), bit for bit, at the cost
// of copying the matrices (no serialisation). Throws std::invalid_argument for a component
// of another kind.
Model copyModel(const Model& model);

namespace pybind11 {
class module_;
}
// Adds copy_model to the module.
void registerModelCopy(pybind11::module_& m);
