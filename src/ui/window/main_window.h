#pragma once
// The program's one window: frameless, 460 x 400, white, showing AppState,
// moved by dragging its empty background.
// After a worker message (through the session) or an action changes the
// state, the widgets refresh only when the change test says it looks different.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <QSize>
#include <QString>
#include <QWidget>

#include "firmware_updater/event_sink.h"
#include "ui/app_core/app_state.h"
#include "ui/window/background_drag.h"
#include "ui/window/theme.h"
#include "ui/window/window_geometry.h"

class QLabel;
class QSvgRenderer;
class ProgressBar;
class StatusView;
class SvgImage;
class ThemedButton;

// What the window is made from, computed once before it exists.
struct MainWindowDescription {
    QString title;
    QSize size{WINDOW_WIDTH, WINDOW_HEIGHT};
    WindowPosition position;
    std::shared_ptr<QSvgRenderer> logo;
    std::shared_ptr<QSvgRenderer> close_icon;
};

// The screens' work areas and primary flags, as Qt reports them.
std::vector<MonitorWorkArea> screen_work_areas();
// Title, size, position on these monitors, and the two parsed SVG images.
MainWindowDescription build_main_window(std::span<const MonitorWorkArea> monitors);
// The same on the screens Qt reports.
MainWindowDescription build_main_window();

// Closes the window holding the clicked widget, unless an update runs.
void close_unless_updating(QWidget& clicked, const AppState& state);
// Opens the support page in the browser; a refusal is only written to stderr.
void open_support_page();

// Actions the window cannot take itself; tests replace them.
struct WindowActions {
    std::function<void()> open_support = open_support_page;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(const MainWindowDescription& description, const Theme& theme, AppState initial_state,
               WindowActions actions = {});

    // Changes the live state (the program's session applies the worker's
    // messages through it) and refreshes the window when it would look different.
    void change_state(const std::function<void(AppState&)>& change);
    const AppState& state() const { return state_; }

    // The widgets, for tests.
    SvgImage* close_icon() const { return close_icon_; }
    SvgImage* logo() const { return logo_; }
    QLabel* title_label() const { return title_label_; }
    QLabel* version_label() const { return version_label_; }
    StatusView* status_view() const { return status_view_; }
    ProgressBar* progress_bar() const { return progress_bar_; }
    ThemedButton* update_button() const { return update_button_; }
    ThemedButton* exit_button() const { return exit_button_; }

signals:
    // An update began, or ended with its outcome in the state.
    void update_running_changed(bool running);

protected:
    // Every request to close the window, whoever makes it (the close icon,
    // Exit, the window manager, Alt+F4, WM_CLOSE, the application quitting),
    // is refused while an update runs: closing would end the program with the
    // microphone half-written.
    void closeEvent(QCloseEvent* event) override;
    // Presses no control took reach the window: they drag it.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();

    AppState state_;
    Theme theme_;
    SvgImage* close_icon_ = nullptr;
    SvgImage* logo_ = nullptr;
    QLabel* title_label_ = nullptr;
    QLabel* version_label_ = nullptr;
    StatusView* status_view_ = nullptr;
    QWidget* progress_slot_ = nullptr;
    ProgressBar* progress_bar_ = nullptr;
    ThemedButton* update_button_ = nullptr;
    ThemedButton* exit_button_ = nullptr;
    BackgroundDrag drag_{*this};
};
