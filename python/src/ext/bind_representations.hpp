#pragma once

#include <pybind11/pybind11.h>

// Series representations for classification (python/src/ext/representations.hpp).
void bindRepresentations(pybind11::module_& m);
