/*
 * Maps the optional thread argument to a plain int in which 0 can only stand for None.
 */
#include "python/src/ext/released_run.hpp"

int threadCount(std::optional<int> n_threads) {
    if (!n_threads) return 0;
    if (*n_threads < 1) throw py::value_error("n_threads must be None or a positive number.");
    return *n_threads;
}
