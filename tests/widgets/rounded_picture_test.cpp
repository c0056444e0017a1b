// Pictures cut to rounded shapes: the corners come out smooth (partly covered pixels blend), the
// picture lands on its target, and a zoom moves it.
#include "widgets/rounded_picture.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace rounded_picture_test {

using namespace doz;

QImage solid(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// 100 × 100 white, with a red picture filling a rounded square of radius 20 over (10, 10, 80, 80).
QImage paintedCorner(const QTransform &extra = {})
{
    QImage canvas = solid({100, 100}, Qt::white);
    QPainter painter(&canvas);
    const QRectF box(10, 10, 80, 80);
    fillShapeWithImage(painter, roundedShape(box, 20), solid({8, 8}, Qt::red), box, extra);
    painter.end();
    return canvas;
}

TEST(RoundedPicture, CornersAreSmoothAndThePictureFillsItsShape)
{
    const QImage canvas = paintedCorner();
    EXPECT_EQ(canvas.pixelColor(50, 50), QColor(Qt::red));
    EXPECT_EQ(canvas.pixelColor(11, 11), QColor(Qt::white)); // outside the rounded corner
    EXPECT_EQ(canvas.pixelColor(5, 50), QColor(Qt::white));  // outside the box
    // Along the corner's arc some pixels are part red, part white: the edge is antialiased.
    int blended = 0;
    for (int y = 10; y < 30; ++y) {
        for (int x = 10; x < 30; ++x) {
            const QColor c = canvas.pixelColor(x, y);
            if (c.red() == 255 && c.green() > 10 && c.green() < 245)
                ++blended;
        }
    }
    EXPECT_GE(blended, 10);
}

TEST(RoundedPicture, CoverTargetFillsTheBoxAndKeepsTheProportions)
{
    struct Case {
        QSizeF image;
        QRectF target;
    };
    const QRectF box(0, 0, 200, 100);
    const QList<Case> cases{
        {{400, 100}, {-100, 0, 400, 100}}, // wide: cut at the sides
        {{100, 100}, {0, -50, 200, 200}},  // square: cut above and below
        {{200, 100}, {0, 0, 200, 100}},    // the box's own shape: all of it
    };
    for (const Case &c : cases)
        EXPECT_EQ(coverTarget(box, c.image), c.target) << c.image.width() << "x" << c.image.height();
}

TEST(RoundedPicture, AZoomMovesThePictureInsideTheShape)
{
    // The picture: left half red, right half blue; zoomed twice about the box's left edge, only
    // red is left inside the shape.
    QImage picture = solid({8, 8}, Qt::blue);
    QPainter half(&picture);
    half.fillRect(0, 0, 4, 8, Qt::red);
    half.end();
    QImage canvas = solid({100, 100}, Qt::white);
    QPainter painter(&canvas);
    const QRectF box(10, 10, 80, 80);
    QTransform zoom;
    zoom.translate(10, 10);
    zoom.scale(2, 2);
    zoom.translate(-10, -10);
    fillShapeWithImage(painter, roundedShape(box, 20), picture, box, zoom);
    painter.end();
    EXPECT_EQ(canvas.pixelColor(60, 50), QColor(Qt::red));
    EXPECT_EQ(canvas.pixelColor(95, 50), QColor(Qt::white));
}

} // namespace rounded_picture_test
