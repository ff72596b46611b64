#pragma once

#include <memory>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/weight_folding.hpp"
#include "core/types.hpp"

class BinaryWriter;
class BinaryReader;

// Least mean squares: each partialFit of k rows makes one averaged gradient step
//   W_out += (learning_rate / k) X' (Y - X W_out)
// (X augmented by a column of ones with include_bias); fit is one pass of single-row
// updates from zero weights.
class LmsReadout : public Readout,
                   public RowPrediction,
                   public ReadoutCopying,
                   public LinearReadoutWeights,
                   public SequentialTraining,
                   public ReadoutFolding {
public:
    // learning_rate finite, > 0.
    LmsReadout(double learning_rate, bool include_bias);

    void fit(const Matrix& states, const Matrix& targets) override;
    void partialFit(const Matrix& states, const Matrix& targets) override;
    Matrix predict(const Matrix& states) const override;
    int getInputDim() const override;
    // RowPrediction: predict's expression on kept buffers (scratch: the augmented row).
    bool predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const override;
    // ReadoutCopying: a plain copy (weights, settings and online state are values).
    std::shared_ptr<Readout> copyReadout() const override { return std::make_shared<LmsReadout>(*this); }
    // SequentialTraining: fit is single-row steps in order, which later blocks continue.
    bool fitsSequentially() const override { return true; }
    void continueFit(const Matrix& states, const Matrix& targets) override;
    // ReadoutFolding: rewrites W_out (later steps on rescaled features differ: the
    // gradient step is not invariant under feature scaling).
    void foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale, const Matrix& output_shift,
                       const Matrix& added) override;

    double getLearningRate() const { return learning_rate; }
    bool getIncludeBias() const { return include_bias; }
    // LinearReadoutWeights.
    const Matrix& outputWeights() const override { return getWeights(); }
    bool hasBiasRow() const override { return include_bias; }
    bool isInitialized() const { return initialized; }
    // Meaningful only when initialized.
    const Matrix& getWeights() const { return W_out; }

    // Persistence (serialization/component_records.cpp). The record's type tag in the model
    // file, also the owner named in its error messages.
    static constexpr const char* record_tag = "LmsReadout";
    void checkConsistency() const;
    void save(BinaryWriter& writer) const;
    static std::shared_ptr<LmsReadout> load(BinaryReader& reader);

private:
    // The one home of the prediction expression: result (k x m, sized) = [states 1] W_out,
    // the augmented states formed in `augmented`.
    void predictInto(const Matrix& states, Matrix& augmented, Matrix& result) const;

    double learning_rate;
    bool include_bias;
    Matrix W_out;  // (state columns + include_bias) x m
    bool initialized = false;
};
