#pragma once

// The rounded glyphs of the avatar views, drawn as filled paths so that they stay sharp at any size.

class QColor;
class QPainter;
class QRectF;

namespace doz {

// Two people side by side, the nearer one in front: the group tile's mark.
void paintGroupGlyph(QPainter &painter, const QRectF &box, const QColor &colour);
// A camera with a round lens: the edit badge's mark.
void paintCameraGlyph(QPainter &painter, const QRectF &box, const QColor &colour);

} // namespace doz
