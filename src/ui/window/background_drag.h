#pragma once
// Moving the frameless window by its empty background: a left press that no
// control took, then dragging. The window system does the move where it can
// (QWindow::startSystemMove); where it refuses (no window manager, or one
// without that request) the window follows the pointer itself.

#include <optional>

#include <QPoint>

class QMouseEvent;
class QWidget;

class BackgroundDrag {
public:
    explicit BackgroundDrag(QWidget& window) : window_(window) {}

    // Each returns whether it used the event; the window passes the others on.
    bool press(QMouseEvent& event);
    bool move(QMouseEvent& event);
    bool release(QMouseEvent& event);

private:
    QWidget& window_;
    // Where the pointer grabbed the window, from its top-left corner, while
    // the window follows the pointer itself.
    std::optional<QPoint> grab_offset_;
};
