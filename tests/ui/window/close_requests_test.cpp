// Every request to close or stop the window follows the close icon's rule:
// refused while an update runs, honoured once its outcome is known. Requests
// from the window system (the window manager's close, Alt+F4, WM_CLOSE) and
// from the application quitting reach MainWindow::closeEvent; stop signals
// and the session's end reach StopRequests.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include <QApplication>
#include <QTest>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ui/window/main_window.h"
#include "ui/window/stop_requests.h"
#include "ui/window/themed_button.h"
#include "window_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

using namespace std::chrono_literals;

const MicDeviceState MIC_V104 = MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0104}}};

enum class Phase { Idle, Updating, Complete, Failed };

void reach(WindowFixture& fixture, Phase phase) {
    fixture.report_versions(0x0107, MIC_V104);
    if (phase == Phase::Idle) {
        return;
    }
    fixture.left_click(fixture.window().update_button());
    ASSERT_TRUE(is_updating(fixture.window().state()));
    if (phase == Phase::Complete) {
        fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
    } else if (phase == Phase::Failed) {
        fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoIspDevice{}});
    }
}

void end_update(WindowFixture& fixture, bool succeeded) {
    if (succeeded) {
        fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
    } else {
        fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoIspDevice{}});
    }
}

struct CloseRoute {
    const char* name;
    // Asks the window to close as this route does; returns whether it was accepted.
    std::function<bool(MainWindow&)> request;
};

const CloseRoute ROUTES[] = {
    // What the platform plugin makes of WM_DELETE_WINDOW (the window
    // manager's close, Alt+F4, a task bar's "Close window") and of WM_CLOSE.
    {"WindowSystem",
     [](MainWindow& window) {
         return QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
             window.windowHandle());
     }},
    // The application quitting (a quit request, the end of the session).
    {"ApplicationQuitting",
     [](MainWindow& window) {
         QApplication::closeAllWindows();
         return !window.isVisible();
     }},
    {"QWidgetClose", [](MainWindow& window) { return window.close(); }},
};

struct CloseCase {
    const char* name;
    Phase phase;
    bool closes;
};

void PrintTo(const CloseRoute& route, std::ostream* out) { *out << route.name; }
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseRequests : public testing::TestWithParam<std::tuple<CloseRoute, CloseCase>> {};

TEST_P(CloseRequests, RefusedWhileUpdatingHonouredOtherwise) {
    const auto& [route, c] = GetParam();
    WindowFixture fixture;
    reach(fixture, c.phase);
    ASSERT_TRUE(fixture.window().isVisible());
    EXPECT_EQ(route.request(fixture.window()), c.closes);
    WindowFixture::settle();
    EXPECT_EQ(fixture.window().isVisible(), !c.closes);
}

INSTANTIATE_TEST_SUITE_P(
    RoutesAndPhases, CloseRequests,
    testing::Combine(testing::ValuesIn(ROUTES),
                     testing::Values(CloseCase{"Idle", Phase::Idle, true}, CloseCase{"Updating", Phase::Updating, false},
                                     CloseCase{"Complete", Phase::Complete, true},
                                     CloseCase{"Failed", Phase::Failed, true})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The same request, refused during the update, closes once the outcome is in.
TEST(CloseRequests, TheRequestRefusedDuringTheUpdateClosesAfterIt) {
    for (const bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded ? "succeeded" : "failed");
        WindowFixture fixture;
        reach(fixture, Phase::Updating);
        QWindow* handle = fixture.window().windowHandle();
        EXPECT_FALSE(QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(handle));
        EXPECT_FALSE(QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(handle));
        ASSERT_TRUE(fixture.window().isVisible());
        end_update(fixture, succeeded);
        EXPECT_TRUE(fixture.window().isVisible()) << "a refused request is not kept for later";
        EXPECT_TRUE(QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(handle));
        EXPECT_FALSE(fixture.window().isVisible());
    }
}

TEST(UpdateRunningChanged, SaysWhenAnUpdateBeginsAndEnds) {
    WindowFixture fixture;
    std::vector<bool> said;
    QObject::connect(&fixture.window(), &MainWindow::update_running_changed,
                     [&](bool running) { said.push_back(running); });
    fixture.report_versions(0x0107, MIC_V104);
    fixture.left_click(fixture.window().update_button());
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{40});
    // A refusal offers Update again.
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::AnotherUpdateRunning{}});
    fixture.left_click(fixture.window().update_button());
    end_update(fixture, true);
    EXPECT_EQ(said, (std::vector<bool>{true, false, true, false}));
}

#ifdef _WIN32

// Windows asks each top-level window before a log-off or shutdown; the
// window answers FALSE (hold back) only while an update runs.
TEST(SessionEnd, QueryRefusedWhileUpdatingOnly) {
    WindowFixture fixture;
    StopRequests stop_requests(fixture.window());
    reach(fixture, Phase::Updating);
    const auto window = reinterpret_cast<HWND>(fixture.window().winId());
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    end_update(fixture, true);
    EXPECT_NE(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
}

#else

// The records the stop requests wrote, without the handler's own.
std::vector<LogRecord> stop_records(const LogCapture& log) {
    std::vector<LogRecord> found;
    for (const LogRecord& record : log.records()) {
        if (record.message.find(" received: ") != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

// Waits for the window to close, handling events meanwhile.
bool closes_within(MainWindow& window, std::chrono::milliseconds limit) {
    return QTest::qWaitFor([&] { return !window.isVisible(); }, static_cast<int>(limit.count()));
}

struct SignalCase {
    const char* name;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class StopSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(StopSignals, CloseTheIdleWindowAtOnce) {
    LogCapture log;
    WindowFixture fixture;
    StopRequests stop_requests(fixture.window(), 50ms);
    reach(fixture, Phase::Idle);
    std::raise(GetParam().number);
    EXPECT_TRUE(closes_within(fixture.window(), 5s));
    EXPECT_FALSE(stop_requests.stop_pending());
    EXPECT_EQ(stop_records(log), (std::vector<LogRecord>{
                                 {spdlog::level::info, std::string(GetParam().name) + " received: the window closes"}}));
}

TEST_P(StopSignals, WaitForTheOutcomeDuringAnUpdate) {
    for (const bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded ? "succeeded" : "failed");
        LogCapture log;
        WindowFixture fixture;
        StopRequests stop_requests(fixture.window(), 300ms);
        reach(fixture, Phase::Updating);
        std::raise(GetParam().number);
        std::raise(GetParam().number);
        EXPECT_TRUE(QTest::qWaitFor([&] { return stop_records(log).size() == 2; }, 5000));
        EXPECT_FALSE(closes_within(fixture.window(), 200ms)) << "closed during the update";
        EXPECT_TRUE(stop_requests.stop_pending());

        const auto outcome_arrived = std::chrono::steady_clock::now();
        end_update(fixture, succeeded);
        EXPECT_TRUE(fixture.window().isVisible()) << "the outcome is shown first";
        EXPECT_TRUE(closes_within(fixture.window(), 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - outcome_arrived, 300ms) << "the outcome was not left on screen";
        EXPECT_FALSE(stop_requests.stop_pending());
        const LogRecord held{spdlog::level::info, std::string(GetParam().name) +
                                                      " received: the window closes once the update's outcome is shown"};
        EXPECT_EQ(stop_records(log), (std::vector<LogRecord>{held, held}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
                                         SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second update asked for while the first outcome is shown keeps the stop
// waiting for the second outcome.
TEST(StopSignals, AnUpdateStartedWhileTheOutcomeShowsIsWaitedForToo) {
    WindowFixture fixture;
    StopRequests stop_requests(fixture.window(), 300ms);
    reach(fixture, Phase::Updating);
    std::raise(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stop_requests.stop_pending(); }, 5000));
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::AnotherUpdateRunning{}});
    ASSERT_TRUE(can_update(fixture.window().state()));
    fixture.left_click(fixture.window().update_button());
    ASSERT_TRUE(is_updating(fixture.window().state()));
    EXPECT_FALSE(closes_within(fixture.window(), 600ms)) << "closed during the second update";
    end_update(fixture, true);
    EXPECT_TRUE(closes_within(fixture.window(), 5s));
}

// Once the watch ends, each signal has the handling it had before.
TEST(StopSignals, TheEarlierHandlingComesBackWhenTheWatchEnds) {
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        WindowFixture fixture;
        StopRequests stop_requests(fixture.window());
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

#endif

}  // namespace
