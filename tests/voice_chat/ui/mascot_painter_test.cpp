// The mascot's painter: raster sizes at the device resolution, the small rendering, the mouth and
// eye shapes by face, the caches' bounds and their refusal once disposed, repainting only for an
// unequal frame, and review sheets of every pose, face, style and palette.

#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "voice_chat/ui/mascot/mascot_frame.h"
#include "voice_chat/ui/mascot/mascot_painter.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPicture>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTransform>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace doz::test::mascot_painter_cases {
namespace {

// Global because Qt's message handler is a plain function and cannot carry a list of its own.
QStringList warnings;

void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}

QStringList logged;

void log(const QString &line)
{
    // Trimmed so that comparisons do not depend on line ends or padding.
    logged << line.trimmed();
}

class MascotPainterTest : public ::testing::Test {
protected:
    // The failure flag belongs to the whole program, not to a painter or cache. It is reset before
    // and after each test, so a test that makes drawing fail does not affect the next one.
    MascotPainterTest() { resetMascotFailureForTests(); }
    ~MascotPainterTest() override { resetMascotFailureForTests(); }

    // One frame drawn on a transparent square of side logical pixels.
    QImage draw(const MascotFrame &frame, int side, double ratio = 1, MascotStyle style = MascotStyle::c,
                bool light = false)
    {
        // The image is sized in device pixels, and the ratio set on it lets the painter work in
        // logical ones: side 56 at ratio 2 is 112 pixels wide. The fill is needed because a new
        // QImage starts with undefined contents.
        QImage image(int(side * ratio), int(side * ratio), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter p(&image);
        MascotPainter(style, light, frame, &cache, ratio).paint(p, QSizeF(side, side));
        return image;
    }

    // New for each test, so counts and sizes start from nothing, but shared by all the draws
    // within one.
    MascotPaintCache cache;
};

int nearWhite(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Nearly opaque and nearly white, which leaves out the soft edge pixels. The
            // comparison adds 1 or 0 to the count.
            const QColor c = image.pixelColor(x, y);
            count += c.alpha() > 250 && c.red() > 235 && c.green() > 235 && c.blue() > 235;
        }
    return count;
}

TEST_F(MascotPainterTest, TheRasterHoldsTwiceTheDevicePixels)
{
    draw(MascotFrame{}, 176, 2);
    // 176 logical pixels at ratio 2 are 352 device pixels, and the raster is twice that on each
    // side.
    EXPECT_EQ(cache.rasterSizes(), (QList<QSize>{QSize(704, 704)}));
    const QImage shown = draw(MascotFrame{}, 176, 2);
    EXPECT_EQ(cache.rasterSizes().size(), 1);           // the same look again: no new raster
    // pixelColor counts device pixels, so (176, 176) is the middle of the 352 pixel image.
    EXPECT_GT(shown.pixelColor(176, 176).alpha(), 200); // the body fills the middle
    EXPECT_FALSE(MascotPainter::mascotFailed().value());
}

TEST_F(MascotPainterTest, FiftySixPixelsOrLessDrawSmallWithoutHighlights)
{
    // Style c on the dark palette has no white but the eyes' highlights.
    EXPECT_EQ(nearWhite(draw(MascotFrame{}, 56, 2)), 0);
    // One logical pixel more switches to the full drawing, and the highlights appear.
    EXPECT_GT(nearWhite(draw(MascotFrame{}, 57, 2)), 0);
    // 56 by 80 still counts as small, so the longer side does not decide.
    EXPECT_TRUE(MascotPainter::smallAt(QSizeF(56, 80)));
    EXPECT_FALSE(MascotPainter::smallAt(QSizeF(57, 57)));
}

TEST_F(MascotPainterTest, MouthByOpennessAndFace)
{
    using Shape = MascotPainter::Mouth::Shape;
    struct Case {
        double open;
        MascotMood mood;
        Shape shape;
    };
    // Up to and including 0.05 the mouth is closed and the mood picks its line; just above that it
    // is an oval whatever the mood.
    for (const Case &c : QList<Case>{{0, MascotMood::neutral, Shape::smile},
                                     {0.05, MascotMood::happy, Shape::smile},
                                     {0.05, MascotMood::sorry, Shape::frown},
                                     {0.051, MascotMood::sorry, Shape::oval},
                                     {0.051, MascotMood::neutral, Shape::oval}}) {
        MascotFrame f;
        f.mouthOpen = c.open;
        f.mood = c.mood;
        EXPECT_EQ(MascotPainter::mouthOf(f).shape, c.shape) << c.open << " " << int(c.mood);
    }
    MascotFrame wide;
    wide.mouthOpen = 1;
    // In the drawing's own units, where the face fills a square of 64, so x = 32 is the middle.
    const QRectF oval = MascotPainter::mouthOf(wide).box;
    EXPECT_DOUBLE_EQ(oval.width(), 5.6);
    EXPECT_DOUBLE_EQ(oval.height(), 7.6);
    EXPECT_EQ(oval.center(), QPointF(32, 35.5));
}

TEST_F(MascotPainterTest, EyesByFaceAndOpenness)
{
    MascotFrame happy;
    happy.mood = MascotMood::happy;
    // A happy eye is an arc of fixed size; how far the eye is open makes no difference to it.
    for (double open : {0.1, 1.0}) {
        happy.eyeOpen = open;
        for (const auto &eye : MascotPainter::eyesOf(happy, false)) {
            EXPECT_TRUE(eye.arc);
            EXPECT_DOUBLE_EQ(eye.arcRadius, 3.9);
            EXPECT_EQ(eye.centre.y(), 27.5);
        }
    }

    MascotFrame sorry;
    sorry.mood = MascotMood::sorry;
    const auto sad = MascotPainter::eyesOf(sorry, false);
    // A sorry eye is 0.55 of the full half height of 6.4, which is 3.52, and the two eyes tilt by
    // equal angles in opposite directions.
    EXPECT_DOUBLE_EQ(sad[0].halfHeight, 6.4 * 0.55);
    EXPECT_DOUBLE_EQ(sad[0].rotation, -0.32);
    EXPECT_DOUBLE_EQ(sad[1].rotation, 0.32);

    MascotFrame blink;
    blink.eyeOpen = 0.1;
    const auto shut = MascotPainter::eyesOf(blink, false);
    // The half height follows the openness: 6.4 times 0.1 is 0.64.
    EXPECT_DOUBLE_EQ(shut[0].halfHeight, 0.64);
    EXPECT_FALSE(shut[0].highlight);
    // The centre moves down by half of the height lost: 25 + 2.88 = 27.88.
    EXPECT_DOUBLE_EQ(shut[1].centre.y(), 25 + 0.9 * 6.4 * 0.5); // the lid comes down
    blink.eyeOpen = 0.05;
    // 6.4 times 0.05 would be 0.32, but the half height never goes below 0.6, so a shut eye
    // remains visible as a line.
    EXPECT_DOUBLE_EQ(MascotPainter::eyesOf(blink, false)[0].halfHeight, 0.6);

    const auto open = MascotPainter::eyesOf(MascotFrame{}, false);
    EXPECT_TRUE(open[0].highlight);
    // The second argument asks for the small rendering, which has no highlights even on open eyes.
    EXPECT_FALSE(MascotPainter::eyesOf(MascotFrame{}, true)[0].highlight);
}

TEST_F(MascotPainterTest, ANinthRasterEvictsTheLeastRecentlyUsed)
{
    int drawn = 0;
    // Stands in for drawing the face and counts how often the cache really asks for it.
    const auto face = [&](QPainter &p) {
        ++drawn;
        p.fillRect(QRectF(0, 0, 64, 64), Qt::red);
    };
    // Keys that differ only in side share one face picture but need a raster each, of twice the
    // side.
    auto key = [](int side) { return MascotRasterKey{MascotFaceKey{}, double(side), 1}; };
    for (int side = 10; side < 18; ++side)
        cache._raster(key(side), face);
    EXPECT_EQ(drawn, 1);                                           // one face picture for all
    EXPECT_EQ(cache._raster(key(10), face).size(), QSize(20, 20)); // a hit: now the most recent
    // The ninth raster. Side 10 has just been used again, so side 11 is now the oldest and has to
    // go.
    cache._raster(key(18), face);
    QList<QSize> expected;
    // From the least to the most recently used, the order in which rasterSizes lists them.
    for (int side : {12, 13, 14, 15, 16, 17, 10, 18})
        expected << QSize(2 * side, 2 * side);
    EXPECT_EQ(cache.rasterSizes(), expected);
    // Four bytes a pixel, 27248 for the eight rasters. The upper bound leaves some room for
    // whatever else the cache counts.
    qint64 rasterBytes = 0;
    for (const QSize &s : expected)
        rasterBytes += qint64(s.width()) * s.height() * 4;
    EXPECT_GE(cache.bytes(), rasterBytes);
    EXPECT_LT(cache.bytes(), rasterBytes + 4096); // the evicted raster is gone

    // Thirty other looks push the first face picture out; none of them equals the default look.
    for (int open = 0; open < 30; ++open) {
        MascotFaceKey look;
        look.eyeOpen = open / 30.0;
        cache._face(look, face);
    }
    cache._face(MascotFaceKey{}, face); // the first look was evicted long ago
    // One for the first look, thirty for the others and one more for the first look drawn again.
    EXPECT_EQ(drawn, 32);
}

TEST_F(MascotPainterTest, ADisposedCacheRefusesAndPaintingItFailsWithTheSavesBalanced)
{
    cache.dispose();
    // The inner catch checks the message and throws again, so that the outer macro still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                cache._dotPath(false, 0.2);
            } catch (const std::logic_error &e) {
                EXPECT_STREQ(e.what(), "MascotPaintCache is disposed");
                throw;
            }
        },
        std::logic_error);

    warnings.clear();
    logged.clear();
    setDebugPrintSink(log);
    // The previous handler is kept and put back, or later tests would go on writing into the list.
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&image);
        // A transform other than the identity, so that a save left without its restore, or one
        // restore too many, would show in the comparison below.
        p.translate(7, 9);
        const QTransform before = p.transform();
        // The painter does not let the exception out; it raises the failure flag and logs a line
        // instead.
        MascotPainter(MascotStyle::b, true, MascotFrame{}, &cache, 1).paint(p, QSizeF(100, 100));
        EXPECT_EQ(p.transform(), before);
    }
    // Only after the block above has closed: a QPainter warns about unrestored saves when it ends,
    // and the handler has to be in place to catch that.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString(); // no unrestored saves at the end
    EXPECT_TRUE(MascotPainter::mascotFailed().value());

    draw(MascotFrame{}, 60); // fails again: reported once only
    // Printed lines may still be waiting, so they are flushed while the sink is set.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    EXPECT_EQ(logged, QStringList{QStringLiteral("zazazid: voice chat: mascot drawing failed (std::logic_error)")});
}

TEST_F(MascotPainterTest, RepaintsOnlyForAnotherLookAndFramesCompareByValue)
{
    MascotFrame a;
    MascotFrame b;
    const MascotPainter first(MascotStyle::b, true, a, &cache, 2);
    EXPECT_FALSE(MascotPainter(MascotStyle::b, true, b, &cache, 2).shouldRepaint(first));
    EXPECT_EQ(qHash(a), qHash(b));
    // A phase of 0.0 is not the same as no phase, so the frames now differ.
    b.dotsPhase = 0.0;
    EXPECT_TRUE(MascotPainter(MascotStyle::b, true, b, &cache, 2).shouldRepaint(first));
    EXPECT_TRUE(MascotPainter(MascotStyle::c, true, a, &cache, 2).shouldRepaint(first));
    EXPECT_TRUE(MascotPainter(MascotStyle::b, false, a, &cache, 2).shouldRepaint(first));
    EXPECT_TRUE(MascotPainter(MascotStyle::b, true, a, &cache, 1).shouldRepaint(first));
    // Another cache forces a repaint even when the look is the same.
    MascotPaintCache other;
    EXPECT_TRUE(MascotPainter(MascotStyle::b, true, a, &other, 2).shouldRepaint(first));

    MascotFrame odd;
    // NaN is unequal to itself, so a frame that holds one never equals even itself.
    odd.tilt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(odd == odd);

    MascotFrame to;
    to.offsetY = -2;
    to.dotsPhase = 0.5;
    to.mood = MascotMood::happy;
    // Numbers are interpolated, -2 times 0.25 being -0.5, while the mood and the dots' phase
    // cannot be blended: they stay those of the first frame here and are the second's from 0.5 on.
    const MascotFrame early = MascotFrame::lerp(a, to, 0.25);
    EXPECT_DOUBLE_EQ(early.offsetY, -0.5);
    EXPECT_FALSE(early.dotsPhase);
    EXPECT_EQ(early.mood, MascotMood::neutral);
    const MascotFrame half = MascotFrame::lerp(a, to, 0.5);
    EXPECT_EQ(half.dotsPhase, 0.5);
    EXPECT_EQ(half.mood, MascotMood::happy);
    EXPECT_EQ(MascotFrame::lerp(odd, to, 0).tilt != 0, true); // 0 hands back a as it is
}

TEST_F(MascotPainterTest, ReviewSheets)
{
    // The macro must be a string literal, as it is joined to the text after it at compile time.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    const QList<MascotPose> poses{MascotPose::idle, MascotPose::listen, MascotPose::think, MascotPose::speak};
    const QList<MascotMood> moods{MascotMood::neutral, MascotMood::happy, MascotMood::sorry};
    constexpr int side = 176;
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        for (MascotStyle style : {MascotStyle::b, MascotStyle::c}) {
            // Four poses across and three moods down, at two device pixels for each logical one:
            // 1408 by 1056.
            QImage sheet(side * 4 * 2, side * 3 * 2, QImage::Format_ARGB32_Premultiplied);
            sheet.setDevicePixelRatio(2);
            sheet.fill(QColor::fromRgba(palette->panel));
            QPainter p(&sheet);
            for (int col = 0; col < 4; ++col)
                for (int row = 0; row < 3; ++row) {
                    // The moving frames at a telling moment: mid-hop, dots rising, half-open eyes none.
                    const MascotFrame f = mascotFrame(poses[col], moods[row], 0, 0.6, 0.12);
                    // Each cell moves the origin from the sheet's corner; without the restore the
                    // offsets would add up.
                    p.save();
                    p.translate(col * side, row * side);
                    MascotPainter(style, palette->isLight(), f, &cache, 2).paint(p, QSizeF(side, side));
                    p.restore();
                }
            // Painting has to end before the sheet is saved, and before the image goes out of
            // scope.
            p.end();
            EXPECT_TRUE(sheet.save(
                QStringLiteral("%1/mascot-%2-%3.png")
                    .arg(folder, style == MascotStyle::b ? "b" : "c", palette->isLight() ? "light" : "dark")));
        }
    }
    // 96 device pixels at ratio 2 are 48 logical ones, below the limit of 56, so this sheet shows
    // the small rendering.
    QImage small(96, 96, QImage::Format_ARGB32_Premultiplied);
    small.setDevicePixelRatio(2);
    small.fill(QColor::fromRgba(DozPalette::dark().panel));
    {
        QPainter p(&small);
        MascotPainter(MascotStyle::c, false, mascotFrame(MascotPose::think, MascotMood::neutral, 0, 0, 0.3), &cache, 2)
            .paint(p, QSizeF(48, 48));
    }
    EXPECT_TRUE(small.save(folder + QStringLiteral("/mascot-48.png")));
    // Failed drawing throws nothing to the caller, so without this check a sheet with missing
    // mascots would still pass.
    EXPECT_FALSE(MascotPainter::mascotFailed().value());
}

} // namespace
} // namespace doz::test::mascot_painter_cases
