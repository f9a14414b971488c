/*
 * Turns the state into a column of widgets and swaps it in when the status text changes. follow()
 * compares the new text with the one shown, has build_status_view() make a fresh column, retires
 * the old one, and announces the change to screen readers.
 */
#include "ui/window/status_view.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/app_core/app_state.h"
#include "ui/app_core/status_text.h"
#include "ui/window/accessibility.h"
#include "ui/window/support_line.h"

QWidget* build_status_view(const std::optional<std::string>& text, const AppState& state,
                           const std::function<void()>& open_support, int overflow) {
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("status_column"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!text) {
        // No text still yields a real widget, of zero height, so the view has a child to replace
        // later.
        column->setFixedHeight(0);
        return column;
    }

    auto* label = new QLabel(QString::fromStdString(*text));
    label->setObjectName(QStringLiteral("status_label"));
    // Characters such as < in a status text appear as they are instead of being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Two units free at each side: the text wraps at the offered width less 4.
    label->setContentsMargins(2, 0, 2, 0);
    auto* label_box = new QWidget;
    auto* label_layout = new QVBoxLayout(label_box);
    // Only the label gives up the overflow. In a view 420 wide with an overflow of 20, the label
    // gets 400 and its text wraps at 396, while the support line below may use all 420.
    label_layout->setContentsMargins(0, 0, overflow, 0);
    label_layout->setSpacing(0);
    label_layout->addWidget(label);
    layout->addWidget(label_box);

    if (state.status_error && state.cs_text) {
        auto* support = new SupportLine(*state.cs_text);
        support->setObjectName(QStringLiteral("support_line"));
        // The callback is captured by value because the reference parameter may be gone by the
        // time of a click. With the column as context, the connection ends when the column is
        // destroyed.
        QObject::connect(support, &SupportLine::clicked, column, [open_support] {
            if (open_support) {
                open_support();
            }
        });
        layout->addWidget(support);
    }
    return column;
}

StatusView::StatusView(std::function<void()> open_support, int overflow, QWidget* parent)
    : QWidget(parent), open_support_(std::move(open_support)), overflow_(overflow) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void StatusView::follow(const AppState& state) {
    std::optional<std::string> text = status_text(state);
    // built_ lets the first call through even when there is no text, since an absent text equals
    // the initial shown_text_.
    if (built_ && text == shown_text_) {
        return;
    }
    QWidget* replacement = build_status_view(text, state, open_support_, overflow_);
    if (child_) {
        layout_->removeWidget(child_);
        // Deletion waits for the event loop, so a rebuild started from inside the old child's own
        // click can return through it. Hiding it keeps it off the screen until then.
        child_->deleteLater();
        child_->hide();
    }
    child_ = replacement;
    layout_->addWidget(child_);
    // Compared before the move below overwrites the old text. The first build without text counts
    // as no change and is not announced.
    const bool changed = text != shown_text_;
    shown_text_ = std::move(text);
    built_ = true;
    // Screen readers read a status bar's new name out without moving the
    // user's place: this is how the outcome of an update is heard.
    if (changed) {
        announce_name_change(*this);
    }
}
