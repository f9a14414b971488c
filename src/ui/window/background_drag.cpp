/*
 * Drags the window through the window system or by hand: press chooses, and a set grab_offset_
 * marks the by-hand mode in which move and release act.
 */
#include "ui/window/background_drag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

bool BackgroundDrag::press(QMouseEvent& event) {
    if (event.button() != Qt::LeftButton) {
        return false;
    }
    grab_offset_.reset();
    QWindow* handle = window_.windowHandle();
    if (handle != nullptr && handle->startSystemMove()) {
        return true;
    }
    // A window at (100, 50) grabbed at (130, 70) stores (30, 20); a pointer at (200, 90) then puts
    // it at (170, 70).
    grab_offset_ = event.globalPosition().toPoint() - window_.pos();
    return true;
}

bool BackgroundDrag::move(QMouseEvent& event) {
    if (!grab_offset_ || !event.buttons().testFlag(Qt::LeftButton)) {
        return false;
    }
    window_.move(event.globalPosition().toPoint() - *grab_offset_);
    return true;
}

bool BackgroundDrag::release(QMouseEvent& event) {
    if (event.button() != Qt::LeftButton || !grab_offset_) {
        return false;
    }
    grab_offset_.reset();
    return true;
}
