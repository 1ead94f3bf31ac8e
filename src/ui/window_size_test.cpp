/*
 * Checks that FitWindowSize raises each side separately to at least 600 by 400, while keeping
 * content sides that are already larger.
 */
#include "ui/window_size.hpp"

#include <gtest/gtest.h>

namespace veltro::ui {
namespace {

TEST(FitWindowSize, TakesEachSideFromTheContentOnlyWhereItNeedsMoreThan600By400) {
  EXPECT_EQ(FitWindowSize({420, 310}), QSize(600, 400));
  EXPECT_EQ(FitWindowSize({700, 350}), QSize(700, 400));
  EXPECT_EQ(FitWindowSize({650, 480}), QSize(650, 480));
}

}  // namespace
}  // namespace veltro::ui
