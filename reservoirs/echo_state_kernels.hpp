#pragma once

// The inner loops of the echo-state step: the recurrent product x W_res and the row tanh,
// each in a scalar form and in the vector forms this processor runs, chosen at run time.

#include <cstdint>
#include <vector>

#include "core/types.hpp"

// Instruction sets a kernel can be written for, in order of preference.
enum class KernelIsa { Scalar, Avx2, Avx512 };

// The widest set the processor runs (AVX2 needs FMA alongside, as libmvec's 4-lane forms do).
KernelIsa bestKernelIsa();
// Whether this processor runs the given set.
bool kernelIsaSupported(KernelIsa isa);
const char* kernelIsaName(KernelIsa isa);

// The recurrent weights W_res (n x n, column i holding the weights into unit i) in a
// sliced-ELLPACK layout: units are sorted by column length (longest first) and grouped in
// chunks of kLanes; a chunk stores its units' weights side by side, step k holding the
// k-th stored weight of every lane (weight 0 past a unit's end). A vector kernel then
// advances kLanes units per step, each unit's sum still formed in stored order, so the
// result equals the plain column loop bit for bit. A second copy of the weights, derived
// once; W_res stays the stored matrix.
class SlicedRecurrentWeights {
public:
    static constexpr int kLanes = 8;

    SlicedRecurrentWeights() = default;
    explicit SlicedRecurrentWeights(const SparseMatrix& W_res);

    int units() const { return units_; }
    int chunks() const { return static_cast<int>(chunk_start_.size()) - 1; }
    // Stored weights including padding: the work of a full product.
    std::int64_t paddedWeights() const { return chunk_start_.empty() ? 0 : chunk_start_.back(); }

    // p[i] <- sum_k x[row_k] w_k + p[i] (sum from +0 in stored order) for every unit i of
    // chunks [first_chunk, end_chunk). Disjoint chunk ranges touch disjoint units.
    void accumulate(KernelIsa isa, const double* x, double* p, int first_chunk, int end_chunk) const;
    // First chunk of part `part` out of `parts` parts of about equal padded work.
    int partStart(int part, int parts) const;

private:
    void accumulateScalar(const double* x, double* p, int first_chunk, int end_chunk) const;
    void accumulateAvx2(const double* x, double* p, int first_chunk, int end_chunk) const;

    int units_ = 0;
    // Chunk c occupies steps chunk_start_[c] / kLanes ... chunk_start_[c + 1] / kLanes - 1
    // of row_index_ / weight_ (offsets counted in weights).
    std::vector<std::int64_t> chunk_start_;
    // kLanes entries per chunk: the unit of each lane (-1 for the lanes past the last
    // unit) and its stored weight count.
    std::vector<std::int32_t> unit_;
    std::vector<std::int64_t> length_;
    std::vector<std::int32_t> row_index_;
    std::vector<double> weight_;
};

// The plain column loop over W_res for units [first_unit, end_unit): the same sums as
// SlicedRecurrentWeights::accumulate, and the step's form where no vector set helps.
void accumulateRecurrentColumns(const SparseMatrix& W_res, const double* x, double* p, int first_unit,
                                int end_unit);

// values[i] <- tanh(values[i]) for i < count, with the widest kernel available.
void tanhInPlace(double* values, int count);
// The same with the kernel of one instruction set (which this processor must run).
void tanhInPlace(KernelIsa isa, double* values, int count);
