/*
 * Paints a text button from its own copy of the theme. set_theme stores new values and requests a
 * repaint; paintEvent then draws face, border and text in that order, so the text lies on top.
 */
#include "ui/window/themed_button.h"

#include <algorithm>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/window/painting.h"
#include "ui/window/qt_colour.h"

ThemedButton::ThemedButton(const QString& text, QWidget* parent) : ClickableWidget(parent), text_(text) {}

void ThemedButton::set_theme(const Theme& theme) {
    // Refreshes that bring equal values cause no repaint.
    if (theme == theme_) {
        return;
    }
    theme_ = theme;
    update();
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Being pressed is not enough: the pointer must also be over the button.
    const bool pressed = is_pressed() && underMouse();
    // The gradient's ends swap while the button is held down.
    const auto gradient = pressed ? vertical_gradient(theme_.button_dark, theme_.button_light, height())
                                  : vertical_gradient(theme_.button_light, theme_.button_dark, height());

    // The face within the border, then the border as a ring around it.
    const double border = theme_.button_border_width;
    const double radius = theme_.button_corner_radius;
    const QRectF outer_box(rect());
    // The inner corner shrinks by the border: radius 4 with border 1 gives 3, while radius 0 stays
    // 0 instead of -1.
    painter.fillPath(rounded_rect_path(inside_border(outer_box, border), std::max(radius - border, 0.0)), gradient);
    if (border > 0) {
        painter.fillPath(border_ring(outer_box, border, radius),
                         to_qcolor(is_hovered() ? theme_.border_light : theme_.border_dark));
    }

    painter.setPen(to_qcolor(theme_.label_colour));
    painter.drawText(rect(), Qt::AlignCenter, text_);
}
