#pragma once

// The small line icons our own views draw, painted from paths on a 24-unit grid so that they stay
// sharp at any size and take any colour.
//
//   paintIcon(painter, Icon::robot, QRectF(x, y, 24, 24), colour);

#include <QColor>
#include <QRectF>

class QPainter;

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
    trash
};

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &colour);

} // namespace doz
