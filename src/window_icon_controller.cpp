#include "window_icon_controller.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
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
    QIcon icon;
    const QDir pictures(QStringLiteral(":/icon"));
    for (const QString& name : pictures.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        icon.addFile(pictures.filePath(name));
    }
    if (!icon.isNull()) {
        window.setWindowIcon(icon);
    }
#endif
}
