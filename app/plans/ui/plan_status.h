#pragma once

// The status marks of plan items: the colour of each status, the round badge painted for rows and
// tiles, and the badge and pill as small widgets. Colours are read from the palette in force at the
// moment of painting, so the marks follow the theme.

#include "models/plan.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace doz {

// The failed flag (a doing item whose job ended badly) wins over the status.
QColor statusColor(PlanStatus status, bool failed = false);

// The round badge on a 28-unit grid scaled into box (a square): a hollow ring for pending, else a
// tinted circle with the status's mark.
void paintPlanStatusIcon(QPainter &painter, const QRectF &box, PlanStatus status, bool failed);

class PlanStatusIcon : public QWidget {
    Q_OBJECT
public:
    explicit PlanStatusIcon(PlanStatus status, bool failed, int size = 28, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PlanStatus _status;
    bool _failed;
    int _size;
};

// A fully rounded pill with the status's word in bold small type.
class PlanStatusChip : public QWidget {
    Q_OBJECT
public:
    explicit PlanStatusChip(PlanStatus status, bool failed, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PlanStatus _status;
    bool _failed;
    QString _text;
};

} // namespace doz
