#pragma once

#include <pybind11/pybind11.h>

// The ridge statistics of ilvar._ext: RidgeStatistics as a picklable Python object (the
// sums a ridge fit needs, whatever the row count), made from many series by
// series_statistics, merged in row order by merge_statistics and turned into a model's
// weights by solve_statistics. They let the rows of one fit be summed in several processes
// (ilvar.distributed) and solved once.
void bindRidgeStatistics(pybind11::module_& m);
