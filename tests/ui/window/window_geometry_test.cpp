/*
 * Checks initial_window_position against a table of monitor layouts. The window is centred on the
 * first work area flagged as primary, and the position falls back to 0, 0 when there is none.
 */
#include "ui/window/window_geometry.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct PositionCase {
    const char* name;
    std::vector<MonitorWorkArea> monitors;
    WindowPosition expected;
};

class InitialWindowPosition : public testing::TestWithParam<PositionCase> {};

TEST_P(InitialWindowPosition, CentresOnTheFirstPrimaryWorkArea) {
    EXPECT_EQ(initial_window_position(GetParam().monitors), GetParam().expected);
}

// Work areas are given as left, top, right, bottom and the primary flag. The expected values
// correspond to a 460 by 400 window: for 1920 by 1040, x is 960 - 230 = 730 and y is 520 - 200 =
// 320.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialWindowPosition,
    testing::Values(
        PositionCase{"NoMonitors", {}, {0, 0}},
        PositionCase{"NonePrimary", {{0, 0, 1920, 1040, false}, {1920, 0, 3840, 1080, false}}, {0, 0}},
        PositionCase{"FullHdWithTaskBar", {{0, 0, 1920, 1040, true}}, {730, 320}},
        // Centre 100.5: round(-129.5) is -130, halves away from zero on the whole expression.
        PositionCase{"NegativeHalfRoundsAwayFromZero", {{0, 0, 201, 400, true}}, {-130, 0}},
        PositionCase{"PositiveHalfRoundsAwayFromZero", {{0, 0, 1461, 1001, true}}, {501, 301}},
        PositionCase{"PrimaryNotFirstInList", {{-1280, 0, 0, 1024, false}, {0, 0, 1920, 1040, true}}, {730, 320}},
        PositionCase{"FirstOfTwoPrimaries", {{100, 50, 1380, 850, true}, {0, 0, 1920, 1040, true}}, {510, 250}},
        PositionCase{"WorkAreaOffsetByTopTaskBar", {{0, 40, 1920, 1080, true}}, {730, 360}}),
    [](const testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

}  // namespace
