#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/capabilities.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"
#include "core/weight_folding.hpp"

class BinaryWriter;
class BinaryReader;

// Nonlinear vector autoregression: remembers the last num_lags input rows and outputs
// every monomial of degree 1 ... polynomial_order in the V = num_lags * input_dim lagged
// values (newest row first), degree blocks in increasing order, index tuples
// i1 <= ... <= id in lexicographic order. No constant feature.
class NvarReservoir : public Reservoir,
                      public SteppingThreads,
                      public ReservoirCopying,
                      public InputHistory,
                      public InputStandardizationFolding {
public:
    // num_lags >= 1; polynomial_order in 1 ... 32.
    explicit NvarReservoir(int num_lags, int polynomial_order = 1);

    void initialize(int input_dim);

    const Matrix& advance(const Matrix& input) override;
    void resetState() override;
    const Matrix& getState() const override;
    int getOutputDim(int input_dim) const override;
    int getInputDim() const override;

    // SteppingThreads: always on the calling thread. ReservoirCopying: the lag buffer and
    // state are the whole of it.
    bool stepsOnCallingThread() const override { return true; }
    std::shared_ptr<Reservoir> copyReservoir() const override;
    void adoptStateOf(const Reservoir& copy) override;
    // InputHistory: the newest row of the lag buffer.
    bool lastInput(Matrix& row) const override;
    // InputStandardizationFolding: with offset 0, each monomial of x / scale is that monomial
    // of x times the same monomial of 1 / scale; those factors are returned, the lag buffer
    // is scaled back to raw rows and the state recomputed from it. A non-zero offset is
    // refused: the monomials of x - offset are not multiples of those of x. The first
    // input-width features are the current input.
    Matrix foldInputStandardization(const Matrix& offset, const Matrix& scale) override;
    std::vector<Eigen::Index> currentInputColumns() const override;

    // C(n + degree - 1, degree): monomials of the given degree in n variables.
    static std::int64_t countMonomials(int n, int degree);
    // Appends the monomials of `degree` over v[start ...] times prefix, products left to right.
    void appendMonomials(const Eigen::VectorXd& v, int start, int degree, double prefix,
                         std::vector<double>& out) const;

    int getNumLags() const { return num_lags; }
    int getPolynomialOrder() const { return polynomial_order; }
    const Matrix& getPastInputs() const { return past_inputs; }
    bool isInitialized() const { return initialized; }

    // Persistence (serialization/component_records.cpp). The record's type tag in the model
    // file, also the owner named in its error messages.
    static constexpr const char* record_tag = "NvarReservoir";
    void checkConsistency() const;
    void save(BinaryWriter& writer) const;
    static std::shared_ptr<NvarReservoir> load(BinaryReader& reader);

private:
    int num_lags;
    int polynomial_order;
    int input_dim = 0;
    bool initialized = false;
    Matrix state;        // 1 x F; 0 x 0 before initialization
    Matrix past_inputs;  // num_lags x input_dim; row 0 is the newest input

    // Writes every feature of the current lag buffer into `state`, in the order of
    // appendMonomials, without recursion or allocation.
    void writeFeatures();

    Eigen::VectorXd variables;  // scratch: the lag buffer laid out newest row first; never saved
};
