// Every request to close or stop the window follows the close icon's rule:
// refused while an update runs, honoured once its outcome is known. Requests
// from the window system (the window manager's close, Alt+F4, WM_CLOSE) and
// from the application quitting reach MainWindow::closeEvent; stop signals
// and the session's end reach StopRequests.

#include <chrono>
#include <functional>
#include <vector>
#include <ostream>
#include <string>

#include <QApplication>
#include <QTest>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ui/window/main_window.h"
#include "platform/process/stop_request_count.h"
#include "platform/process/stop_requests.h"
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

// Stands in for the timer that leaves the outcome on screen: records what
// was asked for, and runs it when the test says the time has passed.
struct FakeTimer {
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> waiting;

    StopRequests::Timer timer() {
        return [this](std::chrono::milliseconds delay, std::function<void()> then) {
            delays.push_back(delay);
            waiting.push_back(std::move(then));
        };
    }
    void elapse() {
        auto due = std::move(waiting);
        waiting.clear();
        for (auto& then : due) then();
        WindowFixture::settle();
    }
};

// Each test starts as a fresh process would: no request taken yet.
class StopSignalsTest : public testing::Test {
protected:
    StopSignalsTest() { platform::stop_request_count::forget_requests(); }

    // Raises `signal` on this thread: the watch takes it before raise
    // returns, and wakes the window through Qt's queue.
    static void deliver(int signal) {
        const int before = platform::stop_requests().delivered;
        std::raise(signal);
        ASSERT_EQ(platform::stop_requests().delivered, before + 1) << "the signal was not taken";
    }
    bool records_reach(std::size_t count) {
        return QTest::qWaitFor([&] { return stop_records(log).size() >= count; }, 5000);
    }

    LogCapture log;
    WindowFixture fixture;
    FakeTimer fake_timer;
};

struct SignalCase {
    const char* name;  // as the log names it
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class StopSignals : public StopSignalsTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignals, CloseTheIdleWindowAtOnce) {
    StopRequests stop_requests(fixture.window(), 50ms, fake_timer.timer());
    reach(fixture, Phase::Idle);
    deliver(GetParam().number);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fixture.window().isVisible(); }, 5000));
    EXPECT_FALSE(stop_requests.stop_pending());
    EXPECT_TRUE(fake_timer.delays.empty());
    EXPECT_EQ(stop_records(log), (std::vector<LogRecord>{
                                     {spdlog::level::info, std::string(GetParam().name) + " received: the window closes"}}));
}

TEST_P(StopSignals, WaitForTheOutcomeDuringAnUpdate) {
    for (const bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded ? "succeeded" : "failed");
        platform::stop_request_count::forget_requests();
        LogCapture log;
        WindowFixture fixture;
        FakeTimer fake_timer;
        StopRequests stop_requests(fixture.window(), 300ms, fake_timer.timer());
        reach(fixture, Phase::Updating);
        deliver(GetParam().number);
        EXPECT_TRUE(QTest::qWaitFor([&] { return stop_records(log).size() == 1; }, 5000));
        WindowFixture::settle();
        EXPECT_TRUE(fixture.window().isVisible()) << "closed during the update";
        EXPECT_TRUE(fake_timer.delays.empty()) << "a close was timed during the update";
        EXPECT_TRUE(stop_requests.stop_pending());

        end_update(fixture, succeeded);
        EXPECT_TRUE(fixture.window().isVisible()) << "the outcome is shown first";
        EXPECT_EQ(fake_timer.delays, (std::vector<std::chrono::milliseconds>{300ms}))
            << "the outcome is not left on screen for the time asked";
        fake_timer.elapse();
        EXPECT_FALSE(fixture.window().isVisible());
        EXPECT_FALSE(stop_requests.stop_pending());
        EXPECT_EQ(stop_records(log),
                  (std::vector<LogRecord>{{spdlog::level::info,
                                           std::string(GetParam().name) +
                                               " received: the window closes once the update's outcome is shown"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
                                         SignalCase{"Ctrl-C", SIGINT}),
                         [](const auto& info) { return std::string(info.param.number == SIGINT ? "SIGINT" : info.param.name); });

// A copy of a request already taken (timeout's second SIGTERM) is not
// another request: no record of its own. The Ctrl-C after it is, and its
// record comes after the copy's wake-up was handled.
TEST_F(StopSignalsTest, CopiesOfOneRequestAreTakenOnce) {
    StopRequests stop_requests(fixture.window(), 300ms, fake_timer.timer());
    reach(fixture, Phase::Updating);
    deliver(SIGTERM);
    ASSERT_TRUE(records_reach(1));
    deliver(SIGTERM);
    deliver(SIGINT);
    ASSERT_TRUE(records_reach(2));
    const std::string held = " received: the window closes once the update's outcome is shown";
    EXPECT_EQ(stop_records(log), (std::vector<LogRecord>{{spdlog::level::info, "SIGTERM" + held},
                                                         {spdlog::level::info, "Ctrl-C" + held}}));
    EXPECT_TRUE(stop_requests.stop_pending());
}

// A second update asked for while the first outcome is shown keeps the stop
// waiting for the second outcome.
TEST_F(StopSignalsTest, AnUpdateStartedWhileTheOutcomeShowsIsWaitedForToo) {
    StopRequests stop_requests(fixture.window(), 300ms, fake_timer.timer());
    reach(fixture, Phase::Updating);
    deliver(SIGTERM);
    ASSERT_TRUE(records_reach(1));
    EXPECT_TRUE(stop_requests.stop_pending());
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::AnotherUpdateRunning{}});
    ASSERT_TRUE(can_update(fixture.window().state()));
    fixture.left_click(fixture.window().update_button());
    ASSERT_TRUE(is_updating(fixture.window().state()));
    fake_timer.elapse();
    EXPECT_TRUE(fixture.window().isVisible()) << "closed during the second update";
    end_update(fixture, true);
    ASSERT_EQ(fake_timer.waiting.size(), 1u);
    fake_timer.elapse();
    EXPECT_FALSE(fixture.window().isVisible());
}

// A signal the program was started to ignore (SIGHUP under nohup) stays
// ignored by the window, as by the command line: they share one watch.
TEST_F(StopSignalsTest, ASignalIgnoredAtStartStaysIgnored) {
    // A fresh process, in which the watch has not begun yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            WindowFixture fixture;
            StopRequests stop_requests(fixture.window());
            reach(fixture, Phase::Idle);
            std::raise(SIGHUP);
            WindowFixture::settle();
            std::_Exit(fixture.window().isVisible() && platform::stop_requests().delivered == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
