#pragma once

#include <sys/mman.h>

#include <cstdint>

#include "core/types.hpp"

// Asks the kernel to back a large fresh matrix with transparent huge pages (where it offers
// them on request): filling hundreds of megabytes otherwise costs one page fault per 4 KiB.
// Only a hint; the contents are untouched.
inline void adviseHugePages(Matrix& m) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(m.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + static_cast<std::uintptr_t>(m.size()) * sizeof(double)) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)m;
#endif
}
