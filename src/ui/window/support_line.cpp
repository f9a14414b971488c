/*
 * Shows a styled sentence as one clickable line that never wraps. The runs become HTML for a
 * rich-text label, which lets mouse events pass through to the line around it.
 */
#include "ui/window/support_line.h"

#include <QHBoxLayout>
#include <QLabel>

// A blue, underlined run gets the style "color:#0000ff;text-decoration:underline;", and a run with
// neither is added as bare escaped text. The colour's alpha is dropped.
QString styled_text_html(const StyledText& text) {
    QString html;
    for (const TextRun& run : text.runs) {
        QString style;
        if (run.colour) {
            style += QStringLiteral("color:%1;").arg(
                QColor(run.colour->red, run.colour->green, run.colour->blue).name(QColor::HexRgb));
        }
        if (run.underline) {
            style += QStringLiteral("text-decoration:underline;");
        }
        // Escaped before it is placed in the markup, so a < or & in the text cannot be taken for a
        // tag or entity.
        const QString escaped = QString::fromStdString(run.text).toHtmlEscaped();
        html += style.isEmpty() ? escaped : QStringLiteral("<span style=\"%1\">%2</span>").arg(style, escaped);
    }
    // HTML would otherwise collapse repeated spaces, including those where two runs meet.
    return QStringLiteral("<span style=\"white-space:pre\">%1</span>").arg(html);
}

SupportLine::SupportLine(const StyledText& text, QWidget* parent)
    : ClickableWidget(parent), text_(QString::fromStdString(text.plain_text())) {
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::RichText);
    label_->setText(styled_text_html(text));
    label_->setWordWrap(false);
    label_->setContentsMargins(2, 0, 2, 0);
    label_->setFocusPolicy(Qt::NoFocus);
    // The whole line takes the click, not only the underlined words.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    // Wider than the window on a wide font: clipped rather than widening the window.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label_->setMinimumWidth(0);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label_);
    // The line itself also ignores its width hint; otherwise the sentence's length could still
    // influence the layout of the column holding it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}
