#pragma once
// An image drawn from embedded SVG text, at a fixed size, keeping its aspect
// ratio. Text that cannot be parsed draws nothing.

#include <memory>
#include <string_view>

#include <QAccessible>
#include <QSvgRenderer>

#include "ui/window/clickable_widget.h"

// Parses SVG text once; the renderer is shared by every image that shows it.
std::shared_ptr<QSvgRenderer> parse_svg(std::string_view svg_text);

class SvgImage : public ClickableWidget {
    Q_OBJECT
public:
    // `role` is what assistive technology is told the image is: a picture, or
    // a button when it has a click action.
    SvgImage(std::shared_ptr<QSvgRenderer> renderer, QSize size, QAccessible::Role role = QAccessible::Graphic,
             QWidget* parent = nullptr);
    QAccessible::Role accessible_role() const { return role_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QSvgRenderer> renderer_;
    QAccessible::Role role_;
};
