#pragma once
// The window's theme values: set program-wide once by apply_theme. The
// Update button, the Exit button and the progress bar each draw with a copy
// changed by their own style, made again at every refresh, since the Exit
// button's depends on the state. Free of Qt; the widgets turn these values
// into drawing.

#include "ui/app_core/styled_text.h"

struct AppState;

struct Theme {
    Rgba window_background{0xF0, 0xF0, 0xF0, 0xFF};
    Rgba label_colour{0x00, 0x00, 0x00, 0xFF};  // text of labels and buttons
    Rgba primary_light{0x00, 0x78, 0xD7, 0xFF};  // progress fill, top
    Rgba primary_dark{0x00, 0x78, 0xD7, 0xFF};   // progress fill, bottom
    double progress_bar_corner_radius = 4;
    Rgba background_light{0xFF, 0xFF, 0xFF, 0xFF};  // progress track, top
    Rgba background_dark{0xFF, 0xFF, 0xFF, 0xFF};   // progress track, bottom
    Rgba button_light{0xFD, 0xFD, 0xFD, 0xFF};      // button gradient, top
    Rgba button_dark{0xE1, 0xE1, 0xE1, 0xFF};       // button gradient, bottom
    double button_corner_radius = 4;
    double button_border_width = 1;
    Rgba border_dark{0xAD, 0xAD, 0xAD, 0xFF};   // button border without hover; progress border
    Rgba border_light{0x00, 0x78, 0xD7, 0xFF};  // button border under the pointer
    int basic_widget_height = 18;               // the progress bar's height
    int font_pixel_size = 15;
    int font_weight = 400;

    friend bool operator==(const Theme&, const Theme&) = default;
};

// Program-wide values, set once at launch; the state is not read.
void apply_theme(Theme& theme, const AppState& state);
// Each widget's own changes to a copy of the program-wide values.
void update_button_style(Theme& theme, const AppState& state);
void exit_button_style(Theme& theme, const AppState& state);
void progress_bar_style(Theme& theme, const AppState& state);
