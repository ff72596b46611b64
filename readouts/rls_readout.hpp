#pragma once

#include <cstdint>
#include <memory>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/weight_folding.hpp"
#include "core/types.hpp"

class BinaryWriter;
class BinaryReader;

// Recursive least squares with forgetting factor lambda. Per row x (augmented by 1 with
// include_bias), target y:
//   pi = P x,  gamma = lambda + x'pi,  g = pi / gamma,  e = y - W_out' x,
//   W_out += g e',  P = (P - pi pi' / gamma) / lambda.
// P starts as I / delta. Only the upper triangle of P is authoritative.
class RlsReadout : public Readout,
                   public RowPrediction,
                   public ReadoutCopying,
                   public LinearReadoutWeights,
                   public SequentialTraining,
                   public ReadoutFolding {
public:
    // Values are also the solver codes of the model file.
    enum Solver : std::int32_t {
        RANK1_UPDATE = 0,
        RANK_K_UPDATE = 1,  // one block update per batch of k > 1 rows when lambda = 1
    };
    // The enumerator's own name ("RANK1_UPDATE"), as Python and the benchmarks show it.
    // Throws std::invalid_argument for a value outside the enumeration.
    static const char* solverName(Solver solver);

    // lambda in (0, 1]; delta finite, > 0.
    RlsReadout(double lambda, double delta, bool include_bias, Solver solver = RANK1_UPDATE);

    // Clears the readout, then partialFit.
    void fit(const Matrix& states, const Matrix& targets) override;
    void partialFit(const Matrix& states, const Matrix& targets) override;
    Matrix predict(const Matrix& states) const override;
    int getInputDim() const override;
    // RowPrediction: predict's expression on kept buffers (scratch: the augmented row).
    bool predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const override;
    // ReadoutCopying: a plain copy (weights, settings and online state are values).
    std::shared_ptr<Readout> copyReadout() const override { return std::make_shared<RlsReadout>(*this); }
    // SequentialTraining: rank-1 updates row after row, so blocks continue a fit exactly;
    // the rank-k update of a whole fit depends on where the blocks start.
    bool fitsSequentially() const override { return !(solver == RANK_K_UPDATE && lambda >= 1.0); }
    void continueFit(const Matrix& states, const Matrix& targets) override { partialFit(states, targets); }
    // ReadoutFolding: rewrites W_out and rescales P with the features.
    void foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale, const Matrix& output_shift,
                       const Matrix& added) override;

    double getLambda() const { return lambda; }
    double getDelta() const { return delta; }
    bool getIncludeBias() const { return include_bias; }
    // LinearReadoutWeights.
    const Matrix& outputWeights() const override { return getWeights(); }
    bool hasBiasRow() const override { return include_bias; }
    Solver getSolver() const { return solver; }
    bool isInitialized() const { return initialized; }
    // Meaningful only when initialized.
    const Matrix& getWeights() const { return W_out; }
    const Matrix& getP() const { return P; }

    // Persistence (serialization/component_records.cpp). The record's type tag in the model
    // file, also the owner named in its error messages.
    static constexpr const char* record_tag = "RlsReadout";
    void checkConsistency() const;
    void save(BinaryWriter& writer) const;
    static std::shared_ptr<RlsReadout> load(BinaryReader& reader);

private:
    // The one home of the prediction expression: result (k x m, sized) = [states 1] W_out,
    // the augmented states formed in `augmented`.
    void predictInto(const Matrix& states, Matrix& augmented, Matrix& result) const;

    double lambda;
    double delta;
    bool include_bias;
    Solver solver;
    Matrix W_out;  // D x m
    Matrix P;      // D x D
    bool initialized = false;

    // One rank-1 update per row, in row order (O(D^2) per row).
    void rank1Updates(const Matrix& state, const Matrix& target);
    // One block update with all k rows; valid only for lambda = 1.
    void blockUpdate(const Matrix& state, const Matrix& target);

    // Rank-1 scratch, sized to D and reused across rows and calls; never saved.
    Eigen::VectorXd regressor;
    Eigen::VectorXd projection;
    Eigen::VectorXd gain;
};
