#pragma once
// Gives the window the program's icon once its platform window exists. On
// Windows the icon group "LOGO" carried in the executable is set on the HWND
// as both small and big icon when the window is shown; elsewhere the same
// pictures go through Qt just after the first frame has been painted.

#include <QObject>

class QWidget;

class WindowIconController : public QObject {
    Q_OBJECT
public:
    // Watches the window's events; owned by the window.
    explicit WindowIconController(QWidget* window);

    bool icon_set() const { return icon_set_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_icon(QWidget& window);

    bool icon_set_ = false;
};
