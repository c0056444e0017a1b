/*
 * Draws each share icon as strokes directly on the caller's painter. The box is mapped onto a 24
 * by 24 grid first, so the shapes are written in grid units and the pen width grows and shrinks
 * with them. One switch picks the strokes, and the painter goes back to the caller in the state it
 * arrived in.
 */
#include "share/ui/share_glyphs.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>

namespace doz {

void paintShareGlyph(QPainter &p, ShareGlyph glyph, const QRectF &box, const QColor &ink)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Translate comes before scale, otherwise the box offset would be scaled too. An 18-pixel box
    // gives a factor of 0.75, so the 1.8 pen is drawn 1.35 pixels wide.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A brush left set by the caller would fill the ellipses, rectangles and paths.
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case ShareGlyph::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case ShareGlyph::lock:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // Arc angles are in sixteenths of a degree. This is the upper half of the ellipse, from y
        // 4 down to y 10, just above the body at y 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        break;
    case ShareGlyph::key:
        p.drawEllipse(QPointF(8, 12), 4, 4);
        p.drawLine(QPointF(12, 12), QPointF(21, 12));
        p.drawLine(QPointF(18, 12), QPointF(18, 16));
        p.drawLine(QPointF(21, 12), QPointF(21, 15));
        break;
    case ShareGlyph::warning: {
        QPainterPath tri;
        tri.moveTo(12, 3);
        tri.lineTo(22, 20);
        tri.lineTo(2, 20);
        tri.closeSubpath();
        p.drawPath(tri);
        p.drawLine(QPointF(12, 9), QPointF(12, 14));
        p.drawPoint(QPointF(12, 17));
        break;
    }
    case ShareGlyph::video:
        p.drawRoundedRect(QRectF(3, 6, 13, 12), 2, 2);
        p.drawLine(QPointF(16, 10), QPointF(21, 7));
        p.drawLine(QPointF(21, 7), QPointF(21, 17));
        p.drawLine(QPointF(21, 17), QPointF(16, 14));
        break;
    case ShareGlyph::picture:
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawEllipse(QPointF(9, 9), 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(3, 17), QPointF(9, 12), QPointF(14, 16), QPointF(17, 13), QPointF(21, 16)}));
        break;
    case ShareGlyph::document:
        p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
        p.drawLine(QPointF(14, 3), QPointF(14, 8));
        p.drawLine(QPointF(14, 8), QPointF(19, 8));
        break;
    case ShareGlyph::block:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        // The ends lie on the ring: 12 minus 9 times cos 45° is about 5.6.
        p.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
        break;
    case ShareGlyph::eye:
    case ShareGlyph::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2, 12);
        // The control point is at y 2, but a quadratic curve reaches only halfway there, so the
        // lid peaks at y 7.
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        if (glyph == ShareGlyph::eyeOff)
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    }
    case ShareGlyph::album:
        p.drawRoundedRect(QRectF(7, 3, 14, 14), 2, 2);
        p.drawRoundedRect(QRectF(3, 7, 14, 14), 2, 2);
        break;
    case ShareGlyph::download:
        p.drawLine(QPointF(12, 3), QPointF(12, 15));
        p.drawLine(QPointF(7, 10), QPointF(12, 15));
        p.drawLine(QPointF(17, 10), QPointF(12, 15));
        p.drawLine(QPointF(4, 20), QPointF(20, 20));
        break;
    case ShareGlyph::close:
        p.drawLine(QPointF(7, 7), QPointF(17, 17));
        p.drawLine(QPointF(17, 7), QPointF(7, 17));
        break;
    }
    p.restore();
}

} // namespace doz
