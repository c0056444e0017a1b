/*
 * Turns a plan status and a failed flag into a colour, and that colour into either a round badge
 * or a pill with a word. Both widgets keep only the status, the flag and what follows from them (a
 * size or a text), and look the colour up again at each paint. The badge is drawn in nested
 * coordinates: the box is scaled to a 28-unit grid, and the mark inside it to a 24-unit one. The
 * failed flag is tested ahead of the status, so a failed item looks the same whatever its status.
 */
#include "plans/ui/plan_status.h"

#include "plans/plan_texts.h"
#include "widgets/colors.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace doz {

namespace {

// Units of the badge's grid, not pixels: in a 28 px box one unit is one pixel, in a 14 px box half
// of one.
constexpr double kBadgeGrid = 28;
constexpr double kBadgeRing = 22;
constexpr double kBadgeMark = 17;
constexpr double kBadgeDot = 8;

// Opacity of the disc behind the mark. The 0 for pending is not reached from paintPlanStatusIcon,
// which draws its hollow ring and returns before asking.
double badgeTint(PlanStatus status, bool failed)
{
    if (failed)
        return 0.15;
    switch (status) {
    case PlanStatus::doing:
        return 0.16;
    case PlanStatus::review:
    case PlanStatus::done:
        return 0.14;
    case PlanStatus::deployed:
        return 0.15;
    case PlanStatus::cancelled:
        return 0.3;
    case PlanStatus::pending:
        break;
    }
    return 0;
}

// Works on its own copy of the colour. The opacity replaces the colour's alpha and is not
// multiplied with it.
QColor planWithAlpha(QColor colour, double opacity)
{
    colour.setAlphaF(float(opacity));
    return colour;
}

// The marks, drawn on a 24-unit grid centred in the badge and scaled to the mark's size.
void paintBadgeMark(QPainter &p, PlanStatus status, bool failed, const QColor &colour)
{
    // Widths here are mark units: in a 28 px badge the stroke comes out at 2.2 × 17 / 24, about
    // 1.6 px.
    QPen pen(colour, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (failed) {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        // The dot is filled without a pen, as the stroke would grow its radius from 1.4 to 2.5.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 16.5), 1.4, 1.4);
        return;
    }
    switch (status) {
    case PlanStatus::review: {
        QPainterPath eye;
        // A quadratic curve reaches only halfway to its control point, so with controls at 2 and
        // 22 the lids run from 7 to 17.
        eye.moveTo(2, 12);
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        p.drawPath(eye);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
        break;
    }
    case PlanStatus::deployed: {
        QPainterPath cloud;
        cloud.moveTo(6.5, 19);
        cloud.cubicTo(3, 19, 1.5, 16.5, 1.5, 14.5);
        cloud.cubicTo(1.5, 12, 3.5, 10, 6, 10);
        cloud.cubicTo(6.8, 6.5, 9.3, 4.5, 12.5, 4.5);
        cloud.cubicTo(16.5, 4.5, 19, 7.5, 19, 10.5);
        cloud.cubicTo(21, 10.8, 22.5, 12.7, 22.5, 14.8);
        cloud.cubicTo(22.5, 17.2, 20.5, 19, 18, 19);
        cloud.closeSubpath();
        p.drawPath(cloud);
        // The painter holds a copy of the pen, so the thinner one for the tick must be set again.
        pen.setWidthF(1.9);
        p.setPen(pen);
        p.drawPolyline(QPolygonF{QPointF(8.5, 13), QPointF(11, 15.5), QPointF(15.5, 10.5)});
        break;
    }
    case PlanStatus::done:
        p.drawPolyline(QPolygonF{QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 7)});
        break;
    case PlanStatus::cancelled:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    // Nothing to draw: unless failed, both statuses are finished in paintPlanStatusIcon before it
    // comes here.
    case PlanStatus::pending:
    case PlanStatus::doing:
        break;
    }
}

} // namespace

QColor statusColor(PlanStatus status, bool failed)
{
    if (failed)
        return rose();
    switch (status) {
    case PlanStatus::pending:
        return muted();
    case PlanStatus::doing:
        return teal();
    case PlanStatus::review:
        return amber();
    case PlanStatus::deployed:
        return stDeployed();
    case PlanStatus::done:
        return stDone();
    case PlanStatus::cancelled:
        return stCancel();
    }
    return muted();
}

void paintPlanStatusIcon(QPainter &painter, const QRectF &box, PlanStatus status, bool failed)
{
    const QColor colour = statusColor(status, failed);
    // Each way out below has its own restore(); a new early return needs one too, or the caller's
    // painter stays scaled.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / kBadgeGrid, box.height() / kBadgeGrid);
    const QPointF centre(kBadgeGrid / 2, kBadgeGrid / 2);
    // A failed pending item skips the ring and gets the tinted disc with the failure mark.
    if (status == PlanStatus::pending && !failed) {
        // The 2-unit border lies inside the 22 units.
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, kBadgeRing / 2 - 1, kBadgeRing / 2 - 1);
        painter.restore();
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(planWithAlpha(colour, badgeTint(status, failed)));
    painter.drawEllipse(centre, kBadgeGrid / 2, kBadgeGrid / 2);
    if (status == PlanStatus::doing && !failed) {
        painter.setBrush(colour);
        painter.drawEllipse(centre, kBadgeDot / 2, kBadgeDot / 2);
        painter.restore();
        return;
    }
    const QColor markColour = status == PlanStatus::cancelled && !failed ? stCancelText() : colour;
    // The move of 5.5 units, (28 − 17) / 2, is in badge units and must come before the scaling;
    // after it, the mark would move by only about 3.9 and sit off centre.
    painter.translate((kBadgeGrid - kBadgeMark) / 2, (kBadgeGrid - kBadgeMark) / 2);
    painter.scale(kBadgeMark / 24, kBadgeMark / 24);
    paintBadgeMark(painter, status, failed, markColour);
    painter.restore();
}

PlanStatusIcon::PlanStatusIcon(PlanStatus status, bool failed, int size, QWidget *parent)
    : QWidget(parent), _status(status), _failed(failed), _size(size)
{
    setFixedSize(size, size);
}

void PlanStatusIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintPlanStatusIcon(painter, QRectF(rect()), _status, _failed);
}

namespace {

constexpr double kChipPadX = 8;
constexpr double kChipPadY = 3;

// Shared by sizeHint and paintEvent, so the text is painted in the font it was measured in.
QFont planChipFont(const QWidget &widget)
{
    QFont font = widget.font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

} // namespace

PlanStatusChip::PlanStatusChip(PlanStatus status, bool failed, QWidget *parent)
    : QWidget(parent), _status(status), _failed(failed), _text(statusLabel(status, failed))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PlanStatusChip::sizeHint() const
{
    const QFontMetricsF metrics(planChipFont(*this));
    // toSize() rounds to the nearest pixel and may round down; the extra pixel on the right makes
    // up for it. An advance of 40.4 gives 56.4, then 56, then 57.
    return QSizeF(metrics.horizontalAdvance(_text) + 2 * kChipPadX, metrics.height() + 2 * kChipPadY)
        .toSize()
        .grownBy({0, 0, 1, 0});
}

void PlanStatusChip::paintEvent(QPaintEvent *)
{
    const QColor colour = statusColor(_status, _failed);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(planWithAlpha(colour, 0.14));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setFont(planChipFont(*this));
    painter.setPen(_status == PlanStatus::cancelled && !_failed ? stCancelText() : colour);
    painter.drawText(box, Qt::AlignCenter, _text);
}

} // namespace doz
