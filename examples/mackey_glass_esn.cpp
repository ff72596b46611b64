// Fits an echo-state model with a ridge readout to one-step-ahead forecasting of the
// Mackey-Glass series (tau = 17), then forecasts held-out data open loop and prints the
// normalised root-mean-square error.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

// dx/dt = 0.2 x(t - tau) / (1 + x(t - tau)^10) - 0.1 x(t), RK4 with step h = 0.1 (the delay
// is a whole number of steps; the delayed value at half steps is the mean of its
// neighbours), constant history 1.2, sampled every time unit after a 500-unit transient.
std::vector<double> mackeyGlass(int samples, double tau = 17.0) {
    const double h = 0.1;
    const int per_unit = 10;
    const int delay = static_cast<int>(std::lround(tau / h));
    const int transient = 500 * per_unit;
    const int steps = transient + samples * per_unit;
    std::vector<double> x(static_cast<std::size_t>(delay + steps + 1), 1.2);
    auto f = [](double current, double delayed) {
        return 0.2 * delayed / (1.0 + std::pow(delayed, 10.0)) - 0.1 * current;
    };
    for (int i = delay; i < delay + steps; ++i) {
        const double d0 = x[i - delay], d1 = x[i - delay + 1], dm = 0.5 * (d0 + d1);
        const double k1 = f(x[i], d0);
        const double k2 = f(x[i] + 0.5 * h * k1, dm);
        const double k3 = f(x[i] + 0.5 * h * k2, dm);
        const double k4 = f(x[i] + h * k3, d1);
        x[i + 1] = x[i] + h / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    std::vector<double> series(static_cast<std::size_t>(samples));
    for (int s = 0; s < samples; ++s) series[s] = x[delay + transient + s * per_unit];
    return series;
}

}  // namespace

int main() {
    const int train = 2000, test = 500, washout = 100;
    const std::vector<double> series = mackeyGlass(train + test + 1);
    Matrix inputs(train + test, 1), targets(train + test, 1);
    for (int t = 0; t < train + test; ++t) {
        inputs(t, 0) = series[t];
        targets(t, 0) = series[t + 1];
    }

    Model model;
    model.addReservoir(std::make_shared<RandomSparseReservoir>(300, 0.9, 0.05, 0.5, 1.0, true, 42), "serial");
    model.setReadout(std::make_shared<RidgeReadout>(1e-7, true));
    model.fit(inputs.topRows(train), targets.topRows(train), washout);
    // Continue from the training state through the held-out inputs.
    const Matrix forecast = model.predict(inputs.bottomRows(test), false);

    const Matrix truth = targets.bottomRows(test);
    const double mse = (forecast - truth).squaredNorm() / test;
    const double variance = (truth.array() - truth.mean()).square().sum() / test;
    std::printf("Mackey-Glass (tau 17), echo-state model of 300 units, ridge readout\n");
    std::printf("trained on %d steps (washout %d), forecast %d steps one step ahead\n", train, washout, test);
    std::printf("normalised RMSE: %.3e\n", std::sqrt(mse / variance));
    return 0;
}
