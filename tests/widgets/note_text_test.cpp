// A page's note: its words wrap to the width it gets, each line takes the note's own line height,
// and a new text is measured anew.
#include "widgets/page_kit.h"

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

TEST(NoteText, WrapsToItsWidthWithItsOwnLineHeightAndMeasuresANewTextAnew)
{
    const QString words = QStringLiteral("một hai ba bốn năm sáu bảy tám chín mười");
    NoteText note(words, {.type = {10}, .margins = {2, 3, 4, 5}}, 2.0);
    const int edges = 3 + 5;
    EXPECT_EQ(note.heightForWidth(2000), 20 + edges); // one line of 10 px × 2
    const int narrow = note.heightForWidth(60);
    EXPECT_GT(narrow, 20 * 3 + edges);
    EXPECT_EQ((narrow - edges) % 20, 0);
    EXPECT_EQ(note.heightForWidth(2000), 20 + edges); // back at the first width

    note.setText(QString());
    EXPECT_EQ(note.heightForWidth(60), edges);
    note.setText(words);
    EXPECT_EQ(note.heightForWidth(60), narrow);

    // Without a line height of its own a line is the font's spacing.
    NoteText plain(QStringLiteral("một"), {.type = {10}});
    EXPECT_EQ(plain.heightForWidth(500), QFontMetrics(plain.font()).lineSpacing());
}

TEST(NoteText, PaintsItsWordsInsideItsMargins)
{
    NoteText note(QStringLiteral("chữ chữ chữ chữ chữ chữ"), {.type = {14}, .margins = {10, 10, 10, 10}}, 1.5);
    note.resize(120, note.heightForWidth(120));
    const QImage image = note.grab().toImage();
    bool inked = false;
    bool inkInMargin = false;
    const QRgb ground = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == ground)
                continue;
            inked = true;
            inkInMargin = inkInMargin || x < 10 * image.devicePixelRatio() || y < 10 * image.devicePixelRatio();
        }
    EXPECT_TRUE(inked);
    EXPECT_FALSE(inkInMargin);
}

} // namespace
} // namespace doz::test
