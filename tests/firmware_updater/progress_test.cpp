/*
 * Checks that a piece index and a piece count become the expected whole percentage, one test per
 * table row.
 */
#include <gtest/gtest.h>

#include "firmware_updater/firmware_updater.h"

namespace {

struct ProgressCase {
    std::size_t k;
    std::size_t pieces;
    // Not limited to 100: the row with zero pieces expects the largest 32-bit value.
    std::uint32_t expected;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, RoundsHalfAwayFromZeroInSinglePrecision) {
    EXPECT_EQ(progress_for_piece(GetParam().k, GetParam().pieces).value, GetParam().expected);
}

// 2 of 503 is 0.398 percent and gives 0, so with 3 it brackets the half; 12.5 would give 12 under
// half-to-even rounding.
INSTANTIATE_TEST_SUITE_P(Values, Progress,
                         ::testing::Values(ProgressCase{0, 503, 0}, ProgressCase{2, 503, 0},
                                           ProgressCase{3, 503, 1},     // 0.596
                                           ProgressCase{251, 503, 50},  // 49.9
                                           ProgressCase{500, 503, 99},  // 99.40
                                           ProgressCase{501, 503, 100}, // 99.60
                                           ProgressCase{1, 2, 50},
                                           ProgressCase{1, 8, 13},      // 12.5: half away from zero
                                           ProgressCase{1, 0, 4294967295u}));  // saturates

}  // namespace
