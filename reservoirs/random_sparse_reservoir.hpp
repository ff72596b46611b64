#pragma once

#include <memory>
#include <vector>

#include "core/capabilities.hpp"
#include "core/parallel_team.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"
#include "core/weight_folding.hpp"
#include "reservoirs/echo_state_kernels.hpp"

class BinaryWriter;
class BinaryReader;

// Echo-state reservoir of leaky tanh units:
//   x(t) = (1 - a) x(t-1) + a tanh(u(t) W_in + bias + x(t-1) W_res)
// W_res (n x n, sparse) is drawn from the seed and rescaled to spectral_radius by one
// factor, spectral_radius / largest_eigenvalue(W_res); W_in (d x n) is drawn from seed + 1
// on the first advance, which locks the input width d. The spectral radius is computed
// deterministically, so the same arguments give the same weights bit for bit, whatever ran
// before in the process and on any thread count.
class RandomSparseReservoir : public Reservoir,
                              public SteppingThreads,
                              public ReservoirCopying,
                              public EchoStateWeightAccess,
                              public InputStandardizationFolding {
public:
    // n_neurons >= 1; spectral_radius finite, >= 0 (0 keeps W_res unscaled); sparsity in
    // [0, 1] (fraction of positions drawn); leak_rate in (0, 1]; input_scaling finite,
    // >= 0 (half-width of the W_in range); include_bias draws a random bias.
    RandomSparseReservoir(int n_neurons, double spectral_radius, double sparsity, double leak_rate,
                          double input_scaling, bool include_bias, unsigned int seed);

    void validateParameters() const;
    void initialize_W_in(int input_dim);

    const Matrix& advance(const Matrix& input) override;
    void resetState() override;
    const Matrix& getState() const override;
    int getOutputDim(int input_dim) const override;
    int getInputDim() const override;

    // Reservoirs of more units than this are stepped by the OpenMP team, smaller ones on
    // the calling thread (the team start-up would cost more than the product saves).
    static constexpr int parallel_unit_threshold = 1000;

    // SteppingThreads: at most parallel_unit_threshold units.
    bool stepsOnCallingThread() const override;
    // ReservoirCopying: a full copy; adopting takes the state, a W_in drawn by the copy and
    // the copy's choice of threads for the step.
    std::shared_ptr<Reservoir> copyReservoir() const override;
    void adoptStateOf(const Reservoir& copy) override;
    // InputStandardizationFolding: W_in's row j is divided by scale_j and the bias takes
    // the weights' response to the row -offset / scale (include_bias is set when that
    // bias is non-zero); the features are unchanged (factors all 1). The state holds no
    // input columns.
    Matrix foldInputStandardization(const Matrix& offset, const Matrix& scale) override;
    std::vector<Eigen::Index> currentInputColumns() const override { return {}; }

    int getNNeurons() const { return n_neurons; }
    double getSpectralRadius() const { return spectral_radius; }
    double getSparsity() const { return sparsity; }
    double getLeakRate() const { return leak_rate; }
    double getInputScaling() const { return input_scaling; }
    bool getIncludeBias() const { return include_bias; }
    unsigned int getSeed() const { return seed; }

    // Read-only views of the weights.
    const SparseMatrix& getWRes() const { return W_res; }
    const Matrix& getWIn() const { return W_in; }
    const Eigen::RowVectorXd& getBias() const { return bias; }
    // EchoStateWeightAccess.
    const Matrix& inputWeights() const override { return W_in; }
    const SparseMatrix& recurrentWeights() const override { return W_res; }
    Matrix biasRow() const override { return bias; }
    int units() const override { return n_neurons; }

    // Persistence (serialization/component_records.cpp). The record's type tag in the model
    // file, also the owner named in its error messages.
    static constexpr const char* record_tag = "RandomSparseReservoir";
    void checkConsistency() const;
    void save(BinaryWriter& writer) const;
    static std::shared_ptr<RandomSparseReservoir> load(BinaryReader& reader);

private:
    RandomSparseReservoir() = default;  // for load: fields are filled from the record
    // Derives the step's copy of W_res; run whenever W_res is set.
    void deriveStepLayout();

    int n_neurons = 0;
    double spectral_radius = 0.0;
    double sparsity = 0.0;
    double leak_rate = 1.0;
    double input_scaling = 0.0;
    bool include_bias = false;
    unsigned int seed = 0;
    bool has_W_in = false;
    Matrix state;           // 1 x n_neurons
    Matrix preactivation;   // 1 x n_neurons scratch, reused by every advance; never saved
    SparseMatrix W_res;     // n_neurons x n_neurons; column i holds the weights into unit i
    Matrix W_in;            // input width x n_neurons; empty until created
    Eigen::RowVectorXd bias;  // n_neurons entries, zeros without include_bias
    SlicedRecurrentWeights sliced_W_res;  // W_res as the vector kernels read it; never saved
    StepTeam step_team;     // threads of the recurrent product above parallel_unit_threshold
};
