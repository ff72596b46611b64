#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/weight_folding.hpp"
#include "core/types.hpp"

class BinaryWriter;
class BinaryReader;
class RidgeStatistics;

// Batch ridge regression: W_out minimises ||X_a W - Y||^2 + alpha ||W||^2, where X_a is
// the states with a column of ones appended when include_bias (bias row last in W_out).
// The bias is penalised like every other weight. No online learning.
class RidgeReadout : public Readout,
                     public StreamingTraining,
                     public RowPrediction,
                     public ReadoutCopying,
                     public LinearReadoutWeights,
                     public ReadoutFolding,
                     public SolveChecking {
public:
    // Values are also the solver codes of the model file.
    enum Solver : std::int32_t {
        AUTO = 0,
        CHOLESKY = 1,
        DUAL_CHOLESKY = 2,
        CONJUGATE_GRADIENT = 3,
        CONJUGATE_GRADIENT_IMPLICIT = 4,
    };
    // The enumerator's own name ("DUAL_CHOLESKY"), as Python and the benchmarks show it.
    // Throws std::invalid_argument for a value outside the enumeration.
    static const char* solverName(Solver solver);

    // alpha finite, >= 0; tolerance finite, > 0 (relative residual of the CG solvers).
    RidgeReadout(double alpha, bool include_bias, Solver solver = AUTO, double tolerance = 1e-10);

    void fit(const Matrix& states, const Matrix& targets) override;
    // The solver fit() uses for states of this shape.
    Solver solverFor(Eigen::Index n_samples, Eigen::Index n_features) const;
    // StreamingTraining: RidgeStatistics where the solver chosen for the shape forms the
    // Gram matrix (CHOLESKY, CONJUGATE_GRADIENT), else null (the dual and implicit solvers
    // need the states). fitStatistics gives the weights and effective solver of fit.
    std::unique_ptr<StreamingStatistics> statisticsFor(Eigen::Index rows, Eigen::Index features,
                                                       Eigen::Index outputs) const override;
    void fitStatistics(const StreamingStatistics& statistics) override;
    // RowPrediction: predict's expression on kept buffers.
    bool predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const override;
    // ReadoutCopying: a plain copy (weights, settings and online state are values).
    std::shared_ptr<Readout> copyReadout() const override { return std::make_shared<RidgeReadout>(*this); }
    void partialFit(const Matrix& states, const Matrix& targets) override;
    // ReadoutFolding: rewrites W_out.
    void foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale, const Matrix& output_shift,
                       const Matrix& added) override;
    Matrix predict(const Matrix& states) const override;
    int getInputDim() const override;

    // (n_features + include_bias) x n_outputs, bias row last; throws when not fitted.
    const Matrix& getWeights() const;
    double getAlpha() const { return alpha; }
    bool getIncludeBias() const { return include_bias; }
    // SolveChecking (readouts/ridge_solve_report.cpp): the residual of the normal equations
    // (one product of G, or of the states, with W) and, for CHOLESKY where alpha does not
    // bound it, a condition estimate: the one fitStatistics made from its own factors when
    // the statistics are those it solved, else from one more factorisation of G.
    SolveReport reportFromStatistics(const StreamingStatistics& statistics) const override;
    SolveReport reportFromStates(const Matrix& states, const Matrix& targets) const override;
    // LinearReadoutWeights.
    const Matrix& outputWeights() const override { return getWeights(); }
    bool hasBiasRow() const override { return include_bias; }
    Solver getSolver() const { return solver; }
    Solver getEffectiveSolver() const { return effective_solver; }
    double getTolerance() const { return tolerance; }

    // Persistence (serialization/component_records.cpp). The record's type tag in the model
    // file, also the owner named in its error messages.
    static constexpr const char* record_tag = "RidgeReadout";
    void checkConsistency() const;
    void save(BinaryWriter& writer) const;
    static std::shared_ptr<RidgeReadout> load(BinaryReader& reader);

private:
    // The one home of the prediction expression: result (k x m, sized) from states (k x f).
    void predictInto(const Matrix& states, Matrix& result) const;

    // The condition estimate of the last fitStatistics (CHOLESKY, where a report estimates
    // one), with what tells its normal matrix G apart: the row count and two sums of the
    // statistics (G's other inputs, alpha and the shape, are the readout's own). NaN: none.
    struct SolvedCondition {
        Eigen::Index rows = -1;
        double gram_sum = 0.0;
        double column_sum = 0.0;
        double reciprocal = std::numeric_limits<double>::quiet_NaN();
    };
    static SolvedCondition conditionTag(const RidgeStatistics& statistics, double reciprocal);
    // Whether a report estimates the condition of G (of trace `trace`, `unknowns` rows) after
    // a solve by `solved_by`: for CHOLESKY, where alpha does not bound it.
    bool estimatesCondition(Solver solved_by, double trace, Eigen::Index unknowns) const;
    // trace(G) of the normal matrix of these statistics.
    double normalTrace(const RidgeStatistics& statistics) const;

    double alpha;
    bool include_bias;
    Solver solver;
    Solver effective_solver;
    double tolerance;
    Matrix W_out;  // fitted exactly when it has entries
    SolvedCondition solved_condition;
};
