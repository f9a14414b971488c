#pragma once
// The update's progress bar: a 2-unit border in the dark border colour, a
// track filled up to the border's middle line, and from the left a filled
// part as wide as the track times the progress (clamped to 0..1).

#include <QWidget>

#include "ui/window/theme.h"

class ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);

    void set_theme(const Theme& theme);
    void set_progress(double fraction);
    double progress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme theme_;
    double progress_ = 0.0;
};
