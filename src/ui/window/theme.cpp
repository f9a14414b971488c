/*
 * Fills in the colours and sizes the window's widgets draw with. apply_theme writes the base
 * values, and each style function then overwrites a few fields of a copy, so the base has to be
 * applied first: fields a style leaves alone keep what they held. Only exit_button_style reads the
 * state.
 */
#include "ui/window/theme.h"

#include "ui/app_core/app_state.h"

namespace {
constexpr Rgba WHITE{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Rgba LABEL{0x44, 0x42, 0x59, 0xFF};
constexpr Rgba PURPLE{0x8A, 0x00, 0xFC, 0xFF};
constexpr Rgba TRACK_GREY{0xE8, 0xEB, 0xED, 0xFF};
constexpr Rgba BORDER_GREY{0xDB, 0xDB, 0xDB, 0xFF};
constexpr Rgba HOVER_BORDER{0x68, 0x67, 0x75, 0xFF};
constexpr Rgba DISABLED_GREY{0xE8, 0xEB, 0xED, 0xFF};
}  // namespace

void apply_theme(Theme& theme, const AppState&) {
    theme.window_background = WHITE;
    theme.label_colour = LABEL;
    // Both ends of a gradient get the same colour, so it draws flat.
    theme.primary_light = PURPLE;
    theme.primary_dark = PURPLE;
    theme.progress_bar_corner_radius = 0;
    theme.background_light = TRACK_GREY;
    theme.background_dark = TRACK_GREY;
    theme.button_corner_radius = 0;
    theme.button_border_width = 1;
    theme.border_dark = BORDER_GREY;
    theme.border_light = HOVER_BORDER;
}

void update_button_style(Theme& theme, const AppState&) {
    theme.label_colour = WHITE;
    theme.button_light = PURPLE;
    theme.button_dark = PURPLE;
    // Borders match the face, so hovering shows no change.
    theme.border_dark = PURPLE;
    theme.border_light = PURPLE;
}

void exit_button_style(Theme& theme, const AppState& state) {
    theme.button_light = WHITE;
    theme.button_dark = WHITE;
    theme.border_dark = BORDER_GREY;
    theme.border_light = BORDER_GREY;
    // While an update runs the button refuses to close: it looks greyed out.
    if (is_updating(state)) {
        // Replaces the borders set above; the face stays white.
        theme.label_colour = DISABLED_GREY;
        theme.border_dark = DISABLED_GREY;
        theme.border_light = DISABLED_GREY;
    }
}

void progress_bar_style(Theme& theme, const AppState&) {
    theme.basic_widget_height = 24;
}
