#pragma once
// A main window on the offscreen platform, started as the program starts it
// (an AppSession whose messages reach the window through the Qt event sink),
// with the test speaking for the worker, and looked at through rendered pixels.

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>

#include "firmware_updater/event_sink.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/request_channel.h"
#include "ui/window/main_window.h"
#include "ui/window/qt_event_sink.h"
#include "ui/window/theme.h"
#include "ui/window/window_launch.h"

class WindowFixture {
public:
    explicit WindowFixture(bool allow_downgrade = false) {
        // The worker's thread hands its sink and the requests' receiving end
        // to the test, which then speaks for the worker.
        std::promise<void> handed;
        auto started = AppSession::start(
            receiver_.make_sink(), WorkerSystem{},
            [this, &handed](std::unique_ptr<EventSink> sink, UpdateRequestReceiver requests, const WorkerSystem&) {
                worker_sink_ = std::move(sink);
                requests_.emplace(std::move(requests));
                handed.set_value();
            });
        if (!started) throw std::runtime_error("no worker thread: " + started.error());
        handed.get_future().wait();
        session_.emplace(std::move(*started));
        std::vector<std::string> arguments{"pelk-mic-updater"};
        if (allow_downgrade) arguments.emplace_back("--allow-downgrade");
        AppState initial = session_->begin(arguments, allow_downgrade);
        Theme theme;
        apply_theme(theme, initial);
        const MonitorWorkArea screen{0, 0, 1920, 1040, true};
        window_ = std::make_unique<MainWindow>(build_main_window(std::span(&screen, 1)), theme, std::move(initial),
                                               WindowActions{[this] { ++support_page_openings_; }});
        deliver_messages(receiver_, *session_, *window_);
        window_->show();
        settle();
    }

    MainWindow& window() { return *window_; }
    // The window follows the bus, as the program's does from its start.
    void follow_bus() {
        window_->change_state([this](AppState& state) { session_->follow_bus(state); });
    }
    int support_page_openings() const { return support_page_openings_; }

    // The worker's message, delivered as the program delivers it, then the
    // window settled.
    void send(std::string_view name, AppMessagePayload payload) {
        post(name, std::move(payload));
        settle();
    }
    // The same, with only the message delivered: what follows from it (a
    // layout, a repaint) still waits in Qt's queue.
    void post(std::string_view name, AppMessagePayload payload) {
        if (!worker_sink_->submit(AppMessage{std::string(name), std::move(payload)})) {
            throw std::runtime_error("the window's receiver refused a message");
        }
        QCoreApplication::sendPostedEvents(&receiver_);
    }
    void report_versions(std::uint16_t image, MicDeviceState mic) {
        send(message_names::FIRMWARE_UPDATER_VERSION, FirmwareVersion{image});
        send(message_names::MIC_DEVICE_STATE, std::move(mic));
    }
    void left_click(QWidget* widget) { click(widget, Qt::LeftButton); }
    void click(QWidget* widget, Qt::MouseButton button) {
        QTest::mouseClick(widget, button);
        settle();
    }

    QImage render() { return window_->grab().toImage(); }
    // A widget's rectangle in window coordinates.
    QRect in_window(const QWidget* widget) const {
        return QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
    }
    bool shows(const QWidget* widget) const { return widget->isVisibleTo(window_.get()); }

    // Closes the window and its channel's senders, then counts the update
    // requests it sent (receive fails once the queue is drained).
    int requests_sent() {
        window_.reset();
        int count = 0;
        while (requests_->receive()) {
            ++count;
        }
        return count;
    }

    static void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

private:
    AppMessageReceiver receiver_;
    std::unique_ptr<EventSink> worker_sink_;
    std::optional<UpdateRequestReceiver> requests_;
    std::optional<AppSession> session_;
    std::unique_ptr<MainWindow> window_;
    int support_page_openings_ = 0;
};

inline std::string colour_at(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).name(QColor::HexRgb).toStdString();
}

// The pixel with the lowest (darkest) or highest (lightest) channel sum in
// an area: on text, the colour of a fully covered glyph pixel.
inline QColor extreme_pixel(const QImage& image, const QRect& area, bool darkest) {
    QColor best = image.pixelColor(area.topLeft());
    auto sum = [](const QColor& c) { return c.red() + c.green() + c.blue(); };
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (darkest ? sum(c) < sum(best) : sum(c) > sum(best)) {
                best = c;
            }
        }
    }
    return best;
}

inline bool near_colour(const QColor& actual, const QColor& expected, int tolerance = 12) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}
