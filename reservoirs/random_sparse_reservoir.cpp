#include "reservoirs/random_sparse_reservoir.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "reservoirs/echo_state_kernels.hpp"
#include "reservoirs/random_draws.hpp"
#include "reservoirs/sparse_random_matrix.hpp"

namespace {

// Restarts of one Arnoldi run in the spectral radius; far more than it takes.
constexpr int kEigenSolverRestarts = 100;
// Input widths up to this take the direct loop for the input term.
constexpr Eigen::Index kNarrowInput = 16;

}  // namespace

RandomSparseReservoir::RandomSparseReservoir(int n_neurons, double spectral_radius,
                                             double sparsity, double leak_rate,
                                             double input_scaling, bool include_bias,
                                             unsigned int seed)
    : n_neurons(n_neurons),
      spectral_radius(spectral_radius),
      sparsity(sparsity),
      leak_rate(leak_rate),
      input_scaling(input_scaling),
      include_bias(include_bias),
      seed(seed) {
    validateParameters();
    state = Matrix::Zero(1, n_neurons);

    std::mt19937 generator(seed);
    W_res = generate_sparse_random_matrix(n_neurons, sparsity, generator);
    if (spectral_radius > 0.0) {
        // The eigen-solver draws nothing from `generator`, so the bias draws below
        // continue the same stream.
        const double radius = largest_eigenvalue(W_res, kEigenSolverRestarts);
        if (radius > 1e-9) W_res.coeffs() *= spectral_radius / radius;
    }
    W_res.makeCompressed();
    deriveStepLayout();

    bias = Eigen::RowVectorXd::Zero(n_neurons);
    if (include_bias) {
        for (int i = 0; i < n_neurons; ++i) bias[i] = draw_signed_unit(generator);
    }
}

void RandomSparseReservoir::validateParameters() const {
    if (n_neurons < 1) throw std::invalid_argument("n_neurons must be positive.");
    if (!std::isfinite(spectral_radius) || spectral_radius < 0.0) {
        throw std::invalid_argument("spectral_radius must be finite and non-negative.");
    }
    // Written as negated ranges so that NaN fails.
    if (!(sparsity >= 0.0 && sparsity <= 1.0)) {
        throw std::invalid_argument("sparsity must be in [0, 1].");
    }
    if (!(leak_rate > 0.0 && leak_rate <= 1.0)) {
        throw std::invalid_argument("leak_rate must be in (0, 1].");
    }
    if (!std::isfinite(input_scaling) || input_scaling < 0.0) {
        throw std::invalid_argument("input_scaling must be finite and non-negative.");
    }
}

void RandomSparseReservoir::initialize_W_in(int input_dim) {
    if (input_dim < 1) throw std::invalid_argument("input_dim must be positive.");
    // Its own generator: W_in does not depend on include_bias or on the draws of W_res.
    std::mt19937 generator(static_cast<std::uint32_t>(seed + 1u));
    Matrix weights(input_dim, n_neurons);
    // Column-major fill: entry (r, c) is draw r + c * input_dim.
    double* entry = weights.data();
    for (Eigen::Index k = 0; k < weights.size(); ++k) {
        entry[k] = draw_signed_unit(generator) * input_scaling;
    }
    W_in.swap(weights);
    has_W_in = true;
}

const Matrix& RandomSparseReservoir::advance(const Matrix& input) {
    if (input.rows() != 1) {
        throw std::invalid_argument("RandomSparseReservoir::advance expects a single input row.");
    }
    if (has_W_in) {
        if (input.cols() != W_in.rows()) {
            throw std::invalid_argument(
                "input dimension changed after RandomSparseReservoir initialization.");
        }
        if (preactivation.cols() != n_neurons) preactivation.resize(1, n_neurons);
    } else {
        // The buffer is allocated before W_in so that no failure leaves a half-made step.
        Matrix buffer(1, n_neurons);
        initialize_W_in(static_cast<int>(input.cols()));
        preactivation.swap(buffer);
    }

    // Input term u W_in, then the bias. Narrow inputs (the common case: a few input
    // columns) take a plain loop over the units; the call overhead of Eigen's general
    // product would cost more than the few products per unit.
    const int units = n_neurons;
    double* p = preactivation.data();
    const double* b = bias.data();
    const Eigen::Index width = W_in.rows();
    if (width == 1) {
        // The same sums as below: 0 + u w rounds to u w, and the sign of a zero product
        // is lost to the bias (+0 or non-zero) either way.
        const double u = input(0, 0);
        const double* w = W_in.data();
        for (int i = 0; i < units; ++i) p[i] = u * w[i] + b[i];
    } else if (width <= kNarrowInput) {
        const double* u = input.data();
        for (int i = 0; i < units; ++i) {
            const double* w = W_in.data() + i * width;  // column i: the weights into unit i
            double sum = 0.0;
            for (Eigen::Index r = 0; r < width; ++r) sum += u[r] * w[r];
            p[i] = sum + b[i];
        }
    } else {
        preactivation.noalias() = input * W_in;
        for (int i = 0; i < units; ++i) p[i] = p[i] + b[i];
    }

    // Recurrent term x * W_res: column i of W_res holds the weights into unit i. Each
    // unit's sum is formed by one thread in stored (increasing row) order, so the result
    // does not depend on the thread count or on the kernel.
    const double* x = state.data();
    const KernelIsa isa = bestKernelIsa();
    const bool large = units > parallel_unit_threshold && !omp_in_parallel();
    const int team = large ? step_team.threadsForNextStep() : 1;
    if (team > 1) {
        if (isa == KernelIsa::Scalar) {
#pragma omp parallel num_threads(team)
            {
                const int parts = omp_get_num_threads();
                const int part = omp_get_thread_num();
                accumulateRecurrentColumns(W_res, x, p, static_cast<int>(std::int64_t{units} * part / parts),
                                           static_cast<int>(std::int64_t{units} * (part + 1) / parts));
            }
        } else {
            // Whole chunks per thread, in parts of about equal work.
#pragma omp parallel num_threads(team)
            {
                const int parts = omp_get_num_threads();
                const int part = omp_get_thread_num();
                sliced_W_res.accumulate(isa, x, p, sliced_W_res.partStart(part, parts),
                                        sliced_W_res.partStart(part + 1, parts));
            }
        }
    } else if (isa == KernelIsa::Scalar) {
        // The calling thread alone, outside any OpenMP construct: even a serialised
        // parallel region costs a team set-up per step, more than a small reservoir's
        // whole recurrent product.
        accumulateRecurrentColumns(W_res, x, p, 0, units);
    } else {
        sliced_W_res.accumulate(isa, x, p, 0, sliced_W_res.chunks());
    }

    if (large) step_team.stepDone();

    tanhInPlace(p, units);
    const double keep = 1.0 - leak_rate;
    const double rate = leak_rate;
    double* next = state.data();
    for (int i = 0; i < units; ++i) next[i] = keep * next[i] + rate * p[i];
    return state;
}

void RandomSparseReservoir::deriveStepLayout() {
    // Only the vector kernels read the sliced copy; the scalar step loops over W_res.
    if (bestKernelIsa() != KernelIsa::Scalar) sliced_W_res = SlicedRecurrentWeights(W_res);
}

void RandomSparseReservoir::resetState() { state.setZero(); }

const Matrix& RandomSparseReservoir::getState() const { return state; }

int RandomSparseReservoir::getOutputDim(int /*input_dim*/) const { return n_neurons; }

int RandomSparseReservoir::getInputDim() const {
    return has_W_in ? static_cast<int>(W_in.rows()) : 0;
}

bool RandomSparseReservoir::stepsOnCallingThread() const { return n_neurons <= parallel_unit_threshold; }

std::shared_ptr<Reservoir> RandomSparseReservoir::copyReservoir() const {
    return std::shared_ptr<RandomSparseReservoir>(new RandomSparseReservoir(*this));
}

void RandomSparseReservoir::adoptStateOf(const Reservoir& copy) {
    const auto& source = dynamic_cast<const RandomSparseReservoir&>(copy);
    Matrix new_state = source.state;
    if (!has_W_in && source.has_W_in) {
        Matrix weights = source.W_in;
        Matrix buffer(1, n_neurons);
        W_in.swap(weights);
        preactivation.swap(buffer);
        has_W_in = true;
    }
    state.swap(new_state);
    // What the copy measured of its team carries on here: the next call's copies start from
    // the settled choice instead of trying the team again.
    step_team = source.step_team;
}

Matrix RandomSparseReservoir::foldInputStandardization(const Matrix& offset, const Matrix& scale) {
    if (!has_W_in) {
        throw std::runtime_error("RandomSparseReservoir has no input weights to fold into: it has seen no input.");
    }
    checkInputStandardization(offset, scale, W_in.rows());
    // x W_in' + bias' = ((x - offset) / scale) W_in + bias for every x: W_in' takes the
    // division, bias' the response to the row x = 0, that is -offset / scale.
    const Eigen::Index width = W_in.rows();
    Matrix folded_W_in(width, n_neurons);
    for (Eigen::Index c = 0; c < n_neurons; ++c) {
        for (Eigen::Index r = 0; r < width; ++r) folded_W_in(r, c) = W_in(r, c) / scale(0, r);
    }
    Eigen::RowVectorXd folded_bias(n_neurons);
    for (Eigen::Index c = 0; c < n_neurons; ++c) {
        double sum = 0.0;
        for (Eigen::Index r = 0; r < width; ++r) sum += ((0.0 - offset(0, r)) / scale(0, r)) * W_in(r, c);
        folded_bias[c] = sum + bias[c];
    }
    W_in.swap(folded_W_in);
    bias.swap(folded_bias);
    // The record keeps a non-zero bias under include_bias only.
    include_bias = include_bias || (bias.array() != 0.0).any();
    return Matrix::Ones(1, n_neurons);
}
