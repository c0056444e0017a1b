#pragma once

// The background of one piece of a message shown as several stacked bubbles: a plain rounded box,
// then its edges that meet a neighbouring piece covered, so the pieces join without a seam.

#include <QColor>
#include <QHashFunctions>
#include <QRectF>

class QPainter;
class QPainterPath;

namespace doz {

struct CornerRadii {
    qreal topLeft = 0;
    qreal topRight = 0;
    qreal bottomRight = 0;
    qreal bottomLeft = 0;
    bool operator==(const CornerRadii &) const = default;
    // A rounded rectangle with these corners (each clamped to half the shorter side).
    QPainterPath path(const QRectF &rect) const;
};

struct JoinedBubbleDecoration {
    QColor color;
    CornerRadii radii;
    bool firstPiece = false; // nothing joins above
    bool lastPiece = false;  // nothing joins below

    bool operator==(const JoinedBubbleDecoration &) const = default;

    // Paints the piece into rect. devicePixelRatio 0 reads the painter's device.
    void paint(QPainter &painter, const QRectF &rect, qreal devicePixelRatio = 0) const;
};

size_t qHash(const JoinedBubbleDecoration &decoration, size_t seed = 0) noexcept;

} // namespace doz
