// Long texts cut into segment rows, the fence lines of each segment, the cut cache and the
// notification preview.
#include "models/chat_message.h"
#include "models/plain_text.h"
#include "messages/ui/segment_list.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <optional>
#include <random>
#include <stdexcept>

namespace doz::test {
namespace {

QString run(QChar c, qsizetype n)
{
    return QString(n, c);
}

// Words with a space every five units and no line feed, exactly n units long.
QString words(qsizetype n)
{
    QString out;
    while (out.size() < n)
        out += QStringLiteral("chữ ");
    out.truncate(n);
    return out;
}

QList<qsizetype> sizesOf(const QStringList &pieces)
{
    QList<qsizetype> out;
    for (const QString &p : pieces)
        out.append(p.size());
    return out;
}

ChatMessage messageOf(qint64 id, const QString &text, std::optional<qint64> editDate = std::nullopt)
{
    ChatMessage m;
    m.id = id;
    m.text = text;
    m.editDate = editDate;
    return m;
}

TEST(LongText, TheSizeLimitIsFourThousandUnitsAndAnUnbrokenRunIsRecutIntoEightRows)
{
    EXPECT_EQ(textSegments(run(u'a', 4000)).size(), 1);
    EXPECT_EQ(sizesOf(textSegments(run(u'a', 4001))), (QList<qsizetype>{4000, 1}));

    const Segments rows = segmentsFor(messageOf(910001, run(u'a', 4001)));
    EXPECT_EQ(sizesOf(rows->segments()), (QList<qsizetype>{600, 600, 600, 600, 600, 600, 400, 1}));
    EXPECT_EQ(rows->segments().join(QString()), run(u'a', 4001));
}

struct BoundaryCase {
    const char *name;
    QString text;
    QList<qsizetype> sizes; // the leading segment sizes expected
};

TEST(LongText, TheCutPrefersBlankLinesThenLineStartsThenSpacesThenTheHardSize)
{
    const BoundaryCase cases[] = {
        // Blank boundaries at 1202 and 1504 are both in 1000..2000; the later wins over the one at 2506.
        {"last blank line 1000-2000 in",
         words(1200) + "\n\n" + words(300) + "\n\n" + words(1000) + "\n\n" + words(3000),
         {1504}},
        // Nothing blank before 2000: the first blank boundary (2503) beats the line start at 1501.
        {"first blank line up to 4000",
         words(1500) + "\n" + words(1000) + "\n\n" + words(600) + "\n\n" + words(3000),
         {2503}},
        // After the first cut the rest fits: it ends at the text's end, not at the line start inside it.
        {"the end of the text within 4000", words(1500) + "\n\n" + words(2400) + "\n" + words(300), {1502, 2701}},
        {"last line start 1000-2000 in", words(1200) + "\n" + words(500) + "\n" + words(4000), {1702}},
        // The spaces in 1000..2000 lose to the line start at 2501.
        {"first line start up to 4000", words(2500) + "\n" + words(3000), {2501}},
        // The space inside the bold mark does not count.
        {"last space outside marks 1000-4000",
         run(u'a', 3000) + " " + run(u'a', 500) + "**x y**" + run(u'a', 2000),
         {3001}},
        // The blank line at 1206 is code: the last line start before 2000 (after the block) wins.
        {"a blank line inside a code block is no blank boundary",
         "```\n" + words(1200) + "\n\n" + words(300) + "\n```\n" + words(5000),
         {1511}},
        {"hard 4000", run(u'a', 5000), {4000, 1000}},
        // Inline code across 4000 moves the cut back to where it starts.
        {"a mark across the cut", run(u'a', 3995) + "`code`" + run(u'a', 2000), {3995}},
    };
    for (const BoundaryCase &c : cases) {
        const QStringList pieces = textSegments(c.text);
        EXPECT_EQ(sizesOf(pieces).mid(0, c.sizes.size()), c.sizes) << c.name;
        EXPECT_EQ(pieces.join(QString()), c.text) << c.name;
    }
}

TEST(LongText, ASurrogatePairAcrossTheHardCutStaysInOneSegment)
{
    const QString emoji = QStringLiteral("😀");
    const QString text = run(u'a', 3999) + emoji + run(u'a', 2000);
    const QStringList pieces = textSegments(text);
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_EQ(pieces[0].size(), 3999);
    EXPECT_TRUE(pieces[1].startsWith(emoji));
}

struct FenceCase {
    const char *name;
    QString text;
    qsizetype cut;
};

// Sizes 20 and 40 keep the fixtures short: the window of a cut is 10..20, at most 40.
TEST(LongText, ACutNeverBreaksAFencesOpeningNorStrandsItsClosingBackticks)
{
    const QString tail = "\n" + words(80);
    const FenceCase cases[] = {
        {"before the fence, the cut stays", words(15) + "\nab\n```\ncode\n```" + tail, 19},
        {"in its opening line, the segment ends before the fence", run(u'a', 15) + "```python\nprint(1)\n```" + tail,
         15},
        {"in the opening line of a fence the segment begins with, it holds the first code line",
         "```" + run(u'l', 30) + "\nx\ny\n```" + tail, 36},
        {"in an opening line longer than the hard size, the hard cut", "```" + run(u'l', 45) + "\nx\n```" + tail, 40},
        {"between code lines, the cut stays",
         "```\n" + run(u'c', 10) + "\n" + run(u'c', 10) + "\n" + run(u'c', 30) + "\n```" + tail, 15},
        {"after the last code character with the fence end inside, the closing backticks stay",
         "```\nabcdefghijkl   \n```" + tail, 24},
        {"after the last code character with the fence end beyond, the last code line moves on",
         "```\nab\ncd" + run(u' ', 30) + "\n" + run(u' ', 10) + "\n```" + tail, 7},
        {"with one code line and the fence end beyond, its last character moves on",
         "```\nabcdef" + run(u' ', 30) + "\n" + run(u' ', 10) + "\n```" + tail, 9},
    };
    for (const FenceCase &c : cases) {
        const QStringList pieces = _textSegments(c.text, 20, 40);
        ASSERT_FALSE(pieces.isEmpty()) << c.name;
        EXPECT_EQ(pieces[0].size(), c.cut) << c.name << ": " << pieces[0].toStdString();
        EXPECT_EQ(pieces.join(QString()), c.text) << c.name;
    }
}

TEST(LongText, ABlockAcrossCutsIsClosedAndReopenedWithItsTrimmedLabel)
{
    QString code;
    while (code.size() < 9000)
        code += QStringLiteral("int x = 1; // một dòng mã\n");
    const QString text = "Trước khối:\n``` cpp  \n" + code + "```\nSau khối.";
    const Segments list = std::make_shared<const SegmentList>(textSegments(text));
    ASSERT_GE(list->size(), 3);
    ASSERT_EQ(list->segments().join(QString()), text);
    for (qsizetype i = 0; i < list->size(); ++i) {
        const SegmentFence f = segmentFences(list, i);
        EXPECT_EQ(f.openFence, i == 0 ? std::nullopt : std::optional<QString>("```cpp")) << i;
        // The last segment holds the block's own closing backticks.
        EXPECT_EQ(f.closeFence, i + 1 == list->size() ? std::nullopt : std::optional<QString>("```")) << i;
    }
    EXPECT_THROW(segmentFences(list, list->size()), std::out_of_range);
    EXPECT_THROW(segmentFences(list, -1), std::out_of_range);

    // A block left open to the end of the text: the last segment still gets no closing fence.
    const Segments open = std::make_shared<const SegmentList>(textSegments("```\n" + code));
    ASSERT_GE(open->size(), 2);
    EXPECT_EQ(segmentFences(open, open->size() - 1), (SegmentFence{std::nullopt, QStringLiteral("```")}));
    EXPECT_EQ(segmentFences(open, 0), (SegmentFence{QStringLiteral("```"), std::nullopt}));

    // Prose around the block, and a single segment, get no fences.
    const Segments prose = std::make_shared<const SegmentList>(textSegments(words(9000)));
    for (qsizetype i = 0; i < prose->size(); ++i)
        EXPECT_EQ(segmentFences(prose, i), SegmentFence{}) << i;
}

TEST(LongText, TheOpeningRecutIsGivenUpWhereItWouldChangeHowTheTextReads)
{
    const QString rest = "\n\n" + words(4000);
    QString codeLines;
    for (int i = 0; i < 20; ++i)
        codeLines += run(u'c', 40) + "\n";
    const struct {
        const char *name;
        QString text;
    } cases[] = {
        // The link starts the second piece and runs past its hard size.
        {"a link across a cut", run(u'a', 300) + " https://vi.example/" + run(u'p', 700) + " " + words(3000)},
        // No piece alone finds the bold run, which the whole segment has.
        {"a mark across a cut", run(u'a', 300) + " **" + run(u'b', 700) + "** " + words(3000)},
        {"a heading line across a cut", "# " + run(u'h', 700) + "\n" + words(3000)},
        {"a fenced block across a cut", "```\n" + codeLines + "```\n" + words(3000)},
        // Cut after the space, the second piece would begin with a heading.
        {"a piece that begins with a heading mid-line", run(u'a', 500) + " #\t" + run(u'b', 3000)},
        // "x/go" is no command, but "/go" alone would be.
        {"a mark only a piece finds", run(u'x', 600) + "/go " + words(3000)},
    };
    for (const auto &c : cases) {
        const QString text = c.text.left(3990) + rest;
        const QStringList whole = textSegments(text);
        ASSERT_GE(whole.size(), 2) << c.name;
        EXPECT_EQ(sizesOf(_openingSegments(text)), sizesOf(whole)) << c.name;
    }

    // Headings at line starts and marks inside the pieces do not stop it.
    QString fine;
    while (fine.size() < 3900)
        fine += QStringLiteral("# Tiêu đề\nMột câu có **chữ đậm** và `mã`.\n");
    fine += rest;
    const QStringList pieces = _openingSegments(fine);
    EXPECT_GT(pieces.size(), textSegments(fine).size());
    EXPECT_EQ(pieces.join(QString()), fine);
    for (qsizetype i = 0; i + 1 < pieces.size() && i < 6; ++i)
        EXPECT_LE(pieces[i].size(), 600) << i;
}

TEST(LongText, TheCacheKeepsSixtyFourCutsAndAnEditGetsANewOne)
{
    const qint64 base = 920000;
    const auto text = [](int i) { return QStringLiteral("tin %1").arg(i); };
    QList<Segments> first;
    for (int i = 0; i < 64; ++i)
        first.append(segmentsFor(messageOf(base + i, text(i))));
    // Same key, a copy of the text in storage of its own: the same list.
    const QString copy(text(0).constData(), text(0).size());
    EXPECT_EQ(segmentsFor(messageOf(base, copy)), first[0]);
    EXPECT_EQ(segmentsFor(messageOf(base, text(0))), first[0]);
    // The sixty-fifth message pushes out the least recently used, which is now message 1.
    segmentsFor(messageOf(base + 64, text(64)));
    EXPECT_EQ(segmentsFor(messageOf(base, text(0))), first[0]);
    EXPECT_NE(segmentsFor(messageOf(base + 1, text(1))), first[1]);

    // An edit brings a new key even with the same text.
    const Segments edited = segmentsFor(messageOf(base + 63, text(63), 1700000000));
    EXPECT_NE(edited, first[63]);
    EXPECT_EQ(segmentsFor(messageOf(base + 63, text(63), 1700000000)), edited);
    // A changed text of the same length under the same id and date is cut again.
    EXPECT_NE(segmentsFor(messageOf(base + 62, text(99))), first[62]);
}

TEST(LongText, ANotificationShowsAtMostTwoHundredCodePoints)
{
    const QString emoji = QStringLiteral("😀");
    const QString ellipsis = QStringLiteral("…");
    const struct {
        QString text;
        QString preview;
    } cases[] = {
        {run(u'a', 200), run(u'a', 200)},
        {run(u'a', 201), run(u'a', 200) + ellipsis},
        {run(u'a', 199) + emoji, run(u'a', 199) + emoji},
        {run(u'a', 199) + emoji + "b", run(u'a', 199) + emoji + ellipsis},
        {run(u'a', 200) + emoji, run(u'a', 200) + ellipsis},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(notifyPreview(c.text), c.preview) << c.text.size();
}

// Texts of every shape up to 60,000 units: the pieces give the text back, none is too long, and
// none splits a surrogate pair.
TEST(LongText, AnyTextIsCutIntoPiecesThatJoinBackWithinTheLimits)
{
    const QStringList parts = {
        QStringLiteral("Xin chào, hôm nay trời đẹp quá! "),
        QStringLiteral("Tiếng Việt có dấu: ă â đ ê ô ơ ư. "),
        QStringLiteral("😀"),
        QStringLiteral("👨‍👩‍👧 "),
        QStringLiteral("\n"),
        QStringLiteral("\n\n"),
        QStringLiteral("\n  \t\n"),
        QStringLiteral("```py\nprint('xin chào')\n\n    x = 1\n```\n"),
        QStringLiteral("``` \n"),
        QStringLiteral("```"),
        QStringLiteral("**đậm** "),
        QStringLiteral("`mã` "),
        QStringLiteral("[liên kết](https://vi.example/a) "),
        QStringLiteral("https://vi.example/đường/dẫn "),
        QStringLiteral("@nguoidung "),
        QStringLiteral("/lenh@botname "),
        QStringLiteral("# Tiêu đề\n"),
        QStringLiteral("## "),
    };
    std::mt19937 random(20261216);
    for (int round = 0; round < 120; ++round) {
        const qsizetype length = std::uniform_int_distribution<qsizetype>(3000, 60000)(random);
        QString text;
        while (text.size() < length) {
            const int pick = std::uniform_int_distribution<int>(0, int(parts.size()) + 2)(random);
            if (pick < parts.size()) {
                text += parts[pick];
            } else if (pick == parts.size()) {
                text += run(u'x', std::uniform_int_distribution<qsizetype>(100, 9000)(random));
            } else if (pick == parts.size() + 1) {
                for (int i = std::uniform_int_distribution<int>(50, 3000)(random); i > 0; --i)
                    text += QStringLiteral("😀");
            } else {
                text += QStringLiteral("https://vi.example/") + run(u'p', 700);
            }
        }
        text.truncate(length);

        const Segments list = segmentsFor(messageOf(930000 + round, text));
        ASSERT_EQ(list->segments().join(QString()), text) << round;
        for (qsizetype i = 0; i < list->size(); ++i) {
            const QString &piece = list->at(i);
            ASSERT_FALSE(piece.isEmpty()) << round << " " << i;
            ASSERT_LE(piece.size(), 4000) << round << " " << i;
            if (i + 1 < list->size()) {
                ASSERT_FALSE(piece.back().isHighSurrogate() && list->at(i + 1).front().isLowSurrogate())
                    << round << " " << i;
            }
            segmentFences(list, i);
        }
    }
}

} // namespace
} // namespace doz::test
