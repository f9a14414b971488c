#pragma once
// What the window's widgets tell assistive technology as they change: the
// status line's new name, the progress bar's new value. Knows none of the
// widgets, so each can use it (window_accessibility.h describes them).

class QWidget;

// The progress bar's accessible value: the drawn fraction in whole percent, 0 to 100.
int accessible_percent(double fraction);

// Tells assistive technology that the widget's accessible name changed; on a
// status bar, screen readers read the new name out where the user is.
void announce_name_change(QWidget& widget);
// Tells assistive technology that the progress bar's value changed.
void announce_value_change(QWidget& widget, int percent);
