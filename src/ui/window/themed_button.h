#pragma once
// A push button drawn from the theme values in force for it: a square-cornered
// box with a vertical gradient (ends swapped while pressed), a border in the
// light border colour under the pointer and the dark one otherwise, and the
// text centred in the label colour.

#include <QString>

#include "ui/window/clickable_widget.h"
#include "ui/window/theme.h"

class ThemedButton : public ClickableWidget {
    Q_OBJECT
public:
    ThemedButton(const QString& text, QWidget* parent = nullptr);

    void set_theme(const Theme& theme);
    const Theme& theme() const { return theme_; }
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Theme theme_;
};
