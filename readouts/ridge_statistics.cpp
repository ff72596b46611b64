/*
 * Accumulates the sums a ridge solve needs, so that the rows themselves need not be kept: the
 * lower triangle of X'X, X' times the targets with a ones column, the target column sums and the
 * row count. Rows enter through add, which cuts them into calls for addRows, or through merge and
 * fromParts. normalMatrix and rightHandSide then assemble the system for the primal solvers. The
 * row count doubles as the "nothing summed yet" flag, so it changes last in an add. Cuts follow
 * BLIS's own row blocking because floating-point sums depend on how they are grouped.
 */
#include "readouts/ridge_statistics.hpp"

#include <algorithm>
#include <stdexcept>

#include <blis.h>

#include "readouts/ridge_solvers.hpp"

namespace {

// One add is split into BLIS calls of at most this many row blocks (plus the rest), so
// that the targets with their ones column are copied a bounded number of rows at a time.
constexpr Eigen::Index kBlocksPerCall = 16;

// BLIS's own division of the `rows` rows of one call into the blocks it sums separately:
// whole blocks while more than the maximum remains, then the rest at once.
template <typename Visit>
void forEachRowBlock(Eigen::Index rows, Visit visit) {
    const Eigen::Index block = gramRowBlock();
    const Eigen::Index maximum = gramRowBlockMaximum();
    Eigen::Index first = 0;
    // With a block of 256 and a maximum of 320, 600 rows are visited as 256, 256 and 88, while 320
    // rows are one visit. No visit has length zero, which the target sums in addRows rely on.
    while (rows - first > maximum) {
        visit(first, block);
        first += block;
    }
    if (rows > first) visit(first, rows - first);
}

// The conventional BLIS path only: the small-matrix path blocks the rows by its own rule.
rntm_t blisRuntime(int threads) {
    rntm_t runtime = BLIS_RNTM_INITIALIZER;
    bli_rntm_set_num_threads(threads, &runtime);
    bli_rntm_disable_l3_sup(&runtime);
    return runtime;
}

}  // namespace

RidgeStatistics::RidgeStatistics(Eigen::Index features, Eigen::Index outputs, bool include_bias)
    : f(features), m(outputs), include_bias(include_bias) {
    if (features < 1 || outputs < 1) throw std::invalid_argument("RidgeStatistics needs features and outputs.");
    gram = Matrix::Zero(f, f);
    // The extra last column collects X'1, the feature sums. It is filled even without a bias;
    // normalMatrix reads it when there is one.
    cross = Matrix::Zero(f, m + 1);
    target_sums = Eigen::RowVectorXd::Zero(m);
}

// Applied repeatedly to the rows still to come, this gives the same cuts as forEachRowBlock.
Eigen::Index RidgeStatistics::nextBlockRows(Eigen::Index remaining) const {
    return remaining > gramRowBlockMaximum() ? gramRowBlock() : remaining;
}

Eigen::Index RidgeStatistics::maximumBlockRows() const {
    // Upper bound of what nextBlockRows returns: either a whole block or a rest no larger than the
    // maximum.
    return std::max(gramRowBlock(), gramRowBlockMaximum());
}

std::unique_ptr<StreamingStatistics> RidgeStatistics::emptyLike() const {
    return std::make_unique<RidgeStatistics>(f, m, include_bias);
}

void RidgeStatistics::clear() {
    gram.setZero();
    cross.setZero();
    target_sums.setZero();
    // A zero count makes the next add overwrite the sums and the next merge copy them.
    count = 0;
}

void RidgeStatistics::add(const Matrix& states, const Matrix& targets, int threads) {
    if (states.cols() != f || targets.cols() != m || states.rows() != targets.rows()) {
        throw std::invalid_argument("RidgeStatistics: the blocks do not have the statistics' shape.");
    }
    // Matrices are column-major, so the distance between neighbouring columns is the row count.
    // The pointer overload cannot check shapes itself.
    add(states.data(), states.rows(), states.rows(), targets.data(), targets.rows(), threads);
}

void RidgeStatistics::add(const double* states, Eigen::Index rows, Eigen::Index states_stride,
                          const double* targets, Eigen::Index targets_stride, int threads) {
    if (rows <= 0) return;
    // A positive thread count is used as given. Zero or less leaves the choice to gram_team, call
    // by call, but only where gramThreads allows more than one; otherwise one thread runs.
    const bool choose = threads <= 0 && gramThreads(f + (include_bias ? 1 : 0)) > 1;
    if (threads <= 0) threads = 1;
    auto addCall = [&](Eigen::Index first, Eigen::Index count) {
        const int call_threads = choose ? gram_team.threadsForNextCall() : threads;
        addRows(states + first, count, states_stride, targets + first, targets_stride, call_threads);
        if (choose) gram_team.callDone(static_cast<double>(count));
    };
    // Calls of whole blocks while more than the maximum follows them: split as one call
    // over all the rows would be (see the class comment).
    const Eigen::Index call = kBlocksPerCall * gramRowBlock();
    Eigen::Index first = 0;
    // Testing what follows the call, not just whether rows remain, keeps the grouping. With a
    // block of 256 and a maximum of 320, a call is 4096 rows; 4146 rows go in one call whose last
    // block has 306 rows, whereas a cut at 4096 would sum 256 and 50 separately.
    while (rows - (first + call) > gramRowBlockMaximum()) {
        addCall(first, call);
        first += call;
    }
    addCall(first, rows - first);
}

void RidgeStatistics::addRows(const double* states, Eigen::Index rows, Eigen::Index states_stride,
                              const double* targets, Eigen::Index targets_stride, int threads) {
    // The buffer only grows, so a shorter call leaves stale rows below its own. Hence ld is the
    // allocated height, while BLIS is told the actual row count.
    if (augmented_targets.rows() < rows) augmented_targets.resize(rows, m + 1);
    const Eigen::Index ld = augmented_targets.rows();
    for (Eigen::Index j = 0; j < m; ++j) {
        std::copy_n(targets + j * targets_stride, rows, augmented_targets.data() + j * ld);
    }
    std::fill_n(augmented_targets.data() + m * ld, rows, 1.0);

    rntm_t runtime = blisRuntime(threads);
    double one = 1.0;
    // With beta 0 BLIS overwrites the output instead of adding to it.
    double beta = count == 0 ? 0.0 : 1.0;
    auto* x = const_cast<double*>(states);
    // X' (f x rows) is X read with unit row stride.
    bli_dsyrk_ex(BLIS_LOWER, BLIS_TRANSPOSE, static_cast<dim_t>(f), static_cast<dim_t>(rows), &one, x, 1,
                 static_cast<inc_t>(states_stride), &beta, gram.data(), 1, static_cast<inc_t>(f), nullptr, &runtime);
    bli_dgemm_ex(BLIS_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(f), static_cast<dim_t>(m + 1),
                 static_cast<dim_t>(rows), &one, x, 1, static_cast<inc_t>(states_stride),
                 augmented_targets.data(), 1, static_cast<inc_t>(ld), &beta, cross.data(), 1, static_cast<inc_t>(f),
                 nullptr, &runtime);
    // The target sums in BLIS's blocks: each block in row order, then added to the total.
    forEachRowBlock(rows, [&](Eigen::Index begin, Eigen::Index length) {
        // The very first block is stored rather than added, matching beta = 0 above.
        const bool first_rows = count + begin == 0;
        for (Eigen::Index j = 0; j < m; ++j) {
            const double* y = targets + j * targets_stride + begin;
            double sum = y[0];
            for (Eigen::Index t = 1; t < length; ++t) sum += y[t];
            target_sums[j] = first_rows ? sum : target_sums[j] + sum;
        }
    });
    count += rows;
}

void RidgeStatistics::merge(const StreamingStatistics& later_statistics) {
    const auto* later = dynamic_cast<const RidgeStatistics*>(&later_statistics);
    if (!later || later->f != f || later->m != m || later->include_bias != include_bias) {
        throw std::invalid_argument("RidgeStatistics: only statistics of the same shape can be merged.");
    }
    // Nothing to add, and this object may itself be empty.
    if (later->count == 0) return;
    if (count == 0) {
        gram = later->gram;
        cross = later->cross;
        target_sums = later->target_sums;
        count = later->count;
        return;
    }
    // Only the lower triangle carries sums; the part above the diagonal stays zero, as fromParts
    // demands. Totals are added whole, so rounding can differ from adding the later rows block by
    // block.
    for (Eigen::Index j = 0; j < f; ++j) gram.col(j).tail(f - j) += later->gram.col(j).tail(f - j);
    cross += later->cross;
    target_sums += later->target_sums;
    count += later->count;
}

Matrix RidgeStatistics::normalMatrix(double alpha) const {
    const Eigen::Index D = f + (include_bias ? 1 : 0);
    Matrix G(D, D);
    for (Eigen::Index j = 0; j < f; ++j) {
        for (Eigen::Index i = j; i < f; ++i) G(i, j) = gram(i, j);
        // Mirrored because the conjugate gradient solver reads both triangles.
        for (Eigen::Index i = 0; i < j; ++i) G(i, j) = gram(j, i);
    }
    if (include_bias) {
        G.row(f).head(f) = cross.col(m).transpose();
        G.col(f).head(f) = cross.col(m);
        // The ones column times itself is the row count. For one feature with states 1, 2, 3 and
        // alpha 0.5, G is [14.5 6; 6 3.5]: alpha also lands on the bias entry.
        G(f, f) = static_cast<double>(count);
    }
    G.diagonal().array() += alpha;
    return G;
}

Matrix RidgeStatistics::rightHandSide() const {
    Matrix B(f + (include_bias ? 1 : 0), m);
    B.topRows(f) = cross.leftCols(m);
    if (include_bias) B.row(f) = target_sums;
    return B;
}

RidgeStatistics RidgeStatistics::fromParts(bool include_bias, Eigen::Index rows, const Matrix& gram_lower,
                                           const Matrix& cross_products, const Eigen::RowVectorXd& target_sums) {
    const Eigen::Index f = gram_lower.rows();
    const Eigen::Index m = target_sums.cols();
    if (f < 1 || m < 1 || gram_lower.cols() != f || cross_products.rows() != f || cross_products.cols() != m + 1) {
        throw std::invalid_argument("RidgeStatistics: the parts do not have matching shapes.");
    }
    if (rows < 0) throw std::invalid_argument("RidgeStatistics: the row count is negative.");
    // Checked before the sign test below, which a NaN would pass because its comparisons are
    // false.
    if (!gram_lower.allFinite() || !cross_products.allFinite() || !target_sums.allFinite()) {
        throw std::invalid_argument("RidgeStatistics: the parts hold a value that is not finite.");
    }
    for (Eigen::Index j = 1; j < f; ++j) {
        if ((gram_lower.col(j).head(j).array() != 0.0).any()) {
            throw std::invalid_argument("RidgeStatistics: the Gram matrix has entries above its diagonal.");
        }
    }
    if ((gram_lower.diagonal().array() < 0.0).any()) {
        throw std::invalid_argument("RidgeStatistics: the Gram matrix has a negative diagonal entry.");
    }
    // Such sums would silently vanish: with a zero count, add overwrites them and merge ignores or
    // replaces them.
    if (rows == 0 && ((gram_lower.array() != 0.0).any() || (cross_products.array() != 0.0).any() ||
                      (target_sums.array() != 0.0).any())) {
        throw std::invalid_argument("RidgeStatistics: statistics of no rows hold non-zero sums.");
    }
    RidgeStatistics statistics(f, m, include_bias);
    statistics.count = rows;
    statistics.gram = gram_lower;
    statistics.cross = cross_products;
    statistics.target_sums = target_sums;
    return statistics;
}
