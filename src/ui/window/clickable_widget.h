#pragma once
// The one click rule of this window: the action runs when the left button is
// pressed over the widget and released while the pointer is still over it.
// Other buttons and the keyboard do nothing; the widget never takes focus.

#include <QWidget>

class ClickableWidget : public QWidget {
    Q_OBJECT
public:
    explicit ClickableWidget(QWidget* parent = nullptr);

    // What assistive technology is told: whether a click does anything now.
    // The look says so already (a greyed Exit); the click rule is unchanged.
    void set_unavailable_to_assistive_technology(bool unavailable);
    bool unavailable_to_assistive_technology() const { return unavailable_; }

signals:
    void clicked();

protected:
    // For drawing: the left button went down here and has not been released.
    bool is_pressed() const { return pressed_; }
    bool is_hovered() const { return hovered_; }

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool pressed_ = false;
    bool hovered_ = false;
    bool unavailable_ = false;
};
