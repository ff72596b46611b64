/*
 * Builds a copy of a trained model whose weights already contain the scaling applied around it.
 * foldedModel checks the widths, copies the model, folds the input transform into the reservoirs
 * that receive the input and collects the factor by which each feature changed. It then passes
 * those factors, with the output transform, to the readout in one call, which must come last
 * because it needs the factors of all receiving reservoirs. All changes are made to the copy, so a
 * throw at any stage leaves the given model as it was.
 */
#include "python/src/ext/model_export.hpp"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/weight_folding.hpp"
#include "python/src/ext/series_checks.hpp"

namespace {

InputStandardizationFolding& inputFolding(Reservoir& reservoir) {
    auto* folding = dynamic_cast<InputStandardizationFolding*>(&reservoir);
    if (!folding) throw std::invalid_argument("a reservoir of the model cannot take its input transform into its weights.");
    return *folding;
}

// Compared exactly, without a tolerance: a scale that is off by one rounding step still counts as
// a transform and is folded.
bool isIdentity(const Matrix& offset, const Matrix& scale) {
    return (offset.array() == 0.0).all() && (scale.array() == 1.0).all();
}

}  // namespace

Model foldedModel(const Model& model, const EstimatorTransforms& t) {
    const std::shared_ptr<Readout> trained = requireConfigured(model);
    const int features = trained->getInputDim();
    if (features == 0) throw std::runtime_error("the model's readout is not trained.");
    const bool serial = model.getConnectionType() != "parallel";
    // In a serial chain only the first reservoir sees the raw input; in a parallel model every
    // reservoir does.
    const std::size_t receiving = serial ? 1 : model.getNumReservoirs();
    const Eigen::Index input_width = model.getReservoir(0)->getInputDim();
    if (input_width == 0) throw std::runtime_error("the model's reservoirs have seen no input.");
    if (t.input_offset.cols() != input_width || t.input_scale.cols() != input_width) {
        throw std::invalid_argument("input_offset and input_scale must be rows of one value per input column.");
    }
    const Eigen::Index outputs = t.output_scale.cols();
    // Output j is paired with input column j in the increment, so each output needs an input
    // column of its own.
    if (t.increment && outputs > input_width) {
        throw std::invalid_argument("the increment form needs at least as many input columns as outputs.");
    }

    Model copy = copyModel(model);
    auto* readout = dynamic_cast<ReadoutFolding*>(copy.getReadout().get());
    if (!readout) throw std::invalid_argument("the model's readout cannot take its output transform into its weights.");

    // The input transform: into the receiving reservoirs, which say by what factor each of
    // their features then differs; those factors go to the readout.
    Matrix feature_scale = Matrix::Ones(1, features);
    const bool identity = isIdentity(t.input_offset, t.input_scale);
    Eigen::Index column = 0;
    std::vector<Eigen::Index> input_columns;  // the readout's columns holding the current input
    for (std::size_t i = 0; i < receiving; ++i) {
        Reservoir& reservoir = *copy.getReservoir(i);
        // Requested before the identity test, so a reservoir without the folding interface is
        // refused even when there is nothing to fold.
        InputStandardizationFolding& folding = inputFolding(reservoir);
        const Eigen::Index width = reservoir.getOutputDim(reservoir.getInputDim());
        // The test applies only where the reservoir's features go straight to the readout. In a
        // longer serial chain this width belongs to the first reservoir, while the readout is
        // fitted to what comes out of the chain.
        if ((!serial || model.getNumReservoirs() == 1) && column + width > features) {
            throw std::invalid_argument("the model's readout is not fitted to its reservoirs' output width.");
        }
        if (!identity) {
            const Matrix factors = folding.foldInputStandardization(t.input_offset, t.input_scale);
            // The first reservoir's features feed the next reservoir here, not the readout, so a
            // changed factor could not be made up for in the readout weights.
            if (serial && model.getNumReservoirs() > 1 && (factors.array() != 1.0).any()) {
                throw std::invalid_argument(
                    "a serial chain takes the input transform only where its first reservoir's features stay as they are.");
            }
            if (!serial || model.getNumReservoirs() == 1) feature_scale.middleCols(column, width) = factors;
        }
        // Only the first reservoir that reports input columns is used; adding the same input from
        // a second one would count the increment twice. column + k turns its local index into a
        // readout column.
        if (t.increment && input_columns.empty() && (!serial || model.getNumReservoirs() == 1)) {
            for (const Eigen::Index k : folding.currentInputColumns()) input_columns.push_back(column + k);
        }
        column += width;
    }

    // The output transform, with the increment's u .* output_scale split into a term on the
    // raw input (the state columns holding it) and a shift.
    Matrix output_shift = t.output_shift;
    Matrix added;
    if (t.increment) {
        if (input_columns.empty()) {
            throw std::invalid_argument("the increment form needs a reservoir whose state holds the current input.");
        }
        added = Matrix::Zero(features, outputs);
        for (Eigen::Index j = 0; j < outputs; ++j) {
            // From u = (x - offset) / scale follows u * output_scale = x * ratio - offset * ratio.
            // With offset 10, scale 2, output_scale 4 and output_shift 1, ratio is 2 and the new
            // shift 1 - 20 = -19. For x = 14, u is 2 and 2 * 4 + 1 = 9, the same as 14 * 2 - 19.
            const double ratio = t.output_scale(0, j) / t.input_scale(0, j);
            added(input_columns[static_cast<std::size_t>(j)], j) = ratio;
            output_shift(0, j) = t.output_shift(0, j) - t.input_offset(0, j) * ratio;
        }
    }
    // Without the increment, added is still an empty matrix and output_shift the caller's own.
    readout->foldAffineMap(feature_scale, t.output_scale, output_shift, added);
    return copy;
}

namespace py = pybind11;

void registerModelExport(py::module_& m) {
    m.def(
        "folded_model",
        [](const Model& model, const Matrix& input_offset, const Matrix& input_scale, const Matrix& output_scale,
           const Matrix& output_shift, bool increment) {
            // foldedModel compares only column counts with the input width, so the one-row shapes
            // and the match of output_scale with output_shift are settled here. Its element access
            // (0, j) relies on them.
            if (input_offset.rows() != 1 || input_scale.rows() != 1 || input_offset.cols() != input_scale.cols()) {
                throw std::invalid_argument("input_offset and input_scale must be rows of one value per input column.");
            }
            if (output_scale.rows() != 1 || output_shift.rows() != 1 || output_scale.cols() != output_shift.cols()) {
                throw std::invalid_argument("output_scale and output_shift must be rows of one value per output.");
            }
            // The braces fill EstimatorTransforms by position, so this order must follow the order
            // of its fields.
            return foldedModel(model, {input_offset, input_scale, output_scale, output_shift, increment});
        },
        py::arg("model"), py::arg("input_offset"), py::arg("input_scale"), py::arg("output_scale"),
        py::arg("output_shift"), py::arg("increment"),
        "A copy of the trained model that computes by itself what the estimators compute around "
        "it: u = (x - input_offset) / input_scale, o = the model's output for u (plus u's first "
        "output columns with increment), y = o * output_scale + output_shift (rows of one value per input column or "
        "output). The transforms go into the weights and the states carry over; raises "
        "ValueError where that cannot be done exactly.");
}
