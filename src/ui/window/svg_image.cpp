/*
 * Loads SVG text into a renderer that several widgets can share, and scales the drawing to each
 * widget's own rectangle when it paints.
 */
#include "ui/window/svg_image.h"

#include <QByteArray>
#include <QPainter>

std::shared_ptr<QSvgRenderer> parse_svg(std::string_view svg_text) {
    auto renderer = std::make_shared<QSvgRenderer>();
    // A failed load still returns a non-null renderer, so paintEvent checks isValid() as well as
    // the pointer.
    renderer->load(QByteArray(svg_text.data(), static_cast<qsizetype>(svg_text.size())));
    renderer->setAspectRatioMode(Qt::KeepAspectRatio);
    return renderer;
}

SvgImage::SvgImage(std::shared_ptr<QSvgRenderer> renderer, QSize size, QAccessible::Role role, QWidget* parent)
    : ClickableWidget(parent), renderer_(std::move(renderer)), role_(role) {
    setFixedSize(size);
}

void SvgImage::paintEvent(QPaintEvent*) {
    if (!renderer_ || !renderer_->isValid()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer_->render(&painter, QRectF(rect()));
}
