#pragma once
// The support sentence under an error status: styled runs shown on one line,
// never wrapped; a click anywhere on it (plain words too) is one click.

#include <QString>

#include "ui/window/clickable_widget.h"
#include "ui/app_core/styled_text.h"

class QLabel;

// Rich text for a label: runs without a colour of their own take the label's.
QString styled_text_html(const StyledText& text);

class SupportLine : public ClickableWidget {
    Q_OBJECT
public:
    explicit SupportLine(const StyledText& text, QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    // The sentence without its styles: its accessible name.
    QString text() const { return text_; }

private:
    QLabel* label_;
    QString text_;
};
