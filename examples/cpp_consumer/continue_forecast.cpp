// Loads a model file (for instance one that an estimator's export_model wrote) and continues
// its forecast closed loop from where the model stopped: each output row is fed back as the
// next input. Prints the rows, one per line, values separated by spaces, with 17
// significant digits (enough to read every double back exactly).
//
//   continue_forecast MODEL_FILE STEPS

#include <cstdio>
#include <exception>
#include <string>

#include "core/model.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODEL_FILE STEPS\n", argv[0]);
        return 2;
    }
    try {
        Model model = Model::load(std::string(argv[1]));
        const int steps = std::stoi(argv[2]);
        // No priming rows: the forecast goes on from the reservoirs' saved state.
        const Matrix forecast = model.predictGenerative(Matrix(0, 0), steps);
        for (Eigen::Index t = 0; t < forecast.rows(); ++t) {
            for (Eigen::Index j = 0; j < forecast.cols(); ++j) {
                std::printf(j + 1 < forecast.cols() ? "%.17g " : "%.17g\n", forecast(t, j));
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "continue_forecast: %s\n", error.what());
        return 1;
    }
    return 0;
}
