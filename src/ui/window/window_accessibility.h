#pragma once
// How assistive technology (a screen reader, through AT-SPI on Linux and UI
// Automation on Windows) sees the window's custom-drawn widgets: a role and a
// name for each, the progress bar's value, and the status line as a status
// bar whose name is the line. These interfaces only describe: they offer no
// action and no focus, so the click rule (the left mouse button, released over
// the widget) stays the one way to act, and nothing drawn changes.

// Installs, once per process, the factory giving this window's own widget
// classes their accessible interfaces. Call before the widgets exist: Qt
// caches the interface it made first for a widget.
void install_window_accessibility();
