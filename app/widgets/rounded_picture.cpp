#include "widgets/rounded_picture.h"

#include <QBrush>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace doz {

QPainterPath roundedShape(const QRectF &box, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

void fillShapeWithImage(QPainter &painter, const QPainterPath &shape, const QImage &image, const QRectF &target,
                        const QTransform &extra)
{
    if (image.isNull() || target.isEmpty() || shape.isEmpty())
        return;
    // The brush's picture sits at the origin in its own pixels: scale it onto the target.
    QTransform place;
    place.translate(target.left(), target.top());
    place.scale(target.width() / image.width(), target.height() / image.height());
    QBrush brush(image);
    brush.setTransform(place * extra);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(shape);
    painter.restore();
}

QRectF coverTarget(const QRectF &box, const QSizeF &image)
{
    if (image.isEmpty())
        return box;
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    const QSizeF shown = image * scale;
    return {box.center() - QPointF(shown.width() / 2, shown.height() / 2), shown};
}

} // namespace doz
