#include <gtest/gtest.h>

#include "core/model.hpp"

TEST(ModelComposition, NewModelIsEmptyAndSerial) {
    Model model;
    EXPECT_EQ(model.getNumReservoirs(), 0u);
    EXPECT_EQ(model.getConnectionType(), "serial");
}
