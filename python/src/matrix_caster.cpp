#include "python/src/matrix_caster.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace {

// Tiles of 32 x 32 doubles (8 KiB read, 8 KiB written): both sides stay in L1 while a
// tile is turned, and each written column segment fills whole cache lines.
constexpr Eigen::Index kTile = 32;

// Asks the kernel to back a large fresh matrix with transparent huge pages: filling
// hundreds of megabytes otherwise costs one page fault per 4 KiB. Only a hint.
void adviseHugePages(Matrix& m) {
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

}  // namespace

void transposeRowMajorInto(const double* source, Eigen::Index rows, Eigen::Index cols, Matrix& destination) {
    destination.resize(rows, cols);
    adviseHugePages(destination);
    double* out = destination.data();
    for (Eigen::Index j0 = 0; j0 < cols; j0 += kTile) {
        const Eigen::Index j1 = std::min(j0 + kTile, cols);
        for (Eigen::Index i0 = 0; i0 < rows; i0 += kTile) {
            const Eigen::Index i1 = std::min(i0 + kTile, rows);
            for (Eigen::Index j = j0; j < j1; ++j) {
                for (Eigen::Index i = i0; i < i1; ++i) out[i + j * rows] = source[i * cols + j];
            }
        }
    }
}

