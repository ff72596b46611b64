// Closed-loop generation runs one step at a time on kept buffers and evaluates the
// library's readouts directly; it must give the same bits as feeding every prediction
// through collectStates and Readout::predict, for every readout kind, with and without
// bias, serial and parallel models, and a reservoir listed twice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/model.hpp"
#include "model_fakes.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_support.hpp"

namespace {

struct Configuration {
    std::string name;
    std::string connection;
    std::function<std::shared_ptr<Readout>()> readout;
    bool twice = false;    // the first reservoir listed a second time
    bool savable = true;   // false: saved with a ridge readout, then given its own
};

Model build(const Configuration& setup) {
    Model model;
    auto first = std::make_shared<RandomSparseReservoir>(40, 0.9, 0.1, 0.3, 1.0, true, 4);
    model.addReservoir(first, setup.connection);
    if (setup.connection == "serial") {
        model.addReservoir(std::make_shared<RandomSparseReservoir>(9, 0.8, 0.5, 0.6, 0.5, false, 5), "serial");
    } else {
        model.addReservoir(std::make_shared<NvarReservoir>(2, 2), "parallel");
    }
    model.setReadout(setup.savable ? setup.readout() : std::make_shared<RidgeReadout>(1.0, true));
    return model;
}

// What predictGenerative did one collectStates call and one predict per step.
Matrix generateThroughCollectStates(Model& model, const Matrix& prime, int steps) {
    Matrix current = prime.rows() > 0 ? Matrix(model.collectStates(prime).bottomRows(1)) : model.collectCurrentStates();
    const Readout& readout = *model.getReadout();
    Matrix output = readout.predict(current);
    Matrix generated(steps, output.cols());
    generated.row(0) = output.row(0);
    for (int step = 1; step < steps; ++step) {
        current = model.collectStates(output);
        output = readout.predict(current);
        generated.row(step) = output.row(0);
    }
    model.collectStates(output);
    return generated;
}

}  // namespace

TEST(ModelStepPaths, GenerationEqualsCollectStatesAndPredict) {
    const std::vector<Configuration> setups = {
        {"ridge", "serial", [] { return std::make_shared<RidgeReadout>(1e-2, true); }},
        {"ridge no bias", "parallel", [] { return std::make_shared<RidgeReadout>(1e-2, false); }},
        {"rls", "serial", [] { return std::make_shared<RlsReadout>(0.999, 10.0, true); }},
        {"rls no bias", "parallel", [] { return std::make_shared<RlsReadout>(0.99, 1.0, false); }},
        {"lms", "parallel", [] { return std::make_shared<LmsReadout>(1e-3, true); }},
        {"lms no bias, twice", "parallel", [] { return std::make_shared<LmsReadout>(1e-3, false); }, true},
        {"ridge, twice", "parallel", [] { return std::make_shared<RidgeReadout>(1e-2, true); }, true},
        {"unknown readout", "serial", [] { return std::make_shared<RecordingReadout>(2); }, false, false},
    };
    const Matrix series = randomMatrix(80, 2, 12);
    for (const Configuration& setup : setups) {
        // Two loaded copies of one model (a second construction could scale W_res
        // differently: the spectral-radius estimate starts from rand()), each trained.
        std::ostringstream file;
        build(setup).save(file);
        Model fast, reference;
        for (Model* copy : {&fast, &reference}) {
            std::istringstream in(file.str());
            *copy = Model::load(in);
            if (setup.twice) copy->addReservoir(copy->getReservoir(0), setup.connection);
            if (!setup.savable) copy->setReadout(setup.readout());
            copy->fit(series.topRows(79), series.bottomRows(79), 10);
        }
        for (const bool primed : {true, false}) {
            const Matrix prime = primed ? Matrix(series.topRows(6)) : Matrix();
            const Matrix generated = fast.predictGenerative(prime, 12);
            const Matrix expected = generateThroughCollectStates(reference, prime, 12);
            EXPECT_TRUE(sameBits(generated, expected)) << setup.name << (primed ? ", primed" : "");
            EXPECT_TRUE(sameBits(fast.collectCurrentStates(), reference.collectCurrentStates())) << setup.name;
        }
    }
}

TEST(ModelStepPaths, WidthErrorsOfLaterStepsAreTheComponentsOwn) {
    // An output wider than the reservoir's input is refused by the reservoir at the first
    // fed-back step, as before.
    Model model;
    model.addReservoir(std::make_shared<RandomSparseReservoir>(5, 0.9, 0.5, 0.5, 1.0, false, 1), "serial");
    model.setReadout(std::make_shared<RidgeReadout>(1e-3, true));
    const Matrix inputs = randomMatrix(20, 1, 2);
    model.fit(inputs, randomMatrix(20, 2, 3), 0);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { model.predictGenerative(Matrix(), 3); },
        "input dimension changed after RandomSparseReservoir initialization.");
}
