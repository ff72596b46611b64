#include "python/src/matrix_caster.hpp"

#include <algorithm>
#include <cstring>

#include "core/huge_pages.hpp"

namespace {

// Tiles of 32 x 32 doubles (8 KiB read, 8 KiB written): both sides stay in L1 while a
// tile is turned, and each written column segment fills whole cache lines.
constexpr Eigen::Index kTile = 32;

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

void copyColumnMajorInto(const double* source, Eigen::Index rows, Eigen::Index cols, Matrix& destination) {
    destination.resize(rows, cols);
    adviseHugePages(destination);
    std::memcpy(destination.data(), source, static_cast<std::size_t>(rows * cols) * sizeof(double));
}
