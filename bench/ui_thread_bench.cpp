// The UI thread during an update: the real window on Qt's offscreen platform,
// the real worker and event sink, the simulated microphone in real time with
// its latency model. Measures how late a 10 ms timer fires at its worst while
// the progress messages arrive, the time the UI thread spends per worker
// message (handler, widget refresh and the repaint that follows), and checks
// that every value the bar takes is painted. The same timer with the window
// idle beforehand is the baseline. Prints one key=value per line.
// Run: QT_QPA_PLATFORM=offscreen build/bench/ui_thread_bench
#include <QApplication>
#include <QEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <utility>

#include "hidsim.h"
#include "sim_microphone.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
#include "ui/window/main_window.h"
#include "ui/window/progress_bar.h"
#include "ui/window/qt_event_sink.h"
#include "ui/window/theme.h"
#include "ui/window/themed_button.h"
#include "ui/window/window_launch.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Times every event the UI thread handles, by kind.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        const QEvent::Type type = event->type();
        const bool app_message = type >= QEvent::User;
        const bool repaint = type == QEvent::UpdateRequest && receiver == window;
        if (repaint && window != nullptr) {
            painted_percents.insert(percent_shown());
        }
        const auto began = SteadyClock::now();
        const bool result = QApplication::notify(receiver, event);
        const auto took = SteadyClock::now() - began;
        if (app_message) {
            message_time += took;
            ++messages;
            if (window != nullptr) shown_percents.insert(percent_shown());
        } else if (repaint) {
            repaint_time += took;
            ++repaints;
        }
        return result;
    }

    int percent_shown() const {
        return static_cast<int>(std::lround(window->progress_bar()->progress() * 100.0));
    }

    MainWindow* window = nullptr;
    SteadyClock::duration message_time{};
    SteadyClock::duration repaint_time{};
    long messages = 0;
    long repaints = 0;
    std::set<int> shown_percents;    // bar values after each message
    std::set<int> painted_percents;  // bar values at each repaint of the window
};

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TimedApplication application(argc, argv);

    auto device = microphone_at(0x0104);
    device.reenumeration_delay = 300ms;
    device.erase_time = 0ms;
    device.latency = {.answer = 2000us, .erase_per_page = 2000us, .page_size = 512};
    hidsim::reset();
    hidsim::plug_in(device);

    // Started as the program starts it, with the stand-ins' clock, sleep lock
    // and update lock: the machine's own would make the figures the system's.
    AppMessageReceiver message_receiver;
    auto session = AppSession::start(message_receiver.make_sink(), WorkerSystem{});
    if (!session) {
        std::fprintf(stderr, "the worker did not start: %s\n", session.error().c_str());
        return 1;
    }

    int result = 0;
    long late_max_us = 0;
    long idle_late_max_us = 0;
    long ticks = 0;
    {
        AppState state = session->begin({"ui_thread_bench"}, false);
        Theme theme;
        apply_theme(theme, state);
        MainWindow window(build_main_window(), theme, std::move(state));
        application.window = &window;
        deliver_messages(message_receiver, *session, window);
        window.show();

        // Wait for the microphone, then press Update as a user would.
        const auto wait_until = [&](auto done, std::chrono::seconds limit) {
            const auto end = SteadyClock::now() + limit;
            while (!done() && SteadyClock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return done();
        };
        if (!wait_until([&] { return can_update(window.state()); }, 10s)) {
            std::fprintf(stderr, "the window never offered the update\n");
            return 1;
        }
        application.message_time = {};
        application.repaint_time = {};
        application.messages = 0;
        application.repaints = 0;

        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        SteadyClock::time_point last_tick = SteadyClock::now();
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const auto now = SteadyClock::now();
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick - 10ms).count();
            late_max_us = std::max(late_max_us, static_cast<long>(late));
            last_tick = now;
            ++ticks;
        });
        // The same timer with the window idle first: how late the machine
        // alone makes it, the baseline for the figure during the update.
        timer.start();
        last_tick = SteadyClock::now();
        wait_until([] { return false; }, 2s);
        idle_late_max_us = std::exchange(late_max_us, 0);
        ticks = 0;
        last_tick = SteadyClock::now();
        QTest::mouseClick(window.update_button(), Qt::LeftButton);
        if (!wait_until([&] { return !is_updating(window.state()); }, 60s)) {
            std::fprintf(stderr, "the update did not end\n");
            result = 1;
        }
        timer.stop();
        // The last repaint after the final message.
        QCoreApplication::processEvents();
        application.window = nullptr;
        if (window.state().status_error) {
            std::fprintf(stderr, "the update failed\n");
            result = 1;
        }
    }
    // The window's state held the channel's sender: with it gone the worker ends.
    if (session->worker_ended().wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the worker did not end\n");
        return 1;
    }

    // Every value the bar took after a message was on screen at some repaint.
    std::set<int> missed;
    std::set_difference(application.shown_percents.begin(), application.shown_percents.end(),
                        application.painted_percents.begin(), application.painted_percents.end(),
                        std::inserter(missed, missed.end()));
    const auto per_message_us = [&](SteadyClock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(application.messages);
    };
    std::printf("timer_late_max_ms=%.3f\n", static_cast<double>(late_max_us) / 1000.0);
    std::printf("idle_timer_late_max_ms=%.3f\n", static_cast<double>(idle_late_max_us) / 1000.0);
    std::printf("timer_ticks=%ld\n", ticks);
    std::printf("messages=%ld\n", application.messages);
    std::printf("repaints=%ld\n", application.repaints);
    std::printf("handler_us_per_message=%.2f\n", per_message_us(application.message_time));
    std::printf("handler_and_repaint_us_per_message=%.2f\n",
                per_message_us(application.message_time + application.repaint_time));
    std::printf("bar_values_shown=%zu\n", application.shown_percents.size());
    std::printf("bar_values_missed=%zu\n", missed.size());
    for (int percent : missed) std::printf("bar_value_missed=%d\n", percent);
    return result;
}
