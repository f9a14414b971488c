/*
 * Draws a push button from the current theme and from the pressed and hover state that
 * ClickableWidget tracks. That base asks for a repaint on a left press, its release, enter and
 * leave, so paintEvent only reads the state. The face is painted first, then the border ring, then
 * the text on top.
 */
#include "ui/themed_button.h"

#include <algorithm>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/qt_colour.h"

ThemedButton::ThemedButton(const QString& text, QWidget* parent) : ClickableWidget(parent), text_(text) {}

void ThemedButton::set_theme(const Theme& theme) {
    // An equal theme costs no repaint, so callers may set it on every state change.
    if (theme == theme_) {
        return;
    }
    theme_ = theme;
    update();
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool pressed = is_pressed() && underMouse();
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, to_qcolor(pressed ? theme_.button_dark : theme_.button_light));
    gradient.setColorAt(1, to_qcolor(pressed ? theme_.button_light : theme_.button_dark));

    // Border as a filled ring inside the box's edge, then the face within it:
    // exact on pixel edges, so square corners stay whole.
    const double border = theme_.button_border_width;
    const double radius = theme_.button_corner_radius;
    const QRectF outer_box(rect());
    const QRectF face_box = outer_box.adjusted(border, border, -border, -border);
    QPainterPath outer;
    outer.addRoundedRect(outer_box, radius, radius);
    QPainterPath face;
    face.addRoundedRect(face_box, std::max(radius - border, 0.0), std::max(radius - border, 0.0));
    painter.fillPath(face, gradient);
    // With a zero border, outer and face coincide and there is no ring to fill.
    if (border > 0) {
        painter.fillPath(outer.subtracted(face),
                         to_qcolor(is_hovered() ? theme_.border_light : theme_.border_dark));
    }

    painter.setPen(to_qcolor(theme_.label_colour));
    painter.drawText(rect(), Qt::AlignCenter, text_);
}
