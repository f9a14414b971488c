#include "window_icon_controller.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>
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
#ifdef _WIN32
    constexpr QEvent::Type when = QEvent::Show;
#else
    // Decoding the pictures takes longer than anything else the window adds
    // to a bare one before its first frame, and the frame does not show the
    // icon: it is set once the first frame has been painted and handed over.
    constexpr QEvent::Type when = QEvent::Paint;
#endif
    if (!icon_set_ && event->type() == when && watched->isWidgetType()) {
        icon_set_ = true;
        auto* window = static_cast<QWidget*>(watched);
#ifdef _WIN32
        set_icon(*window);
#else
        QTimer::singleShot(0, this, [this, window] { set_icon(*window); });
#endif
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
