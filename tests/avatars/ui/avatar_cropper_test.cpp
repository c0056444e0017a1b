// The avatar cropper: pictures refused before they show (too large, damaged, cut short), decode
// sizes, the geometry under the round frame and its inputs (wheel, keys, double click, drag), the
// rendered square, and closing with Enter, Escape and the mouse's back button. Pictures for review.
#include "avatar_ui_fixture.h"

#include "avatars/ui/avatar_crop.h"
#include "avatars/ui/avatar_cropper.h"
#include "support/picture_fixtures.h"

#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <memory>

using namespace doz;
using namespace doz::test;

namespace {

// Feeds generated pictures to the cropper as encoded bytes and checks what it refuses, how it
// decodes, how the frame moves and what it hands back on closing. Widget tests mostly go through
// the fixture's open(), which replaces the previous cropper and spins until the new one has
// settled, so its state may be read straight after. The tests of the grey edges, the frame's
// bounds and the rendered square call CropFrame and free functions directly and open no cropper.
// The palette is global, so a test that looks at colours sets it before it opens the cropper.
QByteArray encoded(const QImage &image, const char *format, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // PNG is lossless, so the quality changes only its file size; for JPG it also changes the
    // pixels.
    image.save(&buffer, format, quality);
    return bytes;
}

// A picture with detail everywhere, so that no edge is plain grey.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient fill(0, 0, width, height);
    fill.setColorAt(0, QColor(200, 40, 40));
    fill.setColorAt(1, QColor(30, 60, 210));
    p.fillRect(image.rect(), fill);
    // Pen and spacing grow with the picture: 4000 wide gives 40 pixel lines, 64 wide the minimum
    // of 2.
    p.setPen(QPen(Qt::white, std::max(2, width / 100)));
    // The minimum step of 8 also keeps the loop finite, since width / 12 is 0 for a picture under
    // 12 pixels wide.
    for (int x = 0; x < width; x += std::max(8, width / 12))
        p.drawLine(x, 0, width - x, height);
    // Painting ends before the image is returned, so no painter is active on it when the caller
    // gets it.
    p.end();
    return image;
}

class CropperTest : public AvatarViewTest {
protected:
    CropperTest() { host.resize(720, 640); }

    // The cropper over the host, settled.
    AvatarCropper *open(const QByteArray &bytes)
    {
        // The new cropper is built before the old one is deleted. After this line a pointer or
        // reference taken from the earlier cropper dangles, so tests read the state again after a
        // second open().
        cropper = std::make_unique<AvatarCropper>(bytes, &host);
        cropper->resize(host.size());
        host.show();
        cropper->show();
        // The long limit leaves time for the 120 megapixel decode. This is an EXPECT because an
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(spinUntil([&] { return cropper->settled(); }, 30'000));
        return cropper.get();
    }
    // Gives an empty string both for a label that does not exist and for a hidden one. A label
    // counts as visible only when its parents are shown too, so the host must be shown first.
    QString shownText(const char *key) const
    {
        auto *label = cropper->findChild<QLabel *>(key);
        return label && label->isVisible() ? label->text() : QString();
    }

    // Declared before the cropper, which is its child: members are destroyed in reverse order, so
    // the cropper goes first and leaves its parent. The other way round it would be deleted twice.
    QWidget host;
    std::unique_ptr<AvatarCropper> cropper;
};

// 6001 × 6000 is 36,006,000 pixels, just over the 36 megapixels that the message names. The later
// cases have bytes that must be decoded or at least tried, so they go through open() and wait.
TEST_F(CropperTest, PicturesTooLargeOrDamagedAreRefusedBeforeTheyShow)
{
    // The header-only PNG is refused without a decode: the page settles before any worker ran.
    cropper = std::make_unique<AvatarCropper>(pngHeaderOnly(6001, 6000), &host);
    // Checked with no event loop run since the constructor, which is why this case does not use
    // open().
    EXPECT_TRUE(cropper->settled());
    EXPECT_EQ(cropper->state().tooBig, 36);
    cropper->resize(host.size());
    host.show();
    EXPECT_EQ(shownText("crop-too-big"), "Ảnh lớn quá (tối đa 36 megapixel); hãy chọn ảnh nhỏ hơn.");
    EXPECT_FALSE(cropper->stage()->isVisible());

    QByteArray broken = encoded(pattern(64, 64), "PNG");
    // The signature takes 8 bytes, the chunk's length and type 4 each and its data 13, so the CRC
    // starts at byte 29. XOR with a value other than 0 is sure to change the byte.
    broken[29] = char(broken[29] ^ 0x5A); // the IHDR chunk's CRC
    open(broken);
    EXPECT_TRUE(cropper->state().failed);
    EXPECT_TRUE(cropper->state().picture.isNull());
    EXPECT_EQ(shownText("crop-failed"), "Không mở được ảnh này trên thiết bị. Hãy chọn ảnh JPEG, PNG hoặc WebP.");

    // A JPEG cut at half decodes with a grey lower half: refused too.
    const QByteArray whole = encoded(pattern(400, 400), "JPG");
    open(whole.left(whole.size() / 2));
    EXPECT_TRUE(cropper->state().failed);
    EXPECT_FALSE(shownText("crop-failed").isEmpty());

    open(QByteArray("not a picture at all"));
    EXPECT_TRUE(cropper->state().failed);
}

// The longer side is brought down to 3072 and the other follows: 3000 × 3072 / 4000 = 2304, and
// 10,000 × 3072 / 12,000 = 2560. The limit on pixels depends on the format, as 120 megapixels pass
// here while a PNG of 36 is refused above.
TEST_F(CropperTest, LargePicturesDecodeAtMost3072OnTheLongerSide)
{
    open(encoded(pattern(4000, 3000), "JPG"));
    EXPECT_EQ(cropper->state().picture.size(), QSize(3072, 2304));
    EXPECT_TRUE(cropper->stage()->isVisible());

    QTemporaryDir folder;
    const QByteArray huge = stripJpeg(12'000, 10'000, folder.path());
    ASSERT_FALSE(huge.isEmpty());
    open(huge); // exactly 120 megapixels: allowed for JPEG
    EXPECT_FALSE(cropper->state().tooBig);
    EXPECT_FALSE(cropper->state().failed);
    EXPECT_EQ(cropper->state().picture.size(), QSize(3072, 2560));

    // A picture already under the limit keeps its size; it is not enlarged.
    open(encoded(pattern(300, 200), "PNG"));
    EXPECT_EQ(cropper->state().picture.size(), QSize(300, 200));
}

// With no answer from the scan check the grey rows at the bottom decide: 20 of 64 count as
// missing, 10 do not. A change to the threshold must stay between those two or change this table.
TEST_F(CropperTest, GreyEdgesCountAsMissingRowsOnlyWhenTheScanCheckCannotTellOtherwise)
{
    const auto withGreyBottom = [](int rows) {
        QImage image = pattern(64, 64);
        QPainter p(&image);
        p.fillRect(QRect(0, 64 - rows, 64, rows), QColor(128, 128, 128));
        return image;
    };
    // A picture that is grey all over is taken as a plain grey picture, not as one cut short.
    QImage allGrey(64, 64, QImage::Format_RGB32);
    allGrey.fill(QColor(128, 128, 128));
    const struct {
        const char *name;
        QImage picture;
        bool missing;
    } cases[] = {
        {"20 grey rows", withGreyBottom(20), true},
        {"10 grey rows", withGreyBottom(10), false},
        {"grey everywhere", allGrey, false},
        {"no grey", pattern(64, 64), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No JPEG bytes: the scan check cannot tell.
        EXPECT_EQ(waitFor(_rowsMissing(c.picture, QByteArray())), c.missing);
    }
    // An answer of the scan check stands over the grey count.
    EXPECT_FALSE(judgeRowsMissing(greyEdges(withGreyBottom(20)), false));
    // The other direction: 10 grey rows alone would pass, but the scan check's answer still makes
    // them missing.
    EXPECT_TRUE(judgeRowsMissing(greyEdges(withGreyBottom(10)), true));
}

// Offsets are measured in circle diameters, and at zoom 1 the circle spans the shorter side. The
// bound on each axis is half of what the picture has beyond one diameter, so an axis that just
// fits cannot move.
TEST_F(CropperTest, TheCircleNeverLeavesThePicture)
{
    CropFrame landscape{QSize(300, 200)};
    landscape.moveBy({5, 5});
    EXPECT_DOUBLE_EQ(landscape.offset.x(), 0.25); // (300 / 200 - 1) / 2
    EXPECT_DOUBLE_EQ(landscape.offset.y(), 0);

    CropFrame square{QSize(200, 200)};
    square.moveBy({1, -1});
    EXPECT_EQ(square.offset, QPointF(0, 0));
    square.setZoom(2);
    // At zoom 2 the picture is two diameters wide, so the bound is (2 - 1) / 2 = 0.5 and a move by
    // 1 stops there.
    square.moveBy({1, -1});
    EXPECT_EQ(square.offset, QPointF(0.5, -0.5));
    // The circle covers 200 / 2 = 100 picture pixels. An offset of 0.5 moves the picture right by
    // 50 of them, so the crop's centre goes from x 100 to 50 and its left edge to 0; y goes the
    // other way, to 100.
    EXPECT_EQ(square.cropRect(), QRectF(0, 100, 100, 100)); // the circle looks at the left, lower part
    square.setZoom(9);
    EXPECT_EQ(square.zoom, 6);
    square.setZoom(0.2);
    EXPECT_EQ(square.zoom, 1);
    // Zooming out must bound the offset again: the 0.5 allowed at zoom 2 would leave the circle
    // outside the picture at zoom 1.
    EXPECT_EQ(square.offset, QPointF(0, 0));
}

// The 600 × 400 picture has spare width, so at the final zoom of about 1.43 the offset needed,
// about -0.22, stays inside the bound of about 0.57 and the point can hold still.
TEST_F(CropperTest, TheWheelKeepsThePointUnderThePointerUntilTheBound)
{
    open(encoded(pattern(600, 400), "PNG"));
    QWidget *stage = cropper->stage();
    const double d = cropper->diameter();
    // The right edge of the circle.
    const QPointF pointer = cropper->circleCentre() + QPointF(d / 2 - 1, 0);
    // The picture pixel under a stage point.
    const auto under = [&](QPointF point) {
        const CropFrame &f = cropper->state().frame;
        // Stage pixels per picture pixel: at zoom 1 the shorter side, 400, fills the diameter. The
        // picture's centre, (300, 200), sits at the circle's centre plus the offset.
        const double scale = f.zoom * d / 400.0;
        return QPointF(300, 200) + (point - cropper->circleCentre() - f.offset * d) / scale;
    };
    const QPointF before = under(pointer);
    for (int i = 0; i < 4; ++i) {
        QWheelEvent wheel(pointer, stage->mapToGlobal(pointer), QPoint(0, 60), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(stage, &wheel);
        const QPointF now = under(pointer);
        EXPECT_NEAR(now.x(), before.x(), 1e-6);
        EXPECT_NEAR(now.y(), before.y(), 1e-6);
    }
    // Four events of 60 make 240. The exponent follows the pixel delta of 60, not the angle delta
    // of 120 sent with it.
    EXPECT_NEAR(cropper->state().frame.zoom, std::pow(1.0015, 240), 1e-9);
    // Past the circle's edge the bound stops the picture: the circle stays inside it and the
    // point under the pointer moves.
    open(encoded(pattern(400, 400), "PNG"));
    const QPointF outside = cropper->circleCentre() + QPointF(cropper->diameter() * 0.75, 0);
    QWheelEvent wheel(outside, cropper->stage()->mapToGlobal(outside), QPoint(0, 60), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(cropper->stage(), &wheel);
    const double zoom = std::pow(1.0015, 60);
    EXPECT_NEAR(cropper->state().frame.zoom, zoom, 1e-9);
    // Zoom is about 1.094 here. Holding the point would need an offset of about -0.071, but the
    // bound of a square picture is about -0.047.
    EXPECT_NEAR(cropper->state().frame.offset.x(), -(zoom - 1) / 2, 1e-9); // not 0.75 × (1 - zoom)
}

TEST_F(CropperTest, KeysDoubleClickAndDragMoveAndZoom)
{
    open(encoded(pattern(200, 200), "PNG"));
    cropper->setFocus();
    // A reference into the cropper's state, so it shows each change; it holds because this test
    // opens only one cropper.
    const CropFrame &f = cropper->state().frame;
    QTest::keyClick(cropper.get(), Qt::Key_Plus);
    EXPECT_DOUBLE_EQ(f.zoom, 1.1);
    QTest::keyClick(cropper.get(), Qt::Key_Equal);
    EXPECT_DOUBLE_EQ(f.zoom, 1.1 * 1.1);
    QTest::keyClick(cropper.get(), Qt::Key_Minus);
    EXPECT_DOUBLE_EQ(f.zoom, 1.1);
    // Left moves the picture to the right, so the offset grows. At zoom 1.1 the bound is 0.05,
    // which leaves room for one step of 0.03.
    QTest::keyClick(cropper.get(), Qt::Key_Left);
    EXPECT_DOUBLE_EQ(f.offset.x(), 0.03);
    QTest::keyClick(cropper.get(), Qt::Key_Up);
    EXPECT_DOUBLE_EQ(f.offset.y(), 0.03);
    QTest::keyClick(cropper.get(), Qt::Key_Right);
    QTest::keyClick(cropper.get(), Qt::Key_Down);
    EXPECT_EQ(f.offset, QPointF(0, 0));

    const QPoint middle = cropper->circleCentre().toPoint();
    // A double click goes to 2 from 1.1 and back to 1 from 2. The third one leaves zoom at 2,
    // because at zoom 1 a square picture could not be dragged.
    QTest::mouseDClick(cropper->stage(), Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_DOUBLE_EQ(f.zoom, 2);
    QTest::mouseDClick(cropper->stage(), Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_DOUBLE_EQ(f.zoom, 1);
    QTest::mouseDClick(cropper->stage(), Qt::LeftButton, Qt::NoModifier, middle);

    // A drag moves the picture with the pointer.
    const double d = cropper->diameter();
    QTest::mousePress(cropper->stage(), Qt::LeftButton, Qt::NoModifier, middle);
    // Built by hand to carry a fractional position: d / 10 moves the offset by exactly 0.1, which
    // whole pixels often could not.
    QMouseEvent move(QEvent::MouseMove, QPointF(middle) + QPointF(d / 10, 0), QPointF(), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(cropper->stage(), &move);
    // The release lands on a whole pixel. Where d / 10 is not whole, the check below holds only if
    // the release itself moves nothing.
    QTest::mouseRelease(cropper->stage(), Qt::LeftButton, Qt::NoModifier, middle + QPoint(int(d / 10), 0));
    EXPECT_NEAR(f.offset.x(), 0.1, 1e-9);
}

// The output side is the crop's side, rounded and held between 64 and 1024: 40 gives 64, 2000
// gives 1024 and 500.4 gives 500. The largest square ends at 2100, inside the 2400 pixel picture.
TEST_F(CropperTest, TheRenderedSquareFollowsTheDetailChosen)
{
    const QImage picture = pattern(2400, 2400);
    const struct {
        double side;
        int size;
    } cases[] = {{40, 64}, {2000, 1024}, {500.4, 500}, {64, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.side);
        const QRectF square(100, 100, c.side, c.side);
        ASSERT_EQ(cropOutputSize(square), c.size);
        const QImage out = QImage::fromData(renderSquare(picture, square, c.size), "PNG");
        EXPECT_EQ(out.size(), QSize(c.size, c.size));
    }
}

TEST_F(CropperTest, EnterAcceptsAndEscapeOrOneMouseBackCloseWithNothing)
{
    open(encoded(pattern(400, 300), "PNG"));
    QSignalSpy closed(cropper.get(), &AvatarCropper::closed);
    cropper->setFocus();
    QTest::keyClick(cropper.get(), Qt::Key_Return);
    // The answer to Enter comes later, so the test spins for it; Escape and the back button below
    // are checked at once.
    ASSERT_TRUE(spinUntil([&] { return closed.size() == 1; }));
    const AvatarCrop crop = closed[0][0].value<AvatarCrop>();
    EXPECT_EQ(crop.name, "avatar.png");
    // The untouched frame covers the shorter side of 400 × 300, so the square is 300 pixels.
    EXPECT_EQ(QImage::fromData(crop.bytes, "PNG").size(), QSize(300, 300));
    QTest::keyClick(cropper.get(), Qt::Key_Escape);
    EXPECT_EQ(closed.size(), 1); // once

    open(encoded(pattern(400, 300), "PNG"));
    QSignalSpy escaped(cropper.get(), &AvatarCropper::closed);
    QTest::keyClick(cropper.get(), Qt::Key_Escape);
    ASSERT_EQ(escaped.size(), 1);
    // An invalid QVariant is how the signal says that nothing was chosen.
    EXPECT_FALSE(escaped[0][0].isValid());

    open(encoded(pattern(400, 300), "PNG"));
    QSignalSpy backed(cropper.get(), &AvatarCropper::closed);
    QMouseEvent back(QEvent::MouseButtonPress, QPointF(10, 10), cropper->mapToGlobal(QPointF(10, 10)), Qt::BackButton,
                     Qt::BackButton, Qt::NoModifier);
    QApplication::sendEvent(cropper.get(), &back);
    QApplication::sendEvent(cropper.get(), &back); // the same press again: nothing more
    ASSERT_EQ(backed.size(), 1);
    EXPECT_FALSE(backed[0][0].isValid());
}

// The zoom slider wears the app's look in both themes: a teal knob on a thin track, not the stock
// square widget.
TEST_F(CropperTest, TheZoomSliderIsTheAppsControl)
{
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before open(), so the cropper is built under the palette being checked.
        DozPalette::setCurrent(*palette);
        open(encoded(pattern(900, 600), "JPG"));
        // 3.5 is the middle of the range from 1 to 6, which keeps the knob off both ends and
        // leaves track on each side to sample.
        cropper->setZoom(3.5);
        spinOnce();
        auto *slider = cropper->findChild<QSlider *>("crop-zoom");
        ASSERT_TRUE(slider);
        // Filled in by hand because QSlider::initStyleOption is protected. The style needs range
        // and position to place the knob.
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = option.sliderValue = slider->value();
        const QRect knob = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        const QImage shot = slider->grab().toImage();
        // A little play on each channel, so that smoothing at the edges does not fail the check.
        const auto near = [](QColor a, QRgb b) {
            return qAbs(a.red() - qRed(b)) < 10 && qAbs(a.green() - qGreen(b)) < 10 && qAbs(a.blue() - qBlue(b)) < 10;
        };
        EXPECT_TRUE(near(shot.pixelColor(knob.center()), palette->teal)) << palette->isLight();
        // Filled in teal before the knob, the plain track after it.
        const int y = knob.center().y();
        EXPECT_TRUE(near(shot.pixelColor(knob.left() / 2, y), palette->teal)) << palette->isLight();
        EXPECT_TRUE(near(shot.pixelColor((knob.right() + slider->width()) / 2, y), palette->line))
            << palette->isLight();
    }
    // The palette outlives the test, so the tests after this one get dark back.
    DozPalette::setCurrent(DozPalette::dark());
}

TEST_F(CropperTest, CropperPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/avatars");
    QDir().mkpath(folder);
    // Resized before open(), which gives the cropper the host's size.
    host.resize(560, 720);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        open(encoded(pattern(900, 600), "JPG"));
        for (double zoom : {1.0, 3.0}) {
            cropper->setZoom(zoom);
            spinOnce();
            EXPECT_TRUE(
                cropper->grab().save(QStringLiteral("%1/cropper-zoom%2-%3.png").arg(folder).arg(zoom).arg(tone)));
        }
        open(pngHeaderOnly(6001, 6000));
        EXPECT_TRUE(cropper->grab().save(QStringLiteral("%1/cropper-too-big-%2.png").arg(folder, tone)));
        open(QByteArray("broken"));
        EXPECT_TRUE(cropper->grab().save(QStringLiteral("%1/cropper-failed-%2.png").arg(folder, tone)));
    }
}

} // namespace
