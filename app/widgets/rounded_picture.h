#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QTransform>

class QImage;
class QPainter;

namespace doz {

// A rounded rectangle's outline.
QPainterPath roundedShape(const QRectF &box, qreal radius);

// Paints image laid over target (then moved by extra, a zoom or pan) inside shape, with smooth
// edges. A clip path or a region mask cuts hard, pixel by pixel, on the raster engine; filling the
// shape with the picture as its brush is antialiased like any other filled shape.
void fillShapeWithImage(QPainter &painter, const QPainterPath &shape, const QImage &image, const QRectF &target,
                        const QTransform &extra = {});

// The target that makes image cover box: scaled to fill it, centred, its overflow cut off.
QRectF coverTarget(const QRectF &box, const QSizeF &image);

} // namespace doz
