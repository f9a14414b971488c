/*
 * Renders a ProgressBar into an image and reads pixels back, so fill, border and corners are
 * checked as drawn. The parameterised cases share draw_bar, which themes, sizes and sets the bar
 * before rendering it. A separate test covers the height that the style gives the bar.
 */
#include "ui/window/progress_bar.h"

#include <limits>

#include <QImage>

#include <gtest/gtest.h>

#include "ui/app_core/app_state.h"
#include "ui/window/theme.h"
#include "window_test_support.h"

namespace {

// The bar as the window shows it: 396 wide, themed, 24 high.
QImage draw_bar(double progress) {
    auto [sender, receiver] = make_request_channel();
    const AppState state = AppState::initial(sender, false);
    Theme theme;
    apply_theme(theme, state);
    progress_bar_style(theme, state);
    ProgressBar bar;
    bar.set_theme(theme);
    bar.resize(396, 24);
    bar.set_progress(progress);
    QImage image(396, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    bar.render(&image);
    return image;
}

// Half of the 394 track pixels is 197, and a fill starting at x 1 then ends at 1 + 197 - 1 = 197.
struct FillCase {
    const char* name;
    double progress;
    int filled_up_to;  // last x drawn purple on the middle row, -1 for none
};

class ProgressBarFill : public testing::TestWithParam<FillCase> {};

TEST_P(ProgressBarFill, FillsTheTrackInProportionClamped) {
    const FillCase& c = GetParam();
    const QImage image = draw_bar(c.progress);
    EXPECT_EQ(colour_at(image, 0, 12), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 395, 12), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 200, 0), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 200, 23), "#dbdbdb");
    int last_purple = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (colour_at(image, x, 12) == "#8a00fc") {
            last_purple = x;
        }
    }
    // The tolerance of 1 would also accept 0 in the empty cases, but the border check at x 0 rules
    // that out.
    EXPECT_NEAR(last_purple, c.filled_up_to, 1);
    // A full bar covers x 394 itself, so the bare track colour can be expected there only in the
    // shorter cases.
    if (c.filled_up_to < 393) {
        EXPECT_EQ(colour_at(image, 394, 12), "#e8ebed");
    }
    EXPECT_EQ(colour_at(image, 1, 1), c.filled_up_to >= 1 ? "#8a00fc" : "#e8ebed") << "square corner";
}

// The track runs from x 1 to 395 (394 wide) inside the border's middle line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBarFill,
    testing::Values(FillCase{"Empty", 0.0, -1}, FillCase{"BelowZero", -0.5, -1},
                    FillCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), -1},
                    FillCase{"Half", 0.5, 1 + 197 - 1}, FillCase{"Full", 1.0, 394},
                    FillCase{"AboveOne", 1.5, 394}),
    [](const testing::TestParamInfo<FillCase>& info) { return info.param.name; });

TEST(ProgressBarStyle, HeightIsTheStyledBasicWidgetHeight) {
    auto [sender, receiver] = make_request_channel();
    const AppState state = AppState::initial(sender, false);
    Theme theme;
    // Pins the default first, so the 24 below is known to come from the style.
    EXPECT_EQ(theme.basic_widget_height, 18);
    progress_bar_style(theme, state);
    ProgressBar bar;
    bar.set_theme(theme);
    EXPECT_EQ(bar.height(), 24);
}

}  // namespace
