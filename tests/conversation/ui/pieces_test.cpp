// The right-click listener of message text and the background of joined message pieces.
#include "controls/fixture.h"
#include "messages/ui/joined_bubble.h"
#include "messages/ui/secondary_tap.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

namespace doz::test {
namespace {

// Checks two small pieces of message display. SecondaryTapListener watches a plain widget, and the
// fixture collects what it reports while the tests send it presses and releases. The decoration
// tests paint one piece onto a clear image at double density and read single pixels, so their
// coordinates are physical pixels, two to each logical one.
class SecondaryTapTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        target = new QWidget(window.get());
        target->setGeometry(10, 10, 200, 100);
        target->show();
        // The listener is a child of the target and goes with it; the fixture keeps no pointer to
        // it.
        auto *listener = new SecondaryTapListener(target);
        QObject::connect(listener, &SecondaryTapListener::secondaryTapped,
                         [this](const SecondaryTap &tap) { taps.append(tap); });
    }
    QWidget *target = nullptr;
    QList<SecondaryTap> taps;
};

TEST_F(SecondaryTapTest, ARightClickReportsOnceWithTheReleasePosition)
{
    QTest::mousePress(target, Qt::RightButton, {}, QPoint(20, 20));
    QTest::mouseRelease(target, Qt::RightButton, {}, QPoint(40, 30));
    ASSERT_EQ(taps.size(), 1);
    EXPECT_EQ(taps[0].position, QPointF(40, 30));
    EXPECT_EQ(taps[0].globalPosition.toPoint(), target->mapToGlobal(QPoint(40, 30)));
    // A release with no press before it must not add a second report.
    QTest::mouseRelease(target, Qt::RightButton, {}, QPoint(40, 30));
    EXPECT_EQ(taps.size(), 1);
}

TEST_F(SecondaryTapTest, LeftClicksCancelledPressesAndInterveningPressesReportNothing)
{
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(20, 20));

    QTest::mousePress(target, Qt::RightButton, {}, QPoint(20, 20));
    // Losing the mouse grab between press and release cancels the press.
    QEvent lost(QEvent::UngrabMouse);
    QCoreApplication::sendEvent(target, &lost);
    QTest::mouseRelease(target, Qt::RightButton, {}, QPoint(20, 20));

    QTest::mousePress(target, Qt::RightButton, {}, QPoint(20, 20));
    // Another button pressed in between also spoils the right click, even though the right button
    // is released last.
    QTest::mousePress(target, Qt::LeftButton, {}, QPoint(30, 20));
    QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(30, 20));
    QTest::mouseRelease(target, Qt::RightButton, {}, QPoint(20, 20));
    EXPECT_TRUE(taps.isEmpty());
}

// One piece painted at twice the density on a clear image.
QImage piece(QSizeF size, bool first, bool last, qreal radius = 4)
{
    // Four extra rows below the piece leave room to see paint that runs past its bottom: 20x10
    // gives an image of 40x24.
    QImage image(int(std::ceil(size.width() * 2)), 4 + int(std::ceil(size.height() * 2)), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(2);
    QPainter painter(&image);
    JoinedBubbleDecoration{QColor(200, 0, 0), {radius, radius, radius, radius}, first, last}.paint(
        painter, QRectF(QPointF(0, 0), size));
    return image;
}

bool filled(const QImage &image, int x, int y)
{
    // Just full opacity counts, so a half-covered pixel of a smoothed corner reads as not filled.
    return qAlpha(image.pixel(x, y)) == 255;
}

TEST(JoinedBubble, StripsStartHalfAPixelInAndCoverTheJoinedEdges)
{
    // A middle piece: strips at the top and the bottom, one physical pixel in from each side.
    const QImage middle = piece({20, 10}, false, false);
    EXPECT_FALSE(filled(middle, 0, 0));
    EXPECT_TRUE(filled(middle, 1, 0));
    // The piece is 40 physical pixels wide and the strip leaves out one on each side, so it covers
    // columns 1 to 38.
    EXPECT_TRUE(filled(middle, 38, 1));
    EXPECT_FALSE(filled(middle, 39, 0));
    EXPECT_FALSE(filled(middle, 1, 2)); // 1 logical pixel high: the rounded corner shows below it
    // 10 logical pixels are rows 0 to 19, so this is the bottom strip.
    EXPECT_TRUE(filled(middle, 1, 19));

    const QImage first = piece({20, 10}, true, false);
    EXPECT_FALSE(filled(first, 1, 0));
    EXPECT_TRUE(filled(first, 1, 19));
    const QImage last = piece({20, 10}, false, true);
    EXPECT_TRUE(filled(last, 1, 0));
    EXPECT_FALSE(filled(last, 1, 19));
}

TEST(JoinedBubble, ThinPiecesGetStripsAsHighAsThemselvesAndNarrowOnesNone)
{
    // Half a logical pixel is one physical row; a strip of the usual height would spill into row
    // 1.
    const QImage flat = piece({20, 0.5}, false, false, 0);
    EXPECT_TRUE(filled(flat, 2, 0));
    EXPECT_EQ(qAlpha(flat.pixel(2, 1)), 0);

    const QImage narrow = piece({1, 10}, false, false, 0.5);
    // Half a pixel off each side of a width of 1 leaves nothing to fill, so a middle piece looks
    // like one that stands alone.
    EXPECT_EQ(narrow, piece({1, 10}, true, true, 0.5));
}

TEST(JoinedBubble, DecorationsDifferingInOnePieceFlagAreNotEqual)
{
    const JoinedBubbleDecoration a{QColor(1, 2, 3), {4, 4, 0, 0}, true, false};
    JoinedBubbleDecoration b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // The flag changes what is painted, so equality and the hash must both take it in.
    b.lastPiece = true;
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
}

} // namespace
} // namespace doz::test
