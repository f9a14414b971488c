/*
 * Drives a real MainWindow through WindowFixture and checks what the user would see: geometry,
 * pixel colours, status texts, clicks and drags. A typical test reports the updater's and the
 * microphone's versions, clicks Update and sends a progress, completion or error message, then
 * reads widget places or a rendered image. The phase table is shared by the look tests and the
 * close-control tests, so a new phase reaches both. Each test builds its own fixture, since a
 * closed or moved window would spoil the next check. Places and sampled pixels are in window
 * coordinates and depend on the fixed 460 by 400 layout.
 */
#include "ui/window/main_window.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "ui/window/progress_bar.h"
#include "ui/window/status_view.h"
#include "ui/window/svg_image.h"
#include "ui/window/support_line.h"
#include "ui/window/themed_button.h"
#include "window_test_support.h"

#ifndef _WIN32
#include "unwritable_standard_error.h"
#endif

namespace {

// The high byte is the major version and the low byte the two digits after the point, so 0x0104
// reads as v1.04. Against the 0x0107 that the tests report for the updater, this microphone is
// older and can be updated, while the next one matches it.
const MicDeviceState MIC_V104 = MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0104}}};
const MicDeviceState MIC_V107 = MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0107}}};

const QColor LABEL_COLOUR(0x44, 0x42, 0x59);
const QColor WHITE(0xFF, 0xFF, 0xFF);

// Looks the label up anew on each call, because the status area replaces its content when the text
// changes and a kept pointer would go stale. Null means that the area holds no status line.
QLabel* status_label(MainWindow& window) {
    return window.status_view()->findChild<QLabel*>(QStringLiteral("status_label"));
}
// Null is the answer for a status without a support sentence, and several tests check for exactly
// that.
SupportLine* support_line(MainWindow& window) {
    return window.status_view()->findChild<SupportLine*>(QStringLiteral("support_line"));
}

TEST(MainWindowDescription, TitleSizeFrameAndPosition) {
    WindowFixture fixture;
    MainWindow& window = fixture.window();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("PELK USB Mic Firmware v1.07"));
    EXPECT_EQ(window.size(), QSize(460, 400));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // With a size of 460 by 400 this puts the window's centre at (960, 520). The drag tests start
    // from this position too.
    EXPECT_EQ(window.pos(), QPoint(730, 320));
}

TEST(MainWindowDescription, ParsesBothEmbeddedImages) {
    // An empty span stands for a system that reports no monitor: the description must still be
    // complete, with the position falling back to (0, 0).
    const MainWindowDescription description = build_main_window(std::span<const MonitorWorkArea>{});
    ASSERT_TRUE(description.logo && description.close_icon);
    EXPECT_TRUE(description.logo->isValid());
    EXPECT_EQ(description.logo->viewBoxF(), QRectF(0, 0, 138, 36));
    EXPECT_TRUE(description.close_icon->isValid());
    EXPECT_EQ(description.close_icon->viewBoxF(), QRectF(0, 0, 20, 20));
    EXPECT_EQ(description.position, (WindowPosition{0, 0}));
}

TEST(SvgImage, TextThatCannotBeParsedDrawsNothing) {
    SvgImage image(parse_svg("<svg this is not"), QSize(16, 16));
    QImage pixels(16, 16, QImage::Format_ARGB32);
    pixels.fill(Qt::white);
    // Empty render flags leave out the widget's own background and its children, so a pixel that
    // is no longer white could only come from the image's painting. The middle pixel is the one
    // sampled.
    image.render(&pixels, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(colour_at(pixels, 8, 8), "#ffffff");
}

// Where everything sits, with and without the Update button and the bar.
TEST(MainWindowLayout, WidgetsSitAtTheirPlacesInEveryState) {
    WindowFixture fixture;
    MainWindow& window = fixture.window();
    // Run once per state with the same numbers, so a widget that shifts when the Update button or
    // the bar comes or goes fails under the name of that state. The numbers fit together: the logo
    // is centred (161 + 138 / 2 = 230, half of 460), the buttons end 32 from the right and bottom
    // edges (348 + 80 = 428, 332 + 36 = 368), and 396 is the width left between two margins of 32.
    auto check_fixed_places = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(fixture.in_window(window.close_icon()), QRect(428, 16, 16, 16));
        EXPECT_EQ(fixture.in_window(window.logo()), QRect(161, 96, 138, 36));
        EXPECT_EQ(fixture.in_window(window.update_button()), QRect(240, 332, 100, 36));
        EXPECT_EQ(fixture.in_window(window.exit_button()), QRect(348, 332, 80, 36));
        // Only the left edge is fixed for the status area as a whole; its height follows the
        // content, down to 0 when it is empty.
        EXPECT_EQ(fixture.in_window(window.status_view()).left(), 32);
        // Every state checked here has a status line.
        QLabel* label = status_label(window);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(fixture.in_window(label).left(), 32);
        EXPECT_EQ(fixture.in_window(label).width(), 396);
    };

    fixture.report_versions(0x0107, MicDeviceState::NotConnected{});
    // Guards the point of this step: the Update button must be hidden here, yet check_fixed_places
    // still expects its rectangle at the usual place.
    ASSERT_FALSE(fixture.shows(window.update_button()));
    check_fixed_places("no update possible: the Update place stays reserved");

    fixture.report_versions(0x0107, MIC_V104);
    ASSERT_TRUE(fixture.shows(window.update_button()));
    check_fixed_places("update possible");

    fixture.left_click(window.update_button());
    ASSERT_TRUE(fixture.shows(window.progress_bar()));
    check_fixed_places("updating");
    const QRect bar = fixture.in_window(window.progress_bar());
    EXPECT_EQ(bar.left(), 32);
    EXPECT_EQ(bar.width(), 396);
    EXPECT_EQ(bar.height(), 24);
    // QRect::bottom() is the last row inside the rectangle, not the row below it. The comparison
    // is a lower bound, as the height of the status text depends on the font.
    EXPECT_GE(bar.top(), fixture.in_window(window.status_view()).bottom() + 8);
}

TEST(MainWindowLook, ColoursOfBackgroundImagesLabelsAndButtons) {
    WindowFixture fixture;
    MainWindow& window = fixture.window();
    fixture.report_versions(0x0107, MIC_V104);
    const QImage image = fixture.render();

    EXPECT_EQ(colour_at(image, 5, 390), "#ffffff") << "window background";
    EXPECT_EQ(colour_at(image, 200, 60), "#ffffff");
    // Solid parts of the two images, drawn in black (currentColor).
    EXPECT_EQ(colour_at(image, 435, 23), "#000000") << "close icon, where the bars cross";
    EXPECT_EQ(colour_at(image, 163, 114), "#000000") << "logo, the P's stem";
    EXPECT_EQ(colour_at(image, 436, 18), "#ffffff") << "close icon, between the bars";

    // Update: solid purple box and border, white text.
    EXPECT_EQ(colour_at(image, 240, 332), "#8a00fc");
    EXPECT_EQ(colour_at(image, 339, 367), "#8a00fc");
    EXPECT_EQ(colour_at(image, 244, 336), "#8a00fc");
    // Glyph edges are blended with the background, so no single pixel of the text can be named in
    // advance. The most extreme pixel of the area is taken instead, the lightest here and the
    // darkest where dark text stands on white, and compared with a tolerance.
    EXPECT_TRUE(near_colour(extreme_pixel(image, QRect(250, 340, 80, 20), false), WHITE));
    // Exit: white with a #DBDBDB border, text in the label colour.
    EXPECT_EQ(colour_at(image, 348, 350), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 388, 332), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 427, 367), "#dbdbdb");
    EXPECT_EQ(colour_at(image, 352, 336), "#ffffff");
    // The area is inset by 4 pixels at the sides and 6 at the top and bottom, which keeps the
    // border's grey out of the search for the darkest pixel.
    EXPECT_TRUE(near_colour(extreme_pixel(image, QRect(352, 338, 72, 24), true), LABEL_COLOUR));

    // Every label's text in #444259.
    for (QLabel* label : {window.title_label(), window.version_label(), status_label(window)}) {
        ASSERT_NE(label, nullptr);
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_TRUE(near_colour(extreme_pixel(image, fixture.in_window(label), true), LABEL_COLOUR));
    }
    const QFont font = window.version_label()->font();
    EXPECT_EQ(font.pixelSize(), 15);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
}

TEST(MainWindowLook, ProgressBarBorderTrackAndFill) {
    WindowFixture fixture;
    MainWindow& window = fixture.window();
    fixture.report_versions(0x0107, MIC_V104);
    fixture.left_click(window.update_button());
    // Half progress puts the end of the fill near the middle of the 396 pixel wide bar, about 198
    // from its left edge. The samples at 150 and 250 lie well to either side, so a pixel of
    // rounding at the boundary does not matter.
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{50});
    const QImage image = fixture.render();
    const QRect bar = fixture.in_window(window.progress_bar());
    const int middle = bar.center().y();

    EXPECT_EQ(colour_at(image, bar.left(), middle), "#dbdbdb") << "outer half of the border";
    EXPECT_EQ(colour_at(image, bar.right(), middle), "#dbdbdb");
    EXPECT_EQ(colour_at(image, bar.left() + 100, bar.top()), "#dbdbdb");
    EXPECT_EQ(colour_at(image, bar.left() + 300, bar.bottom()), "#dbdbdb");
    // The border is centred on the bar's outline and the fill and track are painted over its inner
    // half, so just one pixel of grey stays visible at each side.
    EXPECT_EQ(colour_at(image, bar.left() + 1, middle), "#8a00fc") << "fill starts on the border's middle line";
    EXPECT_EQ(colour_at(image, bar.left() + 150, middle), "#8a00fc");
    EXPECT_EQ(colour_at(image, bar.left() + 250, middle), "#e8ebed") << "track";
    EXPECT_EQ(colour_at(image, bar.right() - 1, middle), "#e8ebed") << "track covers the inner half of the border";
}

// What the user sees in each phase of the update.
enum class Phase { IdleUpdatable, Updating, Complete, Failed };

struct PhaseCase {
    const char* name;
    Phase phase;
    bool update_shown;
    bool bar_shown;
    // Expected colour of the Exit button's left border, as the "#rrggbb" text that colour_at
    // returns.
    const char* exit_border;
    // Used twice: it selects the expected colour of the Exit text, and it tells whether a click on
    // either close control hides the window.
    bool closes;
};

class PhaseLook : public testing::TestWithParam<PhaseCase> {
public:
    // Brings a new fixture into the given phase by the same steps a user and the updater would
    // take. Complete and Failed pass through Updating first, because the outcome messages follow a
    // click on Update. For Updating nothing is sent after the click. It is public and static so
    // that the close-control tests can use it as well.
    static void reach(WindowFixture& fixture, Phase phase) {
        fixture.report_versions(0x0107, MIC_V104);
        if (phase == Phase::IdleUpdatable) {
            return;
        }
        fixture.left_click(fixture.window().update_button());
        if (phase == Phase::Complete) {
            fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
        } else if (phase == Phase::Failed) {
            fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoIspDevice{}});
        }
    }
};

TEST_P(PhaseLook, ButtonsBarAndExitLook) {
    const PhaseCase& c = GetParam();
    WindowFixture fixture;
    reach(fixture, c.phase);
    MainWindow& window = fixture.window();
    EXPECT_EQ(fixture.shows(window.update_button()), c.update_shown);
    EXPECT_EQ(fixture.shows(window.progress_bar()), c.bar_shown);
    const QImage image = fixture.render();
    EXPECT_EQ(colour_at(image, 348, 350), c.exit_border);
    EXPECT_EQ(colour_at(image, 352, 336), "#ffffff");
    const QColor exit_text = extreme_pixel(image, QRect(352, 338, 72, 24), true);
    // While an update runs the Exit text turns to the pale grey #E8EBED, the same colour as the
    // border in that phase, as a sign that the button does not act.
    EXPECT_TRUE(near_colour(exit_text, c.closes ? LABEL_COLOUR : QColor(0xE8, 0xEB, 0xED)))
        << exit_text.name().toStdString();
    EXPECT_EQ(colour_at(image, 435, 23), "#000000") << "the close icon never changes its look";
}

// After either outcome Update stays hidden although the microphone was reported as v1.04, so Idle
// is the one row with update_shown set. Updating is the one row that refuses to close.
const PhaseCase PHASES[] = {PhaseCase{"Idle", Phase::IdleUpdatable, true, false, "#dbdbdb", true},
                             PhaseCase{"Updating", Phase::Updating, false, true, "#e8ebed", false},
                             PhaseCase{"Complete", Phase::Complete, false, false, "#dbdbdb", true},
                             PhaseCase{"Failed", Phase::Failed, false, false, "#dbdbdb", true}};

INSTANTIATE_TEST_SUITE_P(Phases, PhaseLook, testing::ValuesIn(PHASES),
                         [](const testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// The close icon and the Exit button: the same rule in every phase.
struct CloseControlCase {
    const char* name;
    // A plain function pointer, evaluated against the fixture's window inside the test, since no
    // window exists when the table is built. The lambdas spell out QWidget* as their return type
    // because one that returned a derived pointer would not convert to this type.
    QWidget* (*control)(MainWindow&);
};

const CloseControlCase CLOSE_CONTROLS[] = {
    {"CloseIcon", [](MainWindow& w) -> QWidget* { return w.close_icon(); }},
    {"ExitButton", [](MainWindow& w) -> QWidget* { return w.exit_button(); }},
};

// Combine pairs the two controls with the four phases, which gives eight tests, named like
// CloseIcon_Idle. Names must be unique and free of spaces, as gtest builds the test's name from
// them.
class CloseControlInPhase : public testing::TestWithParam<std::tuple<CloseControlCase, PhaseCase>> {};

TEST_P(CloseControlInPhase, ClosesUnlessUpdating) {
    const auto& [control, c] = GetParam();
    WindowFixture fixture;
    PhaseLook::reach(fixture, c.phase);
    fixture.left_click(control.control(fixture.window()));
    EXPECT_EQ(fixture.window().isVisible(), !c.closes);
}

INSTANTIATE_TEST_SUITE_P(ControlsAndPhases, CloseControlInPhase,
                         testing::Combine(testing::ValuesIn(CLOSE_CONTROLS), testing::ValuesIn(PHASES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The window follows a progress message even though nobody clicked Update here. 6 is the first
// whole percentage above the 5 that a click on Update shows, and the bar's own scale runs from 0
// to 1, hence 0.06.
TEST(MainWindowPhases, ProgressAboveFiveWhileIdleShowsTheBarAndHidesUpdate) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{6});
    EXPECT_FALSE(fixture.shows(fixture.window().update_button()));
    EXPECT_TRUE(fixture.shows(fixture.window().progress_bar()));
    EXPECT_DOUBLE_EQ(fixture.window().progress_bar()->progress(), 0.06);
}

// The click rule: left button pressed and released over the control acts;
// other buttons, a release elsewhere and the keyboard do nothing.
TEST(ClickRule, UpdateButtonActsOnTheLeftButtonOnly) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    ThemedButton* update = fixture.window().update_button();

    fixture.click(update, Qt::RightButton);
    fixture.click(update, Qt::MiddleButton);
    QTest::keyClick(update, Qt::Key_Space);
    QTest::keyClick(update, Qt::Key_Return);
    // The press falls inside the 100 by 36 button and the release at y 60 below it. Both events go
    // to the button, so it has to judge by the position of the release whether this was a click.
    QTest::mousePress(update, Qt::LeftButton, {}, QPoint(50, 18));
    QTest::mouseRelease(update, Qt::LeftButton, {}, QPoint(50, 60));
    WindowFixture::settle();
    // Checked once after all the ignored inputs: had any one of them acted, the state would have
    // left Idle.
    EXPECT_TRUE(fixture.window().state().firmware_update_state.is<FirmwareUpdateState::Idle>());
    EXPECT_EQ(update->focusPolicy(), Qt::NoFocus);

    fixture.left_click(update);
    EXPECT_TRUE(fixture.window().state().firmware_update_state.is<FirmwareUpdateState::Updating>());
    // The bar starts at 5 percent from the click alone; the test has sent no progress message yet.
    EXPECT_DOUBLE_EQ(fixture.window().progress_bar()->progress(), 0.05);
    EXPECT_EQ(fixture.requests_sent(), 1);
}


class CloseControlClicks : public testing::TestWithParam<CloseControlCase> {};

TEST_P(CloseControlClicks, OnlyALeftClickCloses) {
    WindowFixture fixture;
    // No update can run without a microphone, so closing is allowed throughout. If the window
    // stays open after the inputs below, it is because they are not left clicks, and not because
    // an update holds it.
    fixture.report_versions(0x0107, MicDeviceState::NotConnected{});
    QWidget* control = GetParam().control(fixture.window());
    fixture.click(control, Qt::RightButton);
    fixture.click(control, Qt::MiddleButton);
    QTest::keyClick(control, Qt::Key_Space);
    QTest::keyClick(control, Qt::Key_Escape);
    QTest::mousePress(control, Qt::LeftButton, {}, QPoint(4, 4));
    // x = -20 is left of the control, so this press and release do not make a click. The window
    // must still be open afterwards, and the real left click comes last because it ends the
    // window.
    QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-20, 4));
    WindowFixture::settle();
    ASSERT_TRUE(fixture.window().isVisible());
    fixture.left_click(control);
    EXPECT_FALSE(fixture.window().isVisible());
}

INSTANTIATE_TEST_SUITE_P(Controls, CloseControlClicks, testing::ValuesIn(CLOSE_CONTROLS),
                         [](const testing::TestParamInfo<CloseControlCase>& info) { return info.param.name; });

TEST(ClickRule, SupportLineOpensThePageOnALeftClickAnywhereOnIt) {
    WindowFixture fixture;
    // A microphone that already has the updater's version produces a status error, which is what
    // brings up the support line.
    fixture.report_versions(0x0107, MIC_V107);
    SupportLine* line = support_line(fixture.window());
    ASSERT_NE(line, nullptr);
    fixture.click(line, Qt::RightButton);
    fixture.click(line, Qt::MiddleButton);
    EXPECT_EQ(fixture.support_page_openings(), 0);
    // On the plain words at its start, not only on the underlined ones.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(10, line->height() / 2));
    WindowFixture::settle();
    EXPECT_EQ(fixture.support_page_openings(), 1);
    EXPECT_EQ(line->label()->focusPolicy(), Qt::NoFocus);
}

// The support line shows exactly when the status text was built with a status error.
struct SupportLineCase {
    const char* name;
    MicDeviceState mic;
    // Handed to the fixture before the window exists. For the same v1.07 microphone it turns the
    // "matches updater version" error into a plain "Installed version" line, and the support line
    // goes with it.
    bool allow_downgrade;
    const char* status;
    // Cannot be derived from the status text: "Error: Microphone not connected." begins like the
    // other errors but comes without the support line.
    bool support_shown;
};

class SupportLinePresence : public testing::TestWithParam<SupportLineCase> {};

TEST_P(SupportLinePresence, FollowsTheStatusError) {
    const SupportLineCase& c = GetParam();
    WindowFixture fixture(c.allow_downgrade);
    fixture.report_versions(0x0107, c.mic);
    QLabel* label = status_label(fixture.window());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), c.status);
    EXPECT_EQ(support_line(fixture.window()) != nullptr, c.support_shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupportLinePresence,
    testing::Values(
        SupportLineCase{"OlderMic", MIC_V104, false, "Installed version: v1.04", false},
        SupportLineCase{"SameVersion", MIC_V107, false, "Error: Microphone firmware matches updater version.", true},
        SupportLineCase{"SameVersionAllowed", MIC_V107, true, "Installed version: v1.07", false},
        SupportLineCase{"NewerMic", MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0108}}}, false,
                        "Error: Microphone firmware is newer than updater version, v1.08", true},
        SupportLineCase{"NotConnected", MicDeviceState::NotConnected{}, false, "Error: Microphone not connected.",
                        false},
        SupportLineCase{"Bootloader", MicDeviceState::ConnectedIsp{}, false, "Connected to bootloader.", false}),
    [](const testing::TestParamInfo<SupportLineCase>& info) { return info.param.name; });

TEST(StatusArea, EmptyUntilTheMicrophoneIsReported) {
    WindowFixture fixture;
    EXPECT_EQ(status_label(fixture.window()), nullptr);
    EXPECT_EQ(fixture.in_window(fixture.window().status_view()).height(), 0);
}

TEST(StatusArea, FailureAfterUpdateShowsTheErrorAndTheSupportLine) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.left_click(fixture.window().update_button());
    EXPECT_EQ(support_line(fixture.window()), nullptr);
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoMicDevice{}});
    EXPECT_EQ(status_label(fixture.window())->text(),
              QStringLiteral("Error: Firmware update failed. Failed to start device."));
    SupportLine* support = support_line(fixture.window());
    ASSERT_NE(support, nullptr);
    // The underlined words in #8A00FC (their underline is solid), the plain words in #444259.
    const QImage image = fixture.render();
    const QRect line = fixture.in_window(support->label());
    bool purple_seen = false;
    for (int y = line.top(); y <= line.bottom(); ++y) {
        for (int x = line.left(); x <= line.right(); ++x) {
            // An exact match is enough here because the solid underline has unblended pixels,
            // unlike the glyphs, which need near_colour.
            purple_seen = purple_seen || colour_at(image, x, y) == "#8a00fc";
        }
    }
    EXPECT_TRUE(purple_seen);
    // The first 100 pixels of the line hold plain words, so the darkest pixel there shows the
    // colour of the text that is not a link.
    EXPECT_TRUE(near_colour(extreme_pixel(image, QRect(line.left(), line.top(), 100, line.height()), true),
                            LABEL_COLOUR));
}

// The tallest state comes right after an update: a two-line error and the
// support sentence in place of the progress bar. Its first frame, after one
// pass of the event loop, already has every row at full height.
TEST(StatusArea, TheFirstFrameOfTheTallestStateSqueezesNoRow) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.left_click(fixture.window().update_button());
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{40});
    ASSERT_TRUE(fixture.shows(fixture.window().progress_bar()));
    // Place and picture of the logo are taken while the progress bar is showing, and serve as the
    // reference for the frame after the error: if the taller text squeezed the rows, the logo
    // would move or be cut.
    const QRect logo_place = fixture.in_window(fixture.window().logo());
    const QImage logo_before = fixture.render().copy(logo_place);

    // Posted instead of sent, so that the single processEvents call below is the only pass of the
    // event loop before the frame is taken. Letting the window settle first would hide a layout
    // that needs a second pass.
    fixture.post(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::IncorrectCommandPacketNumber{}});
    QCoreApplication::processEvents();
    const QImage first_frame = fixture.render();

    // The replaced view is not deleted yet: look in the shown one only.
    QWidget* shown = fixture.window().status_view()->child();
    ASSERT_NE(shown, nullptr);
    QLabel* label = shown->findChild<QLabel*>(QStringLiteral("status_label"));
    SupportLine* support = shown->findChild<SupportLine*>(QStringLiteral("support_line"));
    ASSERT_NE(label, nullptr);
    ASSERT_EQ(label->text(), QStringLiteral("Error: Failed to update firmware. Failed to communicate with the device."));
    ASSERT_NE(support, nullptr);
    EXPECT_FALSE(fixture.shows(fixture.window().progress_bar()));
    // The first frame is already the settled one: nothing is laid out again.
    WindowFixture::settle();
    EXPECT_TRUE(fixture.render() == first_frame) << "the first frame differs from the settled one";
#ifndef _WIN32
    // Wine has no Segoe UI, and its fallback font is too tall for the rows in
    // every frame; with the fonts the window is made for, nothing is squeezed.
    EXPECT_EQ(fixture.in_window(fixture.window().logo()), logo_place);
    EXPECT_TRUE(first_frame.copy(logo_place) == logo_before) << "the logo is drawn whole";
    // Its lowest rows hold ink: the row above the logo's bottom edge is not blank.
    bool ink_in_bottom_rows = false;
    // The logo spans y 96 to 131, so bottom() - 1 reads row 130. Without this check two equally
    // cut logos, before and after, would still compare as equal.
    for (int x = logo_place.left(); x <= logo_place.right(); ++x) {
        ink_in_bottom_rows = ink_in_bottom_rows || colour_at(first_frame, x, logo_place.bottom() - 1) != "#ffffff";
    }
    EXPECT_TRUE(ink_in_bottom_rows);
    // The texts keep their full heights too.
    const int line = label->fontMetrics().lineSpacing();
    // The error wraps onto a second line at this width, so its label needs two line spacings where
    // the other texts need one.
    EXPECT_GE(label->height(), 2 * line);
    EXPECT_GE(support->height(), line);
    EXPECT_GE(fixture.window().title_label()->height(), line);
    EXPECT_GE(fixture.window().version_label()->height(), line);
#endif
}

TEST(StatusArea, RebuiltOnlyWhenTheTextChanges) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.left_click(fixture.window().update_button());
    // The view's address serves as its identity: the same child after a message means that the
    // status area was not rebuilt, a different one that it was.
    const QWidget* updating_view = fixture.window().status_view()->child();
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{40});
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{80});
    EXPECT_EQ(fixture.window().status_view()->child(), updating_view) << "\"Updating...\" both times";
    fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
    EXPECT_NE(fixture.window().status_view()->child(), updating_view);
    EXPECT_EQ(status_label(fixture.window())->text(),
              QStringLiteral("Success: Microphone firmware updated to version v1.07"));
}

TEST(StatusArea, LongTextWrapsWithinTheAreaAndTheSupportLineDoesNot) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    // The error arrives without an update having been started, and its text is the same as for
    // IncorrectCommandPacketNumber above: different communication errors share one message.
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::CommandDataSize{}});
    QLabel* label = status_label(fixture.window());
    ASSERT_EQ(label->text(), QStringLiteral("Error: Failed to update firmware. Failed to communicate with the device."));
    const QRect area = fixture.in_window(label);
    EXPECT_EQ(area.left(), 32);
    EXPECT_EQ(area.width(), 396);
    const int line = label->fontMetrics().lineSpacing();
    // More than one line's spacing: wrapped. Not two full spacings, as fonts
    // differ in leading (wine's stand-in for Segoe UI among them).
    EXPECT_GT(area.height(), line) << "wrapped onto a second line";
    // Wrapped at 392: no line of it is wider than that.
    EXPECT_GT(label->fontMetrics().horizontalAdvance(label->text()), 392);

    SupportLine* support = support_line(fixture.window());
    ASSERT_NE(support, nullptr);
    EXPECT_FALSE(support->label()->wordWrap());
    EXPECT_LT(support->height(), 2 * line) << "one line";
    EXPECT_GE(fixture.in_window(support).top(), area.bottom());
    // Never cut off: the whole sentence fits in what the line is given.
    const QRect line_area = fixture.in_window(support->label());
    EXPECT_EQ(line_area.left(), 32);
    // sizeHint is the width the unwrapped sentence asks for. As the label does not wrap, anything
    // beyond its area would be cut off.
    EXPECT_LE(support->label()->sizeHint().width(), line_area.width());
}

// A mouse event as the window system delivers it, at a point of the window.
void send_mouse(QWidget& target, QEvent::Type type, QPoint in_window, Qt::MouseButton button,
                Qt::MouseButtons held) {
    QWidget* window = target.window();
    // The event carries both positions: the local one tells a control whether the pointer is over
    // it, the global one stays meaningful while the window itself moves. The target may be the
    // window, in which case the point is unchanged.
    const QPoint local = target.mapFrom(window, in_window);
    QMouseEvent event(type, QPointF(local), QPointF(window->mapToGlobal(in_window)), button, held, Qt::NoModifier);
    QApplication::sendEvent(&target, &event);
}

// Drags from a point of the window by an offset: press, two moves, release.
void drag(QWidget& target, QPoint from, QPoint by, Qt::MouseButton button = Qt::LeftButton) {
    // The button arguments follow Qt's convention: a move names no button but lists the one held,
    // and a release names its button but no longer lists it as held.
    send_mouse(target, QEvent::MouseButtonPress, from, button, button);
    send_mouse(target, QEvent::MouseMove, from + by / 2, Qt::NoButton, button);
    // The window may have moved already: the pointer's place on the screen is what counts.
    QWidget* window = target.window();
    // If the window followed the first move, mapToGlobal(from) already contains by / 2, and adding
    // the rest completes the offset. Subtracting by / 2 instead of halving again keeps odd offsets
    // exact: 75 is split into 38 and 37. If the window did not follow, the pointer ends only that
    // second part away from its start.
    const QPoint screen_end = window->mapToGlobal(from) + by - by / 2;
    send_mouse(target, QEvent::MouseMove, window->mapFromGlobal(screen_end), Qt::NoButton, button);
    send_mouse(target, QEvent::MouseButtonRelease, window->mapFromGlobal(screen_end), button, Qt::NoButton);
    WindowFixture::settle();
}

#ifndef _WIN32
// On Windows the window system takes a background press over: startSystemMove
// enters its own move loop, which follows the real mouse button and cannot be
// driven by synthetic events (tests/e2e/run_e2e_windows.sh drags the window
// with real pointer events under wine). Elsewhere:
// The offscreen platform refuses a system move, as a display without a
// window manager does: the window follows the pointer itself.
TEST(WindowDrag, TheEmptyBackgroundDragsTheWindow) {
    struct Case {
        const char* where;
        QWidget* (*target)(MainWindow&);
        QPoint from;  // in window coordinates
    };
    const std::vector<Case> cases = {
        {"bottom left corner", [](MainWindow& w) -> QWidget* { return w.childAt(5, 395); }, QPoint(5, 395)},
        {"beside the logo", [](MainWindow& w) -> QWidget* { return w.childAt(40, 110); }, QPoint(40, 110)},
        {"on the title", [](MainWindow& w) -> QWidget* { return w.title_label(); }, QPoint(230, 150)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.where);
        WindowFixture fixture;
        fixture.report_versions(0x0107, MIC_V104);
        MainWindow& window = fixture.window();
        QWidget* target = row.target(window);
        // childAt returns null where no child widget covers the point; the press then belongs to
        // the window itself.
        if (target == nullptr) {
            target = &window;
        }
        const QPoint start = window.pos();

        drag(*target, row.from, QPoint(-120, 75));

        // From (730, 320) the window must arrive at (610, 395): the whole offset, with nothing
        // lost or counted twice between the two moves.
        EXPECT_EQ(window.pos(), start + QPoint(-120, 75));
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.state().firmware_update_state.is<FirmwareUpdateState::Idle>());
    }
}

#endif

TEST(WindowDrag, ControlsAndOtherButtonsDoNotDrag) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();
    const QPoint start = window.pos();

    drag(window, QPoint(5, 395), QPoint(60, 40), Qt::RightButton);
    drag(window, QPoint(5, 395), QPoint(60, 40), Qt::MiddleButton);
    EXPECT_EQ(window.pos(), start) << "only the left button drags";

    // A press on a control stays the control's: released away from it, nothing happens.
    drag(*window.update_button(), QPoint(290, 350), QPoint(60, 40));
    drag(*window.exit_button(), QPoint(388, 350), QPoint(-60, -40));
    drag(*window.close_icon(), QPoint(436, 24), QPoint(-30, 30));
    EXPECT_EQ(window.pos(), start);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.state().firmware_update_state.is<FirmwareUpdateState::Idle>());
    EXPECT_EQ(fixture.requests_sent(), 0);
}

#ifndef _WIN32
TEST(WindowDrag, ClicksStillActAfterADrag) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();
    drag(window, QPoint(5, 395), QPoint(33, -21));
    // Makes sure the drag really took place; otherwise the clicks below would prove nothing about
    // the time after it.
    ASSERT_NE(window.pos(), QPoint(730, 320));

    fixture.left_click(window.update_button());
    EXPECT_TRUE(window.state().firmware_update_state.is<FirmwareUpdateState::Updating>());
    // The failure serves two later steps: it brings up the support line, and it ends the update,
    // during which the Exit button would refuse to close the window.
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoIspDevice{}});
    SupportLine* line = support_line(window);
    ASSERT_NE(line, nullptr);
    fixture.left_click(line);
    EXPECT_EQ(fixture.support_page_openings(), 1);
    fixture.left_click(window.exit_button());
    EXPECT_FALSE(window.isVisible());
}
#endif

#ifndef _WIN32
// With no browser opener at all, the refusal goes to standard error only,
// and an unwritable standard error changes nothing.
TEST(SupportPage, ARefusalIsOneLineOnStandardError) {
    const char* saved = std::getenv("PATH");
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv that
    // follows.
    const std::string saved_path = saved != nullptr ? saved : "";
    // A search path without any program makes every attempt to start a browser opener fail,
    // whatever is installed on the machine.
    ASSERT_EQ(::setenv("PATH", "/nonexistent-pelk-test", 1), 0);

    ::testing::internal::CaptureStderr();
    open_support_page();
    const std::string standard_error = ::testing::internal::GetCapturedStderr();
    {
        // Confined to its own block so that it is gone before PATH is restored and the final check
        // may have to report a failure.
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        EXPECT_NO_THROW(open_support_page());
    }
    ::setenv("PATH", saved_path.c_str(), 1);

    EXPECT_EQ(standard_error, "Failed to open link.\n");
}
#endif

TEST(VersionLabel, FollowsTheReportedImageVersionWhileTheTitleStays) {
    WindowFixture fixture;
    // The text before any version was reported. Afterwards 0x0210 shows as v2.10: the low byte is
    // printed by its hexadecimal digits, not as the decimal 16. The window's title keeps v1.07
    // whatever is reported.
    EXPECT_EQ(fixture.window().version_label()->text(), QStringLiteral("v0."));
    fixture.send(message_names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{0x0210});
    EXPECT_EQ(fixture.window().version_label()->text(), QStringLiteral("v2.10"));
    EXPECT_EQ(fixture.window().windowTitle(), QStringLiteral("PELK USB Mic Firmware v1.07"));
}

TEST(MessageHandling, UnknownMessageChangesNothing) {
    WindowFixture fixture;
    fixture.send("something_else", FirmwareVersion{0x0210});
    EXPECT_EQ(fixture.window().version_label()->text(), QStringLiteral("v0."));
    // The same payload under a known name does change the label, so it was the name that made the
    // first message ineffective, and the unknown message did not stop later ones from being
    // handled.
    fixture.send(message_names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{0x0210});
    EXPECT_EQ(fixture.window().version_label()->text(), QStringLiteral("v2.10"));
}

}  // namespace
