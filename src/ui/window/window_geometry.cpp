#include "ui/window/window_geometry.h"

#include <algorithm>
#include <cmath>

WindowPosition initial_window_position(std::span<const MonitorWorkArea> monitors) {
    const auto primary = std::ranges::find_if(monitors, [](const MonitorWorkArea& m) { return m.primary; });
    if (primary == monitors.end()) {
        return {};
    }
    // std::round takes halves away from zero, and it is applied to the whole
    // expression: a centre of 100.5 gives round(-129.5) = -130.
    const double x = (primary->left + primary->right) / 2.0 - WINDOW_WIDTH / 2.0;
    const double y = (primary->top + primary->bottom) / 2.0 - WINDOW_HEIGHT / 2.0;
    return {static_cast<int>(std::round(x)), static_cast<int>(std::round(y))};
}
