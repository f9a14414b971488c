#pragma once
// An image drawn from embedded SVG text, at a fixed size, keeping its aspect
// ratio. Text that cannot be parsed draws nothing.

#include <memory>
#include <string_view>

#include <QSvgRenderer>

#include "ui/window/clickable_widget.h"

// Parses SVG text once; the renderer is shared by every image that shows it.
std::shared_ptr<QSvgRenderer> parse_svg(std::string_view svg_text);

class SvgImage : public ClickableWidget {
    Q_OBJECT
public:
    SvgImage(std::shared_ptr<QSvgRenderer> renderer, QSize size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QSvgRenderer> renderer_;
};
