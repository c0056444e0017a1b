#pragma once

// The line icons of the share views (the sheet and the shared-links screen), drawn on a 24-unit
// grid so they stay sharp at any size.

class QColor;
class QPainter;
class QRectF;

namespace doz {

enum class ShareGlyph {
    globe,
    lock,
    key,
    warning,
    video,
    picture,
    document,
    block,
    eye,
    eyeOff,
    close,
    album,
    download
};

void paintShareGlyph(QPainter &p, ShareGlyph glyph, const QRectF &box, const QColor &ink);

} // namespace doz
