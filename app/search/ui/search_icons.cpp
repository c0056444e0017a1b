/*
 * Draws the search icons as lines and simple shapes on a 24 by 24 grid, in whatever box and colour
 * the caller gives. paintSearchIcon() holds the shapes and leaves the painter's state as it found
 * it, so rows can call it in the middle of their own painting. searchIcon() runs the same drawing
 * into a pixmap for places that need a QIcon.
 */
#include "search/ui/search_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

namespace doz {

void paintSearchIcon(QPainter &painter, SearchIcon icon, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // From here on coordinates are grid units, and the pen scales too: in a box of 18 the factor
    // is 0.75 and the 2 wide line becomes 1.5.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case SearchIcon::search:
        painter.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        painter.drawLine(QPointF(15.5, 15.5), QPointF(20.5, 20.5));
        break;
    case SearchIcon::info:
    case SearchIcon::error: {
        painter.drawEllipse(QPointF(12, 12), 9, 9);
        // The two share a circle and differ in the mark: info has its dot above the stroke, error
        // below it.
        const bool info = icon == SearchIcon::info;
        painter.drawLine(QPointF(12, info ? 11 : 7), QPointF(12, info ? 16.5 : 13));
        // The dot is filled without an outline, as the 2 wide pen would make it much bigger.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(12, info ? 7.5 : 16.5), 1.2, 1.2);
        break;
    }
    case SearchIcon::cloudOff: {
        QPainterPath cloud;
        cloud.moveTo(7, 18);
        // A negative sweep runs clockwise: from the bottom at (6, 18) round the left side to the
        // top. The next two arcs add the crown and the right side, and closing the path draws the
        // flat base.
        cloud.arcTo(QRectF(2, 10, 8, 8), 270, -180);
        cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
        cloud.arcTo(QRectF(15, 10, 8, 8), 90, -180);
        cloud.closeSubpath();
        painter.drawPath(cloud);
        painter.drawLine(QPointF(3, 3), QPointF(21, 21));
        break;
    }
    case SearchIcon::mic:
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        // Angles are in sixteenths of a degree. The arc runs from the left through the bottom to
        // the right, and the stem starts at its lowest point, y 17.5.
        painter.drawArc(QRectF(5.5, 6.5, 13, 11), 180 * 16, 180 * 16);
        painter.drawLine(QPointF(12, 17.5), QPointF(12, 21));
        break;
    case SearchIcon::document: {
        QPainterPath page;
        page.moveTo(14, 3);
        page.lineTo(6, 3);
        page.lineTo(6, 21);
        page.lineTo(18, 21);
        page.lineTo(18, 7);
        // Closing draws the slanted corner from (18, 7) to (14, 3); the polyline after it adds the
        // fold.
        page.closeSubpath();
        painter.drawPath(page);
        painter.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 7), QPointF(18, 7)}));
        break;
    }
    case SearchIcon::arrowUp:
        painter.drawPolyline(QPolygonF({QPointF(6, 15), QPointF(12, 9), QPointF(18, 15)}));
        break;
    case SearchIcon::arrowDown:
        painter.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
        break;
    case SearchIcon::back:
        painter.drawLine(QPointF(5, 12), QPointF(19, 12));
        painter.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        break;
    case SearchIcon::close:
        painter.drawLine(QPointF(7, 7), QPointF(17, 17));
        painter.drawLine(QPointF(17, 7), QPointF(7, 17));
        break;
    }
    painter.restore();
}

QIcon searchIcon(SearchIcon icon, const QColor &colour, int size)
{
    // Twice the pixels at ratio 2, so a size of 24 gives 48 by 48 pixels but is still drawn in a
    // box of 24.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSearchIcon(painter, icon, QRectF(0, 0, size, size), colour);
    // The painter has to let go of the pixmap before the icon takes it.
    painter.end();
    return QIcon(pixmap);
}

} // namespace doz
