#pragma once

#include <Eigen/Core>
#include <Eigen/Sparse>

// Matrix-free form of the ridge normal matrix X_a' X_a + alpha I (D x D), where X_a is the
// state matrix X (n x f) with a column of ones appended when include_bias (D = f + 1),
// else X itself (D = f). Only the product with a dense vector is offered: it is all that
// Eigen's ConjugateGradient needs, and it costs two passes over X (about 4 n f flops)
// plus one n-vector, instead of the D x D storage of the explicit Gram matrix.
//
// Use with Eigen::ConjugateGradient<RidgeLinearOperator<Matrix>, Eigen::Lower | Eigen::Upper,
// Eigen::IdentityPreconditioner>.
template <typename StatesMatrix>
class RidgeLinearOperator;

namespace Eigen {
namespace internal {
// The operator presents itself as a sparse matrix so that Eigen routes products with it
// through the generic_product_impl specialisations below.
template <typename StatesMatrix>
struct traits<RidgeLinearOperator<StatesMatrix>>
    : public traits<Eigen::SparseMatrix<typename StatesMatrix::Scalar>> {};
}  // namespace internal
}  // namespace Eigen

template <typename StatesMatrix>
class RidgeLinearOperator : public Eigen::EigenBase<RidgeLinearOperator<StatesMatrix>> {
public:
    using Scalar = typename StatesMatrix::Scalar;
    using RealScalar = typename Eigen::NumTraits<Scalar>::Real;
    using StorageIndex = int;
    enum {
        ColsAtCompileTime = Eigen::Dynamic,
        MaxColsAtCompileTime = Eigen::Dynamic,
        IsRowMajor = false
    };

    // \warning Stores a reference to states: the matrix must outlive the operator and
    // must not change while the operator is used.
    RidgeLinearOperator(const StatesMatrix& states, Scalar alpha, bool include_bias)
        : states(states), alpha(alpha), include_bias(include_bias) {}

    Eigen::Index rows() const { return states.cols() + (include_bias ? 1 : 0); }
    Eigen::Index cols() const { return rows(); }

    template <typename Rhs>
    Eigen::Product<RidgeLinearOperator, Rhs, Eigen::AliasFreeProduct> operator*(
        const Eigen::MatrixBase<Rhs>& v) const {
        return Eigen::Product<RidgeLinearOperator, Rhs, Eigen::AliasFreeProduct>(*this, v.derived());
    }

    // y += scale * (X_a' X_a + alpha I) v, with v and y of length D.
    template <typename Dest, typename Rhs>
    void addScaledProductTo(Dest& y, const Rhs& v, Scalar scale) const {
        const Eigen::Index f = states.cols();
        // t = X_a v: the ones column contributes the bias coefficient to every sample.
        Eigen::Matrix<Scalar, Eigen::Dynamic, 1> t(states.rows());
        t.noalias() = states * v.head(f);
        if (include_bias) t.array() += v(f);
        y.head(f).noalias() += scale * (states.transpose() * t);
        if (include_bias) y(f) += scale * t.sum();
        y += (scale * alpha) * v;
    }

private:
    const StatesMatrix& states;
    Scalar alpha;
    bool include_bias;
};

namespace Eigen {
namespace internal {

// dst += scale * op * rhs, shared by the two product specialisations below.
template <typename StatesMatrix, typename Rhs>
struct ridge_operator_product_impl
    : generic_product_impl_base<RidgeLinearOperator<StatesMatrix>, Rhs,
                                generic_product_impl<RidgeLinearOperator<StatesMatrix>, Rhs>> {
    using Scalar = typename Product<RidgeLinearOperator<StatesMatrix>, Rhs>::Scalar;

    template <typename Dest>
    static void scaleAndAddTo(Dest& dst, const RidgeLinearOperator<StatesMatrix>& lhs, const Rhs& rhs,
                              const Scalar& scale) {
        lhs.addScaledProductTo(dst, rhs, scale);
    }
};

// Operator times a dense vector (the search direction inside the CG iteration).
template <typename StatesMatrix>
struct generic_product_impl<RidgeLinearOperator<StatesMatrix>,
                            Matrix<typename StatesMatrix::Scalar, Dynamic, 1>, SparseShape, DenseShape,
                            GemvProduct>
    : ridge_operator_product_impl<StatesMatrix, Matrix<typename StatesMatrix::Scalar, Dynamic, 1>> {};

// Operator times one column of a dense matrix (the initial residual, when the solution is
// written straight into a column of the weight matrix).
template <typename StatesMatrix>
struct generic_product_impl<RidgeLinearOperator<StatesMatrix>,
                            Block<Matrix<typename StatesMatrix::Scalar, Dynamic, Dynamic>, Dynamic, 1, true>,
                            SparseShape, DenseShape, GemvProduct>
    : ridge_operator_product_impl<
          StatesMatrix, Block<Matrix<typename StatesMatrix::Scalar, Dynamic, Dynamic>, Dynamic, 1, true>> {};

}  // namespace internal
}  // namespace Eigen
