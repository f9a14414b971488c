#pragma once
// Where the window opens: centred on the primary monitor's work area.
// Pure, so it is tested without a screen.

#include <span>

// One monitor's work area (the part not covered by task bars), edges in the
// platform's coordinates, right and bottom exclusive.
struct MonitorWorkArea {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    bool primary = false;
};

struct WindowPosition {
    int x = 0;
    int y = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

inline constexpr int WINDOW_WIDTH = 460;
inline constexpr int WINDOW_HEIGHT = 400;

// Top-left corner for the window: centred on the first monitor marked
// primary, halves rounded away from zero; (0, 0) when none is primary.
WindowPosition initial_window_position(std::span<const MonitorWorkArea> monitors);
