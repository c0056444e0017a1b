/*
 * Draws the call marks and glyphs as line art laid out on a 24-unit grid and scaled into the
 * caller's box. The record marks reuse the shared phone icon and stroke an arrow over its free
 * corner, doing their own scaling. The glyphs are built as bare paths in grid units and handed to
 * the shared path painter. The icon function wraps the same record painting for places that need a
 * QIcon.
 */
#include "calls/ui/call_icons.h"

#include "widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>

namespace doz {

void paintCallIcon(QPainter &painter, CallIcon icon, const QRectF &box, const QColor &colour)
{
    // The handset fills the lower left; the arrow sits in the upper right quarter.
    paintIcon(painter, Icon::phone,
              QRectF(box.left(), box.top() + box.height() * 0.2, box.width() * 0.8, box.height() * 0.8), colour);
    // Saved only after the handset is drawn, so the pen, brush and hint set for the arrow don't
    // leak into the caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // One grid unit in pixels, taken from the width alone, so the box should be square: a taller
    // one would stretch the handset but not the arrow. An 18-pixel box gives 0.75, and so a
    // 1.5-pixel pen.
    const double u = box.width() / 24.0;
    painter.setPen(QPen(colour, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // drawPath also fills with the current brush, which would turn the open arrow into a solid
    // shape.
    painter.setBrush(Qt::NoBrush);
    const QPointF inner = box.topLeft() + QPointF(15 * u, 9 * u);
    const QPointF outer = box.topLeft() + QPointF(22 * u, 2 * u);
    QPainterPath arrow;
    switch (icon) {
    case CallIcon::made:
        // The shaft runs from (15, 9) to (22, 2), then the head goes from (17, 2) through the tip
        // to (22, 7).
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
        // The shaft dips from (13, 2) to (17, 7) and rises to (22, 2); the second stroke puts the
        // arrow's corner on its left end.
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

namespace {

QPainterPath glyphPath(CallGlyph glyph)
{
    QPainterPath path;
    switch (glyph) {
    case CallGlyph::lock:
        path.addRoundedRect(QRectF(5, 10.5, 14, 10.5), 2, 2);
        path.moveTo(8, 10.5);
        path.lineTo(8, 7.5);
        // The curve stays below its control points: at its middle y is (7.5 + 3 × 2.5 + 3 × 2.5 +
        // 7.5) / 8 = 3.75.
        path.cubicTo(8, 2.5, 16, 2.5, 16, 7.5);
        path.lineTo(16, 10.5);
        path.moveTo(12, 14.5);
        path.lineTo(12, 17);
        break;
    case CallGlyph::star: {
        // Five points on a circle of 9.5 units, the inner corners on one of 4.
        const QPointF centre(12, 12.8);
        // Each step turns 36 degrees, starting straight up because y grows downwards. Corner 0
        // lies at (12, 3.3) on the outer circle, corner 1 at about (14.35, 9.56) on the inner one.
        for (int i = 0; i < 10; ++i) {
            const double radius = i % 2 ? 4.0 : 9.5;
            const double angle = M_PI * (-0.5 + i / 5.0);
            const QPointF point = centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        path.closeSubpath();
        break;
    }
    case CallGlyph::close:
        path.moveTo(6, 6);
        path.lineTo(18, 18);
        path.moveTo(18, 6);
        path.lineTo(6, 18);
        break;
    case CallGlyph::minimize:
        path.moveTo(5.5, 9);
        path.lineTo(12, 15.5);
        path.lineTo(18.5, 9);
        break;
    case CallGlyph::speakerLoud:
    case CallGlyph::speakerSoft:
        path.moveTo(3.5, 9);
        path.lineTo(7.5, 9);
        path.lineTo(12.5, 4.5);
        path.lineTo(12.5, 19.5);
        path.lineTo(7.5, 15);
        path.lineTo(3.5, 15);
        path.closeSubpath();
        path.moveTo(15.5, 9);
        path.quadTo(17.5, 12, 15.5, 15);
        // Both speakers share the cone and the near wave; the loud one adds a wider wave that
        // bulges to x = 20.5.
        if (glyph == CallGlyph::speakerLoud) {
            path.moveTo(18.5, 6);
            path.quadTo(22.5, 12, 18.5, 18);
        }
        break;
    case CallGlyph::video:
        path.addRoundedRect(QRectF(2.5, 6.5, 13, 11), 2, 2);
        path.moveTo(15.5, 10.5);
        path.lineTo(21.5, 7);
        path.lineTo(21.5, 17);
        path.lineTo(15.5, 13.5);
        break;
    }
    return path;
}

} // namespace

void paintCallGlyph(QPainter &painter, CallGlyph glyph, const QRectF &box, const QColor &colour)
{
    paintIconPath(painter, glyphPath(glyph), box, colour);
}

QIcon callIconOf(CallIcon icon, const QColor &colour)
{
    // Captured by value, so the closure doesn't depend on this call's arguments. The colour is
    // fixed here; a new one needs a new icon.
    return drawnIcon(
        [icon, colour](QPainter &painter, const QRectF &box) { paintCallIcon(painter, icon, box, colour); });
}

} // namespace doz
