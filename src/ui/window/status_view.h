#pragma once
// The status area: the status line, and under it the support sentence while a
// status error is set. Rebuilt only when the status text changes, so whether
// the support sentence shows is decided at that moment.

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

struct AppState;
class QVBoxLayout;

// What the status area holds for a text: nothing for no text; else a column
// with the wrapped status label and, only when the state has a status error,
// the support line, whose click runs open_support. The view is `overflow`
// wider than the area the label wraps in: the support line never wraps, and
// with a wide font it runs on into that margin instead of being cut off.
QWidget* build_status_view(const std::optional<std::string>& text, const AppState& state,
                           const std::function<void()>& open_support, int overflow = 0);

class StatusView : public QWidget {
    Q_OBJECT
public:
    StatusView(std::function<void()> open_support, int overflow = 0, QWidget* parent = nullptr);

    // Rebuilds the child when status_text(state) differs from what it shows.
    void follow(const AppState& state);
    QWidget* child() const { return child_; }
    // The status line shown, empty for none: the status bar's accessible name.
    QString shown_text() const { return QString::fromStdString(shown_text_.value_or(std::string())); }

private:
    std::function<void()> open_support_;
    int overflow_;
    QVBoxLayout* layout_;
    QWidget* child_ = nullptr;
    bool built_ = false;
    std::optional<std::string> shown_text_;
};
