/*
 * Turns a left press and the release that follows into clicked(), and keeps the pressed and
 * hovered flags that subclasses draw from.
 */
#include "ui/window/clickable_widget.h"

#include <QAccessible>
#include <QMouseEvent>

ClickableWidget::ClickableWidget(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void ClickableWidget::set_unavailable_to_assistive_technology(bool unavailable) {
    if (unavailable == unavailable_) {
        return;
    }
    unavailable_ = unavailable;
    // The event names which state flags changed, not their new values, so disabled is set in both
    // directions.
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void ClickableWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        update();
    }
    // Accepted for every button, so the press does not go on to the parent.
    event->accept();
}

void ClickableWidget::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || !pressed_) {
        return;
    }
    pressed_ = false;
    update();
    // The press is already cleared here, so a release outside ends it without a click.
    if (rect().contains(event->position().toPoint())) {
        emit clicked();
    }
}

void ClickableWidget::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void ClickableWidget::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}
