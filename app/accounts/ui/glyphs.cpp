/*
 * Paints the icons as strokes and fills at run time and hands each back as a QIcon. The public
 * function prepares a transparent, density-aware pixmap and scales the painter, so the drawing
 * helper can use one fixed grid for every size.
 */
#include "accounts/ui/glyphs.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace doz {

namespace {

void draw(QPainter &p, Glyph glyph, const QColor &colour)
{
    // Drawn on a 24 × 24 grid.
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::arrowBack:
        p.drawLine(QPointF(19, 12), QPointF(5, 12));
        p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        break;
    case Glyph::moreDots:
        // Without a pen the radius stays 2; the 2-wide outline would add 1 all round.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        for (double x : {5.0, 12.0, 19.0})
            p.drawEllipse(QPointF(x, 12), 2.0, 2.0);
        break;
    case Glyph::mail:
        p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2.5, 2.5);
        p.drawPolyline(QPolygonF({QPointF(4, 7), QPointF(12, 13), QPointF(20, 7)}));
        break;
    case Glyph::lock:
        p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2.5, 2.5);
        // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the
        // ellipse, ending at y = 10; the two short lines carry it down to the body at 10.5.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 10.5));
        p.drawLine(QPointF(16, 10), QPointF(16, 10.5));
        break;
    case Glyph::eye:
    case Glyph::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2.5, 12);
        // A quadratic curve reaches only halfway to its control point: 12 towards 2 peaks at y =
        // 7.
        eye.quadTo(12, 2, 21.5, 12);
        eye.quadTo(12, 22, 2.5, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        if (glyph == Glyph::eyeOff)
            p.drawLine(QPointF(4, 20), QPointF(20, 4));
        break;
    }
    case Glyph::warning: {
        QPainterPath tri;
        tri.moveTo(12, 3.5);
        tri.lineTo(21.5, 20);
        tri.lineTo(2.5, 20);
        tri.closeSubpath();
        p.drawPath(tri);
        p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
        break;
    }
    }
}

} // namespace

QIcon glyphIcon(Glyph glyph, const QColor &colour, int edge)
{
    // Falls back to 1 when no application object exists.
    const qreal ratio = std::max<qreal>(1.0, qApp ? qApp->devicePixelRatio() : 1.0);
    // Edge 20 at ratio 1.5 gives 30 × 30 device pixels.
    QPixmap pixmap(QSize(edge, edge) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are uninitialised, so it must be cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: at edge 20, a width of 2 becomes about 1.67.
    p.scale(edge / 24.0, edge / 24.0);
    draw(p, glyph, colour);
    p.end();
    return QIcon(pixmap);
}

} // namespace doz
