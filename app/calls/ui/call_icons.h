#pragma once

// The marks of call records: a handset with an arrow out (made), in (received) or a bent arrow in
// (missed), on the 24-unit grid of the other line icons; and the call screen's own glyphs.

#include "calls/call_line.h"

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace doz {

void paintCallIcon(QPainter &painter, CallIcon icon, const QRectF &box, const QColor &colour);
QIcon callIconOf(CallIcon icon, const QColor &colour);

// The call screen's glyphs beyond the shared icons.
enum class CallGlyph { lock, star, close, minimize, speakerLoud, speakerSoft, video };

void paintCallGlyph(QPainter &painter, CallGlyph glyph, const QRectF &box, const QColor &colour);

} // namespace doz
