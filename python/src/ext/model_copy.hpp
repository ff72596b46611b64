#pragma once

namespace pybind11 {
class module_;
}
// Adds copy_model (the core's copyModel) to the module.
void registerModelCopy(pybind11::module_& m);
