#include "ui/window/window_accessibility.h"

#include <functional>
#include <mutex>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>

#include "ui/window/accessibility.h"
#include "ui/window/clickable_widget.h"
#include "ui/window/progress_bar.h"
#include "ui/window/status_view.h"
#include "ui/window/support_line.h"
#include "ui/window/svg_image.h"
#include "ui/window/themed_button.h"

namespace {

// A custom-drawn widget as assistive technology sees it: a role, a name read
// from the widget each time it is asked, no actions. A leaf hides its inner
// widgets, so a link is read once rather than again through its label.
class DrawnWidgetAccessible : public QAccessibleWidget {
public:
    DrawnWidgetAccessible(QWidget* widget, QAccessible::Role role, std::function<QString()> name, bool leaf = false)
        : QAccessibleWidget(widget, role), name_(std::move(name)), leaf_(leaf) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty() && name_) {
            return name_();
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (auto* clickable = qobject_cast<ClickableWidget*>(widget())) {
            state.disabled = state.disabled || clickable->unavailable_to_assistive_technology();
        }
        return state;
    }
    // Activation stays with the pointer: no press or focus action to invoke.
    QStringList actionNames() const override { return {}; }
    int childCount() const override { return leaf_ ? 0 : QAccessibleWidget::childCount(); }
    QAccessibleInterface* child(int index) const override {
        return leaf_ ? nullptr : QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return leaf_ ? -1 : QAccessibleWidget::indexOfChild(child);
    }

private:
    std::function<QString()> name_;
    bool leaf_;
};

// The progress bar: its value is the drawn fraction in whole percent, read-only.
class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressBarAccessible(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar), bar_(bar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return QStringLiteral("%1%").arg(percent());
        }
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override { return {}; }

    QVariant currentValue() const override { return percent(); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    int percent() const { return accessible_percent(bar_->progress()); }
    ProgressBar* bar_;
};

QAccessibleInterface* window_widget_accessible(const QString&, QObject* object) {
    // A plain top-level widget is a "client" area to Qt; screen readers look
    // for a window. Asked by class name: the window includes this file.
    if (object->inherits("MainWindow")) {
        return new DrawnWidgetAccessible(static_cast<QWidget*>(object), QAccessible::Window, {});
    }
    if (auto* button = qobject_cast<ThemedButton*>(object)) {
        return new DrawnWidgetAccessible(button, QAccessible::Button, [button] { return button->text(); });
    }
    if (auto* image = qobject_cast<SvgImage*>(object)) {
        return new DrawnWidgetAccessible(image, image->accessible_role(), {});
    }
    if (auto* link = qobject_cast<SupportLine*>(object)) {
        return new DrawnWidgetAccessible(link, QAccessible::Link, [link] { return link->text(); }, true);
    }
    if (auto* status = qobject_cast<StatusView*>(object)) {
        return new DrawnWidgetAccessible(status, QAccessible::StatusBar, [status] { return status->shown_text(); });
    }
    if (auto* bar = qobject_cast<ProgressBar*>(object)) {
        return new ProgressBarAccessible(bar);
    }
    return nullptr;
}

}  // namespace

void install_window_accessibility() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(window_widget_accessible); });
}
