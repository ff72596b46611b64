#pragma once

namespace pybind11 {
class module_;
}
// Adds closed_loop (the core's forecast loop: increment form, drivers, divergence stop, the
// model as it was when the call fails) to the module.
void registerClosedLoop(pybind11::module_& m);
