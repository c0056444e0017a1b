/*
 * Paints one piece of a bubble that is split over several rows so that the pieces look like a
 * single shape. The outline is filled with smooth edges first, then the edges that meet a
 * neighbouring piece are covered with hard strips. A hash over the same appearance values lets
 * decorations serve as keys.
 */
#include "messages/ui/joined_bubble.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace doz {

QPainterPath CornerRadii::path(const QRectF &rect) const
{
    // No radius may exceed half the shorter side, or two arcs on one side would overlap: in a 40
    // by 20 rectangle a radius of 18 becomes 10. Negative radii become 0, and so does the limit
    // for a rectangle of negative size.
    const qreal limit = std::min(rect.width(), rect.height()) / 2;
    const auto r = [&](qreal v) { return std::clamp<qreal>(v, 0, std::max<qreal>(limit, 0)); };
    const qreal tl = r(topLeft), tr = r(topRight), br = r(bottomRight), bl = r(bottomLeft);
    QPainterPath path;
    path.moveTo(rect.left() + tl, rect.top());
    path.lineTo(rect.right() - tr, rect.top());
    // Qt measures arc angles counter-clockwise, so the sweep of -90 follows the clockwise outline.
    // A corner of radius 0 needs no arc, as the lines already meet there.
    if (tr > 0)
        path.arcTo(QRectF(rect.right() - 2 * tr, rect.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(rect.right(), rect.bottom() - br);
    if (br > 0)
        path.arcTo(QRectF(rect.right() - 2 * br, rect.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(rect.left() + bl, rect.bottom());
    if (bl > 0)
        path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(rect.left(), rect.top() + tl);
    if (tl > 0)
        path.arcTo(QRectF(rect.left(), rect.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

void JoinedBubbleDecoration::paint(QPainter &painter, const QRectF &rect, qreal devicePixelRatio) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(radii.path(rect), color);

    qreal ratio = devicePixelRatio;
    // A ratio of zero or less asks for the painter's own device to decide.
    if (ratio <= 0)
        ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // One physical pixel: the strips stay clear of the antialiased side edges.
    const qreal px = ratio > 0 ? 1.0 / ratio : 1.0;
    const qreal w = rect.width(), h = rect.height();
    if (w - 2 * px > 0 && h > 0) {
        const qreal s = std::min<qreal>(h, 1.0);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // Smoothing can leave a joined edge half transparent and show a seam, so it is painted
        // over unsmoothed. The outer ends of the bubble keep their smooth edge.
        if (!firstPiece)
            painter.fillRect(QRectF(rect.left() + px, rect.top(), w - 2 * px, s), color);
        if (!lastPiece)
            painter.fillRect(QRectF(rect.left() + px, rect.top() + h - s, w - 2 * px, s), color);
    }
    painter.restore();
}

size_t qHash(const JoinedBubbleDecoration &d, size_t seed) noexcept
{
    return qHashMulti(seed, d.color.rgba(), d.radii.topLeft, d.radii.topRight, d.radii.bottomRight, d.radii.bottomLeft,
                      d.firstPiece, d.lastPiece);
}

} // namespace doz
