#include "reservoirs/nvar_reservoir.hpp"

#include <array>
#include <memory>
#include <utility>
#include <stdexcept>

namespace {

constexpr int kMaxPolynomialOrder = 32;
constexpr std::int64_t kIntRange = std::int64_t{1} << 31;
constexpr std::int64_t kMaxFeatures = 1000000;

const char* const kFeatureCountOverflow = "NVAR feature count exceeds int range.";
const char* const kFeatureCountTooLarge = "NVAR feature count exceeds the supported maximum.";

void checkFeatureCount(std::int64_t count) {
    if (count >= kIntRange) throw std::overflow_error(kFeatureCountOverflow);
    if (count > kMaxFeatures) throw std::length_error(kFeatureCountTooLarge);
}

}  // namespace

NvarReservoir::NvarReservoir(int num_lags, int polynomial_order)
    : num_lags(num_lags), polynomial_order(polynomial_order) {
    if (num_lags < 1) throw std::invalid_argument("num_lags must be positive.");
    if (polynomial_order < 1) throw std::invalid_argument("polynomial_order must be positive.");
    if (polynomial_order > kMaxPolynomialOrder) {
        throw std::invalid_argument("polynomial_order exceeds the supported maximum (32).");
    }
}

std::int64_t NvarReservoir::countMonomials(int n, int degree) {
    if (degree < 1) return 1;
    std::int64_t count = 1;
    for (int c = 1; c <= degree; ++c) {
        // count * (c + n - 1) is divisible by c: it is c times C(n + c - 1, c). count is
        // below 2^31 between steps, so the product fits in 64 bits.
        count = count * (std::int64_t{c} + n - 1) / c;
        checkFeatureCount(count);
    }
    return count;
}

int NvarReservoir::getOutputDim(int input_dim) const {
    if (input_dim <= 0) throw std::invalid_argument("input_dim must be positive.");
    const std::int64_t variables_count = std::int64_t{num_lags} * input_dim;
    if (variables_count >= kIntRange) {
        throw std::overflow_error("NVAR variable count exceeds int range.");
    }
    std::int64_t features = 0;
    for (int degree = 1; degree <= polynomial_order; ++degree) {
        features += countMonomials(static_cast<int>(variables_count), degree);
        checkFeatureCount(features);
    }
    return static_cast<int>(features);
}

void NvarReservoir::initialize(int new_input_dim) {
    if (new_input_dim < 1) throw std::invalid_argument("input_dim must be positive.");
    // Sized and allocated before anything is recorded: a refused or failed width leaves
    // the reservoir uninitialized.
    const int features = getOutputDim(new_input_dim);
    Matrix new_state = Matrix::Zero(1, features);
    Matrix new_past_inputs = Matrix::Zero(num_lags, new_input_dim);
    Eigen::VectorXd new_variables(std::int64_t{num_lags} * new_input_dim);

    input_dim = new_input_dim;
    state.swap(new_state);
    past_inputs.swap(new_past_inputs);
    variables.swap(new_variables);
    initialized = true;
}

const Matrix& NvarReservoir::advance(const Matrix& input) {
    if (input.rows() != 1) {
        throw std::invalid_argument("NvarReservoir::advance expects a single input row.");
    }
    if (!initialized) {
        initialize(static_cast<int>(input.cols()));
    } else {
        if (input.cols() != input_dim) {
            throw std::invalid_argument("input dimension changed after NVAR initialization.");
        }
        // A loaded reservoir arrives without the scratch vector.
        if (variables.size() != past_inputs.size()) variables.resize(past_inputs.size());
    }

    for (int k = num_lags - 1; k >= 1; --k) past_inputs.row(k) = past_inputs.row(k - 1);
    past_inputs.row(0) = input;

    for (int k = 0; k < num_lags; ++k) {
        variables.segment(std::int64_t{k} * input_dim, input_dim) = past_inputs.row(k).transpose();
    }
    writeFeatures();
    return state;
}

void NvarReservoir::writeFeatures() {
    const double* v = variables.data();
    const int count = static_cast<int>(variables.size());
    double* out = state.data();

    // Degree-d tuples i1 <= ... <= id in lexicographic order: an odometer over the first
    // d - 1 indices, each carrying the left-to-right product of the indices before it,
    // and a flat inner loop over the last index. prefix[m] = ((1.0 * v[i1]) * ...) * v[im].
    std::array<int, kMaxPolynomialOrder> index{};
    std::array<double, kMaxPolynomialOrder + 1> prefix{};
    prefix[0] = 1.0;
    for (int degree = 1; degree <= polynomial_order; ++degree) {
        const int last = degree - 1;  // position of the inner-loop index
        for (int m = 0; m < last; ++m) {
            index[m] = 0;
            prefix[m + 1] = prefix[m] * v[0];
        }
        while (true) {
            const double factor = prefix[last];
            for (int i = last > 0 ? index[last - 1] : 0; i < count; ++i) *out++ = factor * v[i];

            int position = last - 1;
            while (position >= 0 && index[position] == count - 1) --position;
            if (position < 0) break;
            const int restart = index[position] + 1;
            for (int m = position; m < last; ++m) {
                index[m] = restart;
                prefix[m + 1] = prefix[m] * v[restart];
            }
        }
    }
}

void NvarReservoir::appendMonomials(const Eigen::VectorXd& v, int start, int degree,
                                    double prefix, std::vector<double>& out) const {
    // A degree below 0 ends like degree 0 (countMonomials counts one monomial there)
    // instead of recursing without end.
    if (degree <= 0) {
        out.push_back(prefix);
        return;
    }
    const int count = static_cast<int>(v.size());
    for (int i = start; i < count; ++i) appendMonomials(v, i, degree - 1, prefix * v[i], out);
}

void NvarReservoir::resetState() {
    if (!initialized) return;
    state.setZero();
    past_inputs.setZero();
}

const Matrix& NvarReservoir::getState() const { return state; }

int NvarReservoir::getInputDim() const { return initialized ? input_dim : 0; }

std::shared_ptr<Reservoir> NvarReservoir::copyReservoir() const { return std::make_shared<NvarReservoir>(*this); }

bool NvarReservoir::lastInput(Matrix& row) const {
    if (!initialized) return false;
    row = past_inputs.topRows(1);
    return true;
}

void NvarReservoir::adoptStateOf(const Reservoir& copy) {
    NvarReservoir adopted = dynamic_cast<const NvarReservoir&>(copy);
    *this = std::move(adopted);
}

Matrix NvarReservoir::foldInputStandardization(const Matrix& offset, const Matrix& scale) {
    if (!initialized) throw std::runtime_error("NvarReservoir has no input width to fold into: it has seen no input.");
    checkInputStandardization(offset, scale, input_dim);
    if ((offset.array() != 0.0).any()) {
        throw std::invalid_argument(
            "NvarReservoir cannot fold a non-zero input offset: the monomials of x - offset are "
            "not multiples of the monomials of x.");
    }
    // The factor of each feature is that feature evaluated on the row 1 / scale in every lag.
    Eigen::VectorXd inverse(std::int64_t{num_lags} * input_dim);
    for (int k = 0; k < num_lags; ++k) {
        for (int j = 0; j < input_dim; ++j) inverse[std::int64_t{k} * input_dim + j] = 1.0 / scale(0, j);
    }
    std::vector<double> factors;
    factors.reserve(static_cast<std::size_t>(state.cols()));
    for (int degree = 1; degree <= polynomial_order; ++degree) appendMonomials(inverse, 0, degree, 1.0, factors);
    Matrix result(1, static_cast<Eigen::Index>(factors.size()));
    for (std::size_t k = 0; k < factors.size(); ++k) result(0, static_cast<Eigen::Index>(k)) = factors[k];

    // The lag buffer held standardised rows: back to the raw units the reservoir is fed from
    // now on, and the state recomputed from it, so that a continuation goes on from here.
    Matrix raw_past_inputs = past_inputs;
    for (int k = 0; k < num_lags; ++k) {
        for (int j = 0; j < input_dim; ++j) raw_past_inputs(k, j) *= scale(0, j);
    }
    if (variables.size() != past_inputs.size()) variables.resize(past_inputs.size());
    past_inputs.swap(raw_past_inputs);
    for (int k = 0; k < num_lags; ++k) {
        variables.segment(std::int64_t{k} * input_dim, input_dim) = past_inputs.row(k).transpose();
    }
    writeFeatures();
    return result;
}

std::vector<Eigen::Index> NvarReservoir::currentInputColumns() const {
    if (!initialized) throw std::runtime_error("NvarReservoir has no input width yet: it has seen no input.");
    std::vector<Eigen::Index> columns(static_cast<std::size_t>(input_dim));
    for (int j = 0; j < input_dim; ++j) columns[static_cast<std::size_t>(j)] = j;
    return columns;
}
