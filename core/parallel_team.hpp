#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

// Team size of an OpenMP loop over `items` independent work items: the default team, less
// the threads that would get no item. Those would do nothing but wait at the closing
// barrier, and on a busy machine that wait can last a scheduler time slice (milliseconds)
// per call. At least 1.
inline int parallelTeamSize(std::int64_t items) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(items, omp_get_max_threads())));
}
