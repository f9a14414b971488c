#include "ui/window/window_icon_controller.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "platform/window/window_icon.h"

WindowIconController::WindowIconController(QWidget* window) : QObject(window) {
    window->installEventFilter(this);
}

bool WindowIconController::eventFilter(QObject* watched, QEvent* event) {
    // The platform window exists once the window is first shown; every
    // event, this one included, goes on to the window unchanged. Decoding
    // the pictures takes longer than anything else the window adds to a bare
    // one before its first frame, and the frame does not show the icon: where
    // Qt sets it, that waits until the first frame has been painted.
    const bool from_executable = platform::window_icon_from_executable();
    const QEvent::Type when = from_executable ? QEvent::Show : QEvent::Paint;
    if (!icon_set_ && event->type() == when && watched->isWidgetType()) {
        icon_set_ = true;
        auto* window = static_cast<QWidget*>(watched);
        if (from_executable) {
            platform::set_window_icon(reinterpret_cast<void*>(window->winId()));
        } else {
            QTimer::singleShot(0, this, [window] { set_icon_from_pictures(*window); });
        }
    }
    return false;
}

void WindowIconController::set_icon_from_pictures(QWidget& window) {
    // The icon's pictures, embedded from assets/icon/ (one file per size).
    // Read as PNG, with no guessing: to guess a format Qt loads every image
    // format plugin and asks each, which was most of what the updater added to
    // a bare window's time to its first frame.
    QIcon icon;
    const QDir pictures(QStringLiteral(":/icon"));
    for (const QString& name : pictures.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        QImageReader reader(pictures.filePath(name), "png");
        reader.setAutoDetectImageFormat(false);
        if (const QImage picture = reader.read(); !picture.isNull()) icon.addPixmap(QPixmap::fromImage(picture));
    }
    if (!icon.isNull()) {
        window.setWindowIcon(icon);
    }
}
