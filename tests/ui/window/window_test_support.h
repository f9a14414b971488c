#pragma once
// A main window on the offscreen platform, driven by the worker's messages
// and by mouse clicks, and looked at through rendered pixels.

#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>

#include "firmware_updater/event_sink.h"
#include "ui/app_core/app_state.h"
#include "ui/window/main_window.h"
#include "ui/app_core/request_channel.h"
#include "ui/window/theme.h"

class WindowFixture {
public:
    explicit WindowFixture(bool allow_downgrade = false) {
        auto [sender, receiver] = make_request_channel();
        receiver_.emplace(std::move(receiver));
        Theme theme;
        AppState initial = AppState::initial(std::move(sender), allow_downgrade);
        apply_theme(theme, initial);
        const MonitorWorkArea screen{0, 0, 1920, 1040, true};
        window_ = std::make_unique<MainWindow>(build_main_window(std::span(&screen, 1)), theme, std::move(initial),
                                               WindowActions{[this] { ++support_page_openings_; }});
        window_->show();
        settle();
    }

    MainWindow& window() { return *window_; }
    int support_page_openings() const { return support_page_openings_; }

    void send(std::string_view name, AppMessagePayload payload) {
        window_->handle_message(AppMessage{std::string(name), std::move(payload)});
        settle();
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
        while (receiver_->receive()) {
            ++count;
        }
        return count;
    }

    static void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

private:
    std::optional<UpdateRequestReceiver> receiver_;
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
