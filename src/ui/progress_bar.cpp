/*
 * Paints a rounded bar in three layers: a border ring, a track gradient and, above zero progress,
 * a fill gradient as wide as the reached fraction. The setters only store their values and ask for
 * a repaint; paintEvent then works everything out from the stored theme and fraction. The theme
 * also decides the widget's fixed height, so the height is set again with each new theme.
 */
#include "ui/progress_bar.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/qt_colour.h"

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
    progress_ = fraction;
    update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = theme_.progress_bar_corner_radius;

    // A 2-unit border along the inside of the edge, as a filled ring (exact
    // on pixel edges), then the track over everything within the border's
    // middle line, covering its inner half.
    const QRectF outer_box(rect());
    const QRectF inner_box = outer_box.adjusted(BORDER_WIDTH, BORDER_WIDTH, -BORDER_WIDTH, -BORDER_WIDTH);
    const QRectF track_box = outer_box.adjusted(BORDER_WIDTH / 2, BORDER_WIDTH / 2, -BORDER_WIDTH / 2,
                                                -BORDER_WIDTH / 2);
    QPainterPath outer;
    outer.addRoundedRect(outer_box, radius, radius);
    QPainterPath inner;
    // The inner corners shrink by the border width so that the ring keeps an even thickness; a
    // radius below 2 gives square inner corners, not a negative radius.
    inner.addRoundedRect(inner_box, std::max(radius - BORDER_WIDTH, 0.0), std::max(radius - BORDER_WIDTH, 0.0));
    painter.fillPath(outer.subtracted(inner), to_qcolor(theme_.border_dark));

    QPainterPath track_path;
    track_path.addRoundedRect(track_box, radius, radius);
    QLinearGradient track(0, 0, 0, height());
    track.setColorAt(0, to_qcolor(theme_.background_light));
    track.setColorAt(1, to_qcolor(theme_.background_dark));
    painter.fillPath(track_path, track);

    // NaN is turned into 0 first, since std::clamp would pass it through; 1.3 draws as a full bar.
    const double fraction = std::clamp(std::isnan(progress_) ? 0.0 : progress_, 0.0, 1.0);
    if (fraction <= 0.0) {
        return;
    }
    QRectF filled = track_box;
    // On a bar 100 wide the track is 98, so 0.5 fills 49 from the left.
    filled.setWidth(track_box.width() * fraction);
    QPainterPath fill_path;
    fill_path.addRoundedRect(filled, radius, radius);
    QLinearGradient fill(0, 0, 0, height());
    fill.setColorAt(0, to_qcolor(theme_.primary_light));
    fill.setColorAt(1, to_qcolor(theme_.primary_dark));
    painter.fillPath(fill_path, fill);
}
