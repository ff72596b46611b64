/*
 * Gathers the weights of a trained model into plain matrices and binds both collections for
 * Python. The echo-state reservoirs are first checked and collected, then copied side by side into
 * one set of matrices with a running unit offset. Readout weights are copied as they stand,
 * together with the flag for their bias row. Components are recognised by the interface they
 * implement, not by their class, so any reservoir or readout offering that interface is accepted.
 */
#include "python/src/ext/fitted_weights.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/capabilities.hpp"

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

EchoStateWeights echoStateWeights(const Model& model) {
    // Borrowed pointers into reservoirs that the model owns; they are valid only while the model
    // keeps them, which covers this call.
    std::vector<const EchoStateWeightAccess*> parts;
    Eigen::Index units = 0;
    bool others_seen = false;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const auto* layer = dynamic_cast<const EchoStateWeightAccess*>(model.getReservoir(i).get());
        // Features of other kinds may follow the echo-state units in a parallel model (the
        // readout's rows then keep the units first); before them they would shift the units.
        if (!layer) {
            // A lone reservoir of another kind passes this test, even in a serial model, and ends
            // at the 'no echo-state reservoir' error below.
            if (model.getConnectionType() != "parallel" && model.getNumReservoirs() > 1) {
                throw std::invalid_argument("serial chains of reservoirs have no single set of weights.");
            }
            others_seen = true;
            continue;
        }
        if (others_seen) {
            throw std::invalid_argument("the model's echo-state reservoirs do not come first.");
        }
        if (layer->inputWeights().size() == 0) {
            throw std::runtime_error("the reservoir has no input weights yet: it has seen no input.");
        }
        units += layer->units();
        parts.push_back(layer);
    }
    if (parts.empty()) throw std::invalid_argument("the model has no echo-state reservoir.");
    // Catches chains made up of echo-state reservoirs alone, since a mixed chain has already
    // thrown in the loop. A single reservoir is accepted whatever its connection type.
    if (parts.size() > 1 && model.getConnectionType() != "parallel") {
        throw std::invalid_argument("serial chains of reservoirs have no single set of weights.");
    }

    EchoStateWeights weights;
    // Parallel reservoirs read the same input, so the first part's row count holds for all of
    // them.
    weights.W_in.resize(parts.front()->inputWeights().rows(), units);
    weights.bias.resize(1, units);
    std::vector<Eigen::Triplet<double, int>> entries;
    Eigen::Index offset = 0;
    for (const auto* part : parts) {
        const Eigen::Index n = part->units();
        weights.W_in.middleCols(offset, n) = part->inputWeights();
        weights.bias.middleCols(offset, n) = part->biasRow();
        const SparseMatrix& w = part->recurrentWeights();
        for (int column = 0; column < w.outerSize(); ++column) {
            for (SparseMatrix::InnerIterator it(w, column); it; ++it) {
                // The offset is added to both row and column, which makes W_res block diagonal,
                // with no weights between reservoirs. After a first reservoir of 300 units, entry
                // (4, 1) of the second lands at (304, 301).
                entries.emplace_back(static_cast<int>(offset + it.row()),
                                     static_cast<int>(offset + it.col()), it.value());
            }
        }
        offset += n;
    }
    weights.W_res.resize(units, units);
    // setFromTriplets would sum entries at equal positions, but the blocks do not overlap and each
    // position occurs once within its reservoir, so values arrive unchanged.
    weights.W_res.setFromTriplets(entries.begin(), entries.end());
    weights.W_res.makeCompressed();
    return weights;
}

Matrix readoutWeights(const Model& model, bool& include_bias) {
    const std::shared_ptr<Readout> readout = model.getReadout();
    // A null readout also ends in the error below, as dynamic_cast of a null pointer gives null.
    // The shared_ptr above keeps the readout alive until its weights are copied into the return
    // value.
    const auto* linear = dynamic_cast<const LinearReadoutWeights*>(readout.get());
    if (!linear) throw std::invalid_argument("the readout has no linear weights.");
    if (linear->outputWeights().size() == 0) throw std::runtime_error("the readout is not trained.");
    include_bias = linear->hasBiasRow();
    return linear->outputWeights();
}

namespace py = pybind11;

void registerFittedWeights(py::module_& m) {
    m.def(
        "echo_state_weights",
        [](const Model& model) {
            EchoStateWeights weights = echoStateWeights(model);
            return py::make_tuple(std::move(weights.W_in), std::move(weights.W_res),
                                  std::move(weights.bias));
        },
        py::arg("model"),
        "Copies (W_in, W_res, bias) of the model's echo-state reservoirs, parallel ones laid "
        "side by side: W_in d x N, W_res N x N (scipy.sparse CSC, column i holds the weights "
        "into unit i), bias 1 x N. In a parallel model they must come first; reservoirs of "
        "other kinds after them are left out.");
    m.def(
        "readout_weights",
        [](const Model& model) {
            bool include_bias = false;
            // Must be a statement of its own before the tuple is built: the call fills
            // include_bias, and the evaluation order of function arguments is unspecified.
            Matrix weights = readoutWeights(model, include_bias);
            return py::make_tuple(std::move(weights), include_bias);
        },
        py::arg("model"),
        "A copy of the trained readout's weights ((state width + bias) x outputs, bias row "
        "last) and whether the bias row is there.");
}
