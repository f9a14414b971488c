#pragma once
// Theme colours as Qt colours.

#include <QColor>

#include "ui/app_core/styled_text.h"

inline QColor to_qcolor(const Rgba& c) {
    return QColor(c.red, c.green, c.blue, c.alpha);
}
