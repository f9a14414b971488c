#include "ui/window/progress_bar.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/window/accessibility.h"
#include "ui/window/painting.h"
#include "ui/window/qt_colour.h"

namespace {
constexpr double BORDER_WIDTH = 2.0;
}

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(theme_.basic_widget_height);
}

void ProgressBar::set_theme(const Theme& theme) {
    theme_ = theme;
    setFixedHeight(theme_.basic_widget_height);
    update();
}

void ProgressBar::set_progress(double fraction) {
    // Compare bit for bit, as the state's change test does.
    if (std::signbit(fraction) == std::signbit(progress_) && fraction == progress_) {
        return;
    }
    const int percent_before = accessible_percent(progress_);
    progress_ = fraction;
    update();
    if (accessible_percent(progress_) != percent_before) {
        announce_value_change(*this, accessible_percent(progress_));
    }
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = theme_.progress_bar_corner_radius;

    // A 2-unit border along the inside of the edge, as a filled ring (exact
    // on pixel edges), then the track over everything within the border's
    // middle line, covering its inner half.
    const QRectF outer_box(rect());
    const QRectF track_box = inside_border(outer_box, BORDER_WIDTH / 2);
    painter.fillPath(border_ring(outer_box, BORDER_WIDTH, radius), to_qcolor(theme_.border_dark));
    painter.fillPath(rounded_rect_path(track_box, radius),
                     vertical_gradient(theme_.background_light, theme_.background_dark, height()));

    const double fraction = std::clamp(std::isnan(progress_) ? 0.0 : progress_, 0.0, 1.0);
    if (fraction <= 0.0) {
        return;
    }
    QRectF filled = track_box;
    filled.setWidth(track_box.width() * fraction);
    painter.fillPath(rounded_rect_path(filled, radius),
                     vertical_gradient(theme_.primary_light, theme_.primary_dark, height()));
}
