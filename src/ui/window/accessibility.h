#pragma once
// How assistive technology (a screen reader, through AT-SPI on Linux and UI
// Automation on Windows) sees the window's custom-drawn widgets: a role and a
// name for each, the progress bar's value, and the status line as a status
// bar whose name is the line. These interfaces only describe: they offer no
// action and no focus, so the click rule (the left mouse button, released over
// the widget) stays the one way to act, and nothing drawn changes.

#include <QString>

class QWidget;

// Installs, once per process, the factory giving this window's own widget
// classes their accessible interfaces. Call before the widgets exist: Qt
// caches the interface it made first for a widget.
void install_window_accessibility();

// The progress bar's accessible value: the drawn fraction in whole percent, 0 to 100.
int accessible_percent(double fraction);

// Tells assistive technology that the widget's accessible name changed; on a
// status bar, screen readers read the new name out where the user is.
void announce_name_change(QWidget& widget);
// Tells assistive technology that the progress bar's value changed.
void announce_value_change(QWidget& widget, int percent);
