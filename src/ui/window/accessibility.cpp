/*
 * Turns the drawn progress into a percentage and sends widget changes to Qt's accessibility layer
 * as events built on the stack.
 */
#include "ui/window/accessibility.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QWidget>

int accessible_percent(double fraction) {
    // NaN counts as 0; 0.125 rounds up to 13.
    const double drawn = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
    return static_cast<int>(std::lround(drawn * 100));
}

void announce_name_change(QWidget& widget) {
    QAccessibleEvent event(&widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void announce_value_change(QWidget& widget, int percent) {
    QAccessibleValueChangeEvent event(&widget, percent);
    QAccessible::updateAccessibility(&event);
}
