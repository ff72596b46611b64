// The echo-state step evaluates tanh on whole rows with a vectorised kernel (lanes of 2, 4
// or 8 and a zero-padded tail). Every unit must get an accurate tanh whatever its position
// in the row, for every tail length and across the argument range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

// Distance in units in the last place between two finite doubles of the same sign.
double ulpDistance(double a, double b) {
    if (a == b) return 0.0;
    const double ulp = std::nextafter(std::fabs(b), std::numeric_limits<double>::infinity()) - std::fabs(b);
    return std::fabs(a - b) / ulp;
}

}  // namespace

TEST(EchoStateTanh, EveryUnitOfEveryRowWidthIsAccurate) {
    // No recurrent weights and leak rate 1: each step gives x_i = tanh(u W_in(0, i)).
    const double inputs[] = {1e-300, -3e-9, 0.02, -0.4, 0.7, -1.3, 3.5, -9.0, 19.5, -400.0};
    for (int units = 1; units <= 19; ++units) {
        RandomSparseReservoir reservoir(units, 0.0, 0.0, 1.0, 2.0, false, 11);
        for (double u : inputs) {
            Matrix row(1, 1);
            row(0, 0) = u;
            const Matrix& x = reservoir.advance(row);
            for (int i = 0; i < units; ++i) {
                const double expected = std::tanh(u * reservoir.getWIn()(0, i));
                EXPECT_LE(ulpDistance(x(0, i), expected), 4.0)
                    << "units " << units << " unit " << i << " input " << u;
            }
        }
    }
}

TEST(EchoStateTanh, SaturatesAndPropagatesNaN) {
    RandomSparseReservoir reservoir(9, 0.0, 0.0, 1.0, 1.0, false, 3);
    const double infinity = std::numeric_limits<double>::infinity();
    Matrix row(1, 1);
    row(0, 0) = infinity;
    const Matrix& x = reservoir.advance(row);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(x(0, i), std::copysign(1.0, reservoir.getWIn()(0, i)));
    row(0, 0) = std::numeric_limits<double>::quiet_NaN();
    reservoir.advance(row);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(reservoir.getState()(0, i)));
}
