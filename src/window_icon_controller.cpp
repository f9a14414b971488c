#include "window_icon_controller.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

#ifdef _WIN32
#include "platform/window_icon.h"
#endif

WindowIconController::WindowIconController(QWidget* window) : QObject(window) {
    window->installEventFilter(this);
}

bool WindowIconController::eventFilter(QObject* watched, QEvent* event) {
    // The platform window exists once the window is first shown; every
    // event, this one included, goes on to the window unchanged.
    if (!icon_set_ && event->type() == QEvent::Show && watched->isWidgetType()) {
        icon_set_ = true;
        set_icon(*static_cast<QWidget*>(watched));
    }
    return false;
}

void WindowIconController::set_icon(QWidget& window) {
#ifdef _WIN32
    platform::set_window_icon(reinterpret_cast<void*>(window.winId()));
#else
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
#endif
}
