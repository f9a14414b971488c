// The update's progress as the command line shows it: plain lines at each
// tenth when not on a terminal, one redrawn line with a bar and the time
// left on a terminal.

#include "cli/progress_display.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = ProgressDisplay::Clock;

// Drives a ProgressDisplay with chosen fractions and times, and compares all it has written to a
// string stream. The constructor's flag picks plain lines or the redrawn terminal line; show is
// called as the update advances and finish closes the output. The times are passed in, so no test
// sleeps. The estimate and the line's layout are also tested directly, through estimate_time_left
// and progress_line.
TEST(ProgressDisplayTest, PlainLinesAtEachTenthCrossedOnceEach) {
    std::ostringstream out;
    ProgressDisplay display(out, false);
    const Clock::time_point start{};
    // 0.06 and 0.09 are below the first tenth and print nothing. 0.34 passes two tenths at once,
    // and each gets its own line; the second 0.34 adds none, and 0.99 brings 40% to 90%.
    for (double fraction : {0.06, 0.09, 0.10, 0.15, 0.34, 0.34, 0.99}) display.show(fraction, start);
    EXPECT_EQ(out.str(),
              "Progress: 10%\nProgress: 20%\nProgress: 30%\nProgress: 40%\nProgress: 50%\nProgress: 60%\n"
              "Progress: 70%\nProgress: 80%\nProgress: 90%\n");
    // No show reached 1.0, so the last line comes from finish being told of success.
    display.finish(true, start + 5s);
    EXPECT_TRUE(out.str().ends_with("Progress: 90%\nProgress: 100%\n"));
}

TEST(ProgressDisplayTest, AFailedUpdateDoesNotClaimTheRest) {
    std::ostringstream out;
    ProgressDisplay display(out, false);
    display.show(0.25, Clock::time_point{});
    display.finish(false, Clock::time_point{} + 1s);
    EXPECT_EQ(out.str(), "Progress: 10%\nProgress: 20%\n");
}

TEST(ProgressDisplayTest, TerminalLineIsRedrawnInPlaceAndEndedOnce) {
    std::ostringstream out;
    ProgressDisplay display(out, true);
    const Clock::time_point start{};
    display.show(0.10, start);
    display.show(0.50, start + 8s);  // 0.4 in 8 s: the other half takes 10 s
    display.finish(true, start + 16s);
    // The bar has 30 places: 0.10 fills 3 and 0.50 fills 15.
    const auto bar = [](int filled) { return std::string(filled, '#') + std::string(30 - filled, '-'); };
    // "0:10" is one character shorter than "--:--": one blank covers the rest.
    EXPECT_EQ(out.str(), "\r[" + bar(3) + "]  10%  --:-- left"
                         "\r[" + bar(15) + "]  50%  0:10 left "
                         "\r[" + bar(30) + "] 100%  0:00 left\n");
}

TEST(ProgressDisplayTest, AnUnchangedLineIsNotWrittenAgain) {
    std::ostringstream out;
    ProgressDisplay display(out, true);
    const Clock::time_point start{};
    display.show(0.101, start);
    display.show(0.102, start);  // still 10 %, no estimate yet: the same line
    EXPECT_EQ(out.str(), "\r[" + std::string(3, '#') + std::string(27, '-') + "]  10%  --:-- left");
}

TEST(ProgressDisplayTest, ANoteGoesUnderTheLineWhichIsDrawnAgain) {
    std::ostringstream out, err;
    ProgressDisplay display(out, true);
    display.show(0.40, Clock::now());
    // The note goes to another stream, so the display first ends its own line, then draws it again
    // although nothing in it has changed.
    display.note(err, "careful");
    EXPECT_EQ(err.str(), "careful\n");
    const std::string line = "\r[" + std::string(12, '#') + std::string(18, '-') + "]  40%  --:-- left";
    EXPECT_EQ(out.str(), line + "\n" + line);
}

struct EstimateCase {
    const char* name;
    std::chrono::milliseconds since_first;
    double first, now;
    // Empty when no estimate can be made, which the line shows as "--:--".
    std::optional<std::chrono::seconds> expected;
};

class TimeLeftTest : public testing::TestWithParam<EstimateCase> {};

TEST_P(TimeLeftTest, FromTheRateSinceTheFirstMeasurement) {
    const auto& c = GetParam();
    // Time passed times what remains over what was gained: 1000 ms from 0.0 to 0.3 gives 1000 *
    // 0.7 / 0.3, about 2333 ms, rounded up to 3 s.
    EXPECT_EQ(estimate_time_left(c.since_first, c.first, c.now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeLeftTest,
    testing::Values(EstimateCase{"NothingYet", 0ms, 0.06, 0.06, std::nullopt},
                    EstimateCase{"TooLittleToTell", 2000ms, 0.06, 0.07, std::nullopt},
                    EstimateCase{"HalfWayInTenSeconds", 10000ms, 0.0, 0.5, 10s},
                    EstimateCase{"RoundedUp", 1000ms, 0.0, 0.3, 3s},
                    EstimateCase{"Done", 5000ms, 0.1, 1.0, 0s},
                    EstimateCase{"ClockWentNowhere", 0ms, 0.1, 0.5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressLineTest, LongTimesInMinutesAndSeconds) {
    // 754 s is 12 * 60 + 34.
    EXPECT_EQ(progress_line(0.0, std::chrono::seconds(754)), "[------------------------------]   0%  12:34 left");
}

}  // namespace
