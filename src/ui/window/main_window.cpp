/*
 * Builds the updater's frameless window, lays out its rows and keeps them in step with one
 * AppState. Changes go through change_state, which applies them to the stored state, calls refresh
 * when something differs and emits a signal when an update starts or ends. refresh pushes the
 * state into the widgets, and clicks come back through the lambdas connected in the constructor.
 * While an update runs, the close controls and the close event both refuse to close the window.
 * Mouse events that reach the window itself are offered to the drag helper first.
 */
#include "ui/window/main_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "build_config.h"
#include "platform/process/platform.h"
#include "platform/window/ui_font.h"
#include "standard_error.h"
#include "ui/window/window_accessibility.h"
#include "ui/window/embedded_svgs.h"
#include "ui/window/progress_bar.h"
#include "ui/window/qt_colour.h"
#include "ui/app_core/status_text.h"
#include "ui/window/status_view.h"
#include "ui/window/svg_image.h"
#include "ui/window/themed_button.h"
#include "ui/window/window_icon_controller.h"

namespace {

// Used twice: as the left margin of the status row, and handed to StatusView, whose row has no
// right margin.
constexpr int STATUS_SIDE_PADDING = 32;

QFont ui_font(const Theme& theme) {
    QFont font(QString::fromUtf8(platform::ui_font_family()));
    // A pixel size, not a point size, keeps the text in scale with the fixed layout whatever the
    // screen's DPI setting.
    font.setPixelSize(theme.font_pixel_size);
    font.setWeight(static_cast<QFont::Weight>(theme.font_weight));
    font.setItalic(false);
    return font;
}

QLabel* make_label(const QString& text) {
    auto* label = new QLabel(text);
    // Plain text stops QLabel from guessing that a string is rich text and reading markup in it.
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(2, 0, 2, 0);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// A row that pads its one child and places it as asked.
QWidget* padded(QWidget* child, QMargins padding, Qt::Alignment alignment) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
    // The layout makes box the child's parent, so box deletes it; an empty alignment lets the
    // child fill the padded area.
    layout->addWidget(child, 0, alignment);
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return box;
}

}  // namespace

std::vector<MonitorWorkArea> screen_work_areas() {
    std::vector<MonitorWorkArea> monitors;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        // Right and bottom are computed as exclusive edges, because QRect::right() is one less:
        // left 0 and width 1920 give 1920, not 1919.
        monitors.push_back({static_cast<double>(area.left()), static_cast<double>(area.top()),
                            static_cast<double>(area.left() + area.width()),
                            static_cast<double>(area.top() + area.height()), screen == primary});
    }
    return monitors;
}

// Takes the work areas as an argument, so that the position can be worked out without asking Qt
// for the screens.
MainWindowDescription build_main_window(std::span<const MonitorWorkArea> monitors) {
    MainWindowDescription description;
    description.position = initial_window_position(monitors);
    description.title = QStringLiteral("PELK USB Mic Firmware ") + QString::fromStdString(version_text(FIRMWARE_IMAGE_VERSION));
    description.logo = parse_svg(LOGO_SVG);
    description.close_icon = parse_svg(CLOSE_ICON_SVG);
    return description;
}

MainWindowDescription build_main_window() {
    const std::vector<MonitorWorkArea> monitors = screen_work_areas();
    return build_main_window(monitors);
}

void close_unless_updating(QWidget& clicked, const AppState& state) {
    if (is_updating(state)) {
        return;
    }
    // The window's close event applies the same rule to every other request.
    if (QWidget* window = clicked.window()) {
        window->close();
    }
}

void open_support_page() {
    platform::open_url(build_config::SUPPORT_PAGE_URL, [] { write_to_standard_error("Failed to open link.\n"); });
}

MainWindow::MainWindow(const MainWindowDescription& description, const Theme& theme, AppState initial_state,
                       WindowActions actions)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), state_(std::move(initial_state)), theme_(theme) {
    setWindowTitle(description.title);
    setFixedSize(description.size);
    move(description.position.x, description.position.y);
    // Font and palette are set on the window so that the child widgets inherit them.
    setFont(ui_font(theme_));
    setFocusPolicy(Qt::NoFocus);
    install_window_accessibility();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, to_qcolor(theme_.window_background));
    palette.setColor(QPalette::WindowText, to_qcolor(theme_.label_colour));
    setPalette(palette);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    close_icon_ = new SvgImage(description.close_icon, QSize(16, 16), QAccessible::Button);
    close_icon_->setObjectName(QStringLiteral("close_icon"));
    close_icon_->setAccessibleName(QStringLiteral("Close"));
    column->addWidget(padded(close_icon_, QMargins(16, 16, 16, 16), Qt::AlignRight | Qt::AlignVCenter));

    logo_ = new SvgImage(description.logo, QSize(138, 36));
    logo_->setObjectName(QStringLiteral("logo"));
    // The maker's word mark, as the window title names the maker.
    logo_->setAccessibleName(QStringLiteral("PELK"));
    column->addWidget(padded(logo_, QMargins(0, 48, 0, 0), Qt::AlignHCenter));

    title_label_ = make_label(QStringLiteral("USB Mic Firmware"));
    column->addWidget(padded(title_label_, QMargins(0, 16, 0, 0), Qt::AlignHCenter));

    version_label_ = make_label(QString());
    version_label_->setObjectName(QStringLiteral("version_label"));
    column->addWidget(padded(version_label_, QMargins(0, 0, 0, 64), Qt::AlignHCenter));

    // The status area is 396 wide from x 32; the view reaches on to the right
    // edge so that an unwrapped support line is never cut off.
    status_view_ = new StatusView(std::move(actions.open_support), STATUS_SIDE_PADDING);
    status_view_->setObjectName(QStringLiteral("status_view"));
    auto* status_row = padded(status_view_, QMargins(STATUS_SIDE_PADDING, 0, 0, 0), Qt::Alignment());
    // padded() fixes a row's height; this row has to be able to grow with its status text.
    status_row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    column->addWidget(status_row);

    progress_bar_ = new ProgressBar;
    progress_bar_->setObjectName(QStringLiteral("progress_bar"));
    progress_slot_ = padded(progress_bar_, QMargins(32, 8, 32, 8), Qt::Alignment());
    column->addWidget(progress_slot_);

    // Takes up the spare height, which keeps the button row at the bottom edge.
    column->addStretch(1);

    auto* button_row = new QWidget;
    // 36 for the buttons plus the 32 bottom margin.
    button_row->setFixedHeight(68);
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(0, 0, 32, 32);
    buttons->setSpacing(0);
    buttons->addStretch(1);
    // The Update button's place stays reserved when it is hidden, so Exit never moves.
    auto* update_slot = new QWidget;
    update_slot->setFixedSize(100, 36);
    update_button_ = new ThemedButton(QStringLiteral("Update"), update_slot);
    update_button_->setObjectName(QStringLiteral("update_button"));
    // The slot has no layout, so the button is placed by hand and fills it.
    update_button_->setGeometry(0, 0, 100, 36);
    buttons->addWidget(update_slot);
    buttons->addSpacing(8);
    exit_button_ = new ThemedButton(QStringLiteral("Exit"));
    exit_button_->setObjectName(QStringLiteral("exit_button"));
    exit_button_->setFixedSize(80, 36);
    buttons->addWidget(exit_button_);
    column->addWidget(button_row);

    connect(close_icon_, &SvgImage::clicked, this, [this] { close_unless_updating(*close_icon_, state_); });
    connect(exit_button_, &ThemedButton::clicked, this, [this] { close_unless_updating(*exit_button_, state_); });
    connect(update_button_, &ThemedButton::clicked, this, [this] {
        // Checked again at the click, so that a request is made only from a state that allows it.
        if (can_update(state_)) {
            change_state([](AppState& state) { request_update(state); });
        }
    });

    new WindowIconController(this);
    // Comes after the layout because refresh uses the widgets made above; it gives the version
    // label its first text and sets which controls are visible.
    refresh();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // A child that accepts a mouse event keeps it; what arrives here and the drag does not use
    // goes to QWidget's default handling.
    if (!drag_.press(*event)) {
        QWidget::mousePressEvent(event);
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!drag_.move(*event)) {
        QWidget::mouseMoveEvent(event);
    }
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (!drag_.release(*event)) {
        QWidget::mouseReleaseEvent(event);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (is_updating(state_)) {
        // Ignoring the event keeps the window open, so a close request from the window manager
        // does not cut the update off.
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::change_state(const std::function<void(AppState&)>& change) {
    // A full copy, since the change may touch any field and both tests below need the old values.
    const AppState before = state_;
    change(state_);
    if (!is_same_as(before, state_)) {
        refresh();
    }
    // Sent after refresh, so listeners find the widgets up to date. Only a flip counts: idle to
    // updating emits true, updating to finished emits false, and progress within an update emits
    // nothing.
    if (is_updating(before) != is_updating(state_)) {
        emit update_running_changed(is_updating(state_));
    }
}

void MainWindow::refresh() {
    version_label_->setText(QString::fromStdString(version_text(state_.firmware_updater_version)));

    // The bar and the buttons first, the status view last: a taller status
    // area laid out while the bar still shows would squeeze the other rows
    // for a frame.
    Theme bar_theme = theme_;
    // Each style function edits a fresh copy of theme_, so one control's colours do not reach
    // another or linger from an earlier state.
    progress_bar_style(bar_theme, state_);
    progress_bar_->set_theme(bar_theme);
    progress_bar_->set_progress(state_.firmware_update_progress);
    progress_bar_->setVisible(is_updating(state_));

    Theme update_theme = theme_;
    update_button_style(update_theme, state_);
    update_button_->set_theme(update_theme);
    update_button_->setVisible(can_update(state_));

    Theme exit_theme = theme_;
    exit_button_style(exit_theme, state_);
    exit_button_->set_theme(exit_theme);
    // Exit and the close icon do nothing while an update runs: greyed Exit shows it, a screen reader says it.
    exit_button_->set_unavailable_to_assistive_technology(is_updating(state_));
    close_icon_->set_unavailable_to_assistive_technology(is_updating(state_));

    status_view_->follow(state_);
}
