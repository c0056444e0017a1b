// The bubble's waveform drawn into an image: the bars, their heights and how many are played.

#include "voice/ui/waveform_painter.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace doz::test {
namespace waveform_painter_test {

// Pure red and pure blue let barsOnRow() tell a played bar from the rest by comparing two
// channels, even where the rest is drawn faded.
const QColor kPlayed(255, 0, 0);
const QColor kRest(0, 0, 255);

// Runs the levels through waveColumnLevels() as the painter expects, then draws 100 columns across
// 500 pixels. The background is transparent, so a pixel with any alpha belongs to a bar.
QImage painted(const QList<int> &levels, double played)
{
    // 5 px a column: every bar (2.5 px) has empty pixels on both sides.
    QImage image(500, 26, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const WaveformPainter wave(waveColumnLevels(levels),
                               std::make_shared<const std::function<double()>>([played] { return played; }), kPlayed,
                               kRest);
    wave.paint(painter, QRectF(0, 0, 500, 26));
    return image;
}

struct Bar {
    bool played;
};

// The bars crossing one row, left to right.
QList<Bar> barsOnRow(const QImage &image, int y)
{
    QList<Bar> bars;
    bool inside = false;
    for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() == 0) {
            inside = false;
            continue;
        }
        // Only the first pixel of a run adds a bar, and its colour decides whether the bar counts
        // as played. Bars that touched would be counted as one, which is why the columns need
        // gaps.
        if (!inside)
            bars.append({pixel.red() > pixel.blue()});
        inside = true;
    }
    return bars;
}

TEST(WaveformPainter, AnEmptyWaveformDrawsAHundredBarsTwoPixelsHigh)
{
    const QImage image = painted({}, 0);
    // The image is 26 pixels high, so a bar of two pixels about the middle covers rows 12 and 13
    // and leaves 11 and 14 empty.
    EXPECT_EQ(barsOnRow(image, 12).size(), 100);
    EXPECT_EQ(barsOnRow(image, 13).size(), 100);
    EXPECT_TRUE(barsOnRow(image, 11).isEmpty());
    EXPECT_TRUE(barsOnRow(image, 14).isEmpty());
}

TEST(WaveformPainter, LevelsFitAHundredColumns)
{
    QList<int> fifty;
    for (int i = 0; i < 50; ++i)
        fifty << i % 32;
    const QList<int> columns = waveColumnLevels(fifty);
    ASSERT_EQ(columns.size(), 100);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(columns[2 * i], fifty[i]) << i;
        EXPECT_EQ(columns[2 * i + 1], fifty[i]) << i;
    }
    // Here 251 values shrink to 100 columns. The closing 31 shows up in none of them, so all the
    // columns hold 7.
    const QList<int> many = waveColumnLevels(QList<int>(250, 7) << 31);
    EXPECT_EQ(many.size(), 100);
    EXPECT_EQ(many.count(7), 100);
    EXPECT_EQ(waveColumnLevels({}), QList<int>(100, 0));
}

TEST(WaveformPainter, AFullLevelFillsTheHeightAndHalfwayExactlyFiftyBarsArePlayed)
{
    const QImage image = painted(QList<int>(100, 31), 0.5);
    EXPECT_EQ(barsOnRow(image, 0).size(), 100);
    const QList<Bar> bars = barsOnRow(image, 13);
    ASSERT_EQ(bars.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(bars[i].played, i < 50) << i;
    // Pixel 12 lies in column 2 (10 to 15), which is played and opaque. Pixel 302 lies in column
    // 60 (300 to 305), past the halfway mark, with an alpha near 102.
    EXPECT_EQ(image.pixelColor(12, 13).alpha(), 255);
    EXPECT_NEAR(image.pixelColor(302, 13).alpha(), 0.4 * 255, 1) << "the rest is faded";
}

TEST(WaveformPainter, RepaintsOnlyWhenWhatItDrawsChanges)
{
    const auto played = std::make_shared<const std::function<double()>>([] { return 0.0; });
    const WaveformPainter base(waveColumnLevels({3}), played, kPlayed, kRest);
    EXPECT_FALSE(WaveformPainter(waveColumnLevels({3}), played, kPlayed, kRest).shouldRepaint(base));
    EXPECT_TRUE(WaveformPainter(waveColumnLevels({4}), played, kPlayed, kRest).shouldRepaint(base));
    EXPECT_TRUE(WaveformPainter(waveColumnLevels({3}), played, kRest, kRest).shouldRepaint(base));
    // The copied function returns the same value but sits behind another pointer. Functions cannot
    // be compared by content, so a different pointer counts as a change; callers that want to
    // avoid repaints must keep passing the same one.
    EXPECT_TRUE(
        WaveformPainter(waveColumnLevels({3}), std::make_shared<const std::function<double()>>(*played), kPlayed, kRest)
            .shouldRepaint(base));
}

} // namespace waveform_painter_test
} // namespace doz::test
