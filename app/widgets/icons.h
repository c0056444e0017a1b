#pragma once

// The small line icons our own views draw, painted from paths on a 24-unit grid so that they stay
// sharp at any size and take any colour.
//
//   paintIcon(painter, Icon::robot, QRectF(x, y, 24, 24), colour);

#include <QColor>
#include <QIcon>
#include <QRectF>

#include <functional>

class QLineEdit;
class QPainter;
class QPainterPath;

namespace doz {

enum class Icon {
    robot,
    chatBubble,
    phone,
    personAdd,
    block,
    flag,
    arrowUp,
    link,
    openInNew,
    send,
    copy,
    check,
    trash,
    search,
    mic,
    micOff,
    callEnd
};

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &colour);
// An outline on the same 24-unit grid, stroked as the icons are (a feature's own glyphs).
void paintIconPath(QPainter &painter, const QPainterPath &path, const QRectF &box, const QColor &colour);
// A 24 px icon painted into a 24 × 24 box, sharp on screens of up to twice the density.
QIcon drawnIcon(const std::function<void(QPainter &, const QRectF &box)> &paint);
// The icon as a 24 px icon.
QIcon iconOf(Icon icon, const QColor &colour);
// The magnifier at the start of a search field, in the palette's muted colour.
void addSearchIcon(QLineEdit &field);

} // namespace doz
