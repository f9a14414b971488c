#pragma once
// Gives the window the program's icon once its platform window exists. Where
// the executable carries it (Windows: the icon group "LOGO"), the system's
// window gets it as both small and big icon when the window is shown;
// elsewhere the same pictures go through Qt just after the first frame has
// been painted.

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
    static void set_icon_from_pictures(QWidget& window);

    bool icon_set_ = false;
};
