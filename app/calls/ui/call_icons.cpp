#include "calls/ui/call_icons.h"

#include "widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace doz {

void paintCallIcon(QPainter &painter, CallIcon icon, const QRectF &box, const QColor &colour)
{
    // The handset fills the lower left; the arrow sits in the upper right quarter.
    paintIcon(painter, Icon::phone,
              QRectF(box.left(), box.top() + box.height() * 0.2, box.width() * 0.8, box.height() * 0.8), colour);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double u = box.width() / 24.0;
    painter.setPen(QPen(colour, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF inner = box.topLeft() + QPointF(15 * u, 9 * u);
    const QPointF outer = box.topLeft() + QPointF(22 * u, 2 * u);
    QPainterPath arrow;
    switch (icon) {
    case CallIcon::made:
        arrow.moveTo(inner);
        arrow.lineTo(outer);
        arrow.moveTo(outer - QPointF(5 * u, 0));
        arrow.lineTo(outer);
        arrow.lineTo(outer + QPointF(0, 5 * u));
        break;
    case CallIcon::received:
        arrow.moveTo(outer);
        arrow.lineTo(inner);
        arrow.moveTo(inner + QPointF(5 * u, 0));
        arrow.lineTo(inner);
        arrow.lineTo(inner - QPointF(0, 5 * u));
        break;
    case CallIcon::missed:
        arrow.moveTo(box.topLeft() + QPointF(13 * u, 2 * u));
        arrow.lineTo(box.topLeft() + QPointF(17 * u, 7 * u));
        arrow.lineTo(box.topLeft() + QPointF(22 * u, 2 * u));
        arrow.moveTo(box.topLeft() + QPointF(13 * u, 6 * u));
        arrow.lineTo(box.topLeft() + QPointF(13 * u, 2 * u));
        arrow.lineTo(box.topLeft() + QPointF(17 * u, 2 * u));
        break;
    }
    painter.drawPath(arrow);
    painter.restore();
}

QIcon callIconOf(CallIcon icon, const QColor &colour)
{
    return drawnIcon(
        [icon, colour](QPainter &painter, const QRectF &box) { paintCallIcon(painter, icon, box, colour); });
}

} // namespace doz
