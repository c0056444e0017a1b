#include "avatars/ui/avatar_glyphs.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include <algorithm>

namespace doz {

namespace {

// Both glyphs are drawn on a 24-unit grid centred in the box.
void onGrid(QPainter &painter, const QRectF &box)
{
    const double side = std::min(box.width(), box.height());
    painter.translate(box.center());
    painter.scale(side / 24.0, side / 24.0);
    painter.translate(-12, -12);
}

// Head and shoulders of one person: a circle over a rounded dome.
QPainterPath person(double cx, double headY, double headR, double shoulderW, double top, double bottom)
{
    QPainterPath path;
    path.addEllipse(QPointF(cx, headY), headR, headR);
    QPainterPath body;
    const double half = shoulderW / 2;
    body.moveTo(cx - half, bottom);
    body.cubicTo(cx - half, top, cx + half, top, cx + half, bottom);
    body.quadTo(cx + half, bottom + 1.2, cx + half - 1.2, bottom + 1.2);
    body.lineTo(cx - half + 1.2, bottom + 1.2);
    body.quadTo(cx - half, bottom + 1.2, cx - half, bottom);
    body.closeSubpath();
    path.addPath(body);
    return path;
}

} // namespace

void paintGroupGlyph(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    onGrid(painter, box);
    painter.setPen(Qt::NoPen);
    // The person behind, lighter, so the two read apart where they overlap.
    QColor behind = colour;
    behind.setAlphaF(colour.alphaF() * 0.55f);
    painter.setBrush(behind);
    painter.drawPath(person(16.2, 7.6, 3.1, 9.0, 11.8, 18.4));
    painter.setBrush(colour);
    painter.drawPath(person(9.4, 8.2, 3.7, 11.6, 13.2, 19.6));
    painter.restore();
}

void paintCameraGlyph(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    onGrid(painter, box);
    QPainterPath body;
    body.addRoundedRect(QRectF(2.5, 6.5, 19, 14), 3.2, 3.2);
    QPainterPath hump;
    hump.addRoundedRect(QRectF(8, 3.5, 8, 5), 1.6, 1.6);
    body = body.united(hump);
    QPainterPath lens;
    lens.addEllipse(QPointF(12, 13.6), 4.3, 4.3);
    QPainterPath pupil;
    pupil.addEllipse(QPointF(12, 13.6), 2.5, 2.5);
    // The lens is a ring cut out of the body, so the badge's fill shows through it.
    QPainterPath shape = body.subtracted(lens).united(pupil);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(shape);
    painter.restore();
}

} // namespace doz
