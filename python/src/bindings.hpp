#pragma once

#include <pybind11/pybind11.h>

// Every file that converts a Matrix sees the same caster.
#include "python/src/matrix_caster.hpp"

// Each registers one class group on the module, in the order of the module table:
// reservoirs, then readouts, then Model (whose methods name the component classes).
void bindReservoirs(pybind11::module_& m);
void bindReadouts(pybind11::module_& m);
void bindModel(pybind11::module_& m);
