#pragma once

#include <QProgressBar>

// A flat progress gauge: cream background, blue bar and the percentage drawn over both,
// dark on the background and light on the bar, so it stays readable at any value.
class Gauge : public QProgressBar
{
    Q_OBJECT
public:
    explicit Gauge(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
