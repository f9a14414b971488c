#pragma once
// Drawing pieces shared by the custom-painted button and progress bar.

#include <algorithm>

#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>

#include "ui/window/qt_colour.h"

inline QPainterPath rounded_rect_path(const QRectF& box, double radius) {
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

// The theme's gradients run from the light end at the top to the dark end at the bottom.
inline QLinearGradient vertical_gradient(const Rgba& top, const Rgba& bottom, double height) {
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, to_qcolor(top));
    gradient.setColorAt(1, to_qcolor(bottom));
    return gradient;
}

// A border of `width` along the inside of `box`, as a filled ring rather than
// a stroke: exact on pixel edges, so square corners stay whole.
inline QRectF inside_border(const QRectF& box, double width) { return box.adjusted(width, width, -width, -width); }
inline QPainterPath border_ring(const QRectF& box, double width, double radius) {
    return rounded_rect_path(box, radius)
        .subtracted(rounded_rect_path(inside_border(box, width), std::max(radius - width, 0.0)));
}
