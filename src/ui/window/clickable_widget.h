#pragma once
// The one click rule of this window: the action runs when the left button is
// pressed over the widget and released while the pointer is still over it.
// Other buttons and the keyboard do nothing; the widget never takes focus.

#include <QWidget>

class ClickableWidget : public QWidget {
    Q_OBJECT
public:
    explicit ClickableWidget(QWidget* parent = nullptr);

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
};
