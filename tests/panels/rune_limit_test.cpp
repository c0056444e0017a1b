/*
 * Checks a text limit that counts Unicode code points, where QString counts UTF-16 units. The
 * counting functions are tested first, then the formatter is called directly with the values
 * before and after an edit, and last a real field receives keys, inserts and set texts.
 * RuneLimitTest hands the same number to the formatter and to the counter, so the text kept and
 * the figure shown can be compared. Caret positions stay in UTF-16 units.
 */
#include "controls/fixture.h"

#include "widgets/controls/text_fields.h"
#include "widgets/rune_limit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

using namespace doz;

namespace {

// One code point stored as a surrogate pair, so size() gives 2 for it while the limit counts 1.
const QString kGrin = QString::fromUcs4(U"\U0001F600");

class RuneLimitTest : public doz::test::WindowTest {
protected:
    AppTextField *field(int limit, int maxLines = 1)
    {
        auto *made = new AppTextField(
            {.fieldKey = "alias", .maxLines = maxLines, .inputFormatters = {RuneLimit(limit)}, .counterLimit = limit},
            window.get());
        made->resize(400, made->sizeHint().height());
        made->show();
        made->editor()->setFocus();
        return made;
    }
};

} // namespace

TEST(RuneCount, CountsCodePointsAndWritesTheCounter)
{
    EXPECT_EQ(codePointCount(QString()), 0);
    EXPECT_EQ(codePointCount("Chào"), 4);
    EXPECT_EQ(codePointCount(kGrin + kGrin + "a"), 3);
    EXPECT_EQ(firstCodePoints("a" + kGrin + "b", 2), "a" + kGrin);
    EXPECT_EQ(runeCount("xin chào mọi", 64), "12/64");
    EXPECT_EQ(runeCount(kGrin, 64), "1/64");
}

TEST(RuneLimitRule, KeepsRefusesOrCuts)
{
    const RuneLimit limit(4);
    const TextEditingValue at{"abcd", 4, 4};
    struct Case {
        const char *name;
        TextEditingValue before;
        TextEditingValue after;
        TextEditingValue kept;
    };
    // From a text exactly at the limit, adding one or four code points gives back the old value,
    // while adding five is cut to the first 4. A text already over the limit is cut even by a
    // one-letter edit: abcdefg becomes abcd.
    const QList<Case> cases{
        {"within", {"abc", 3, 3}, {"abcd", 4, 4}, {"abcd", 4, 4}},
        {"one more at the limit", at, {"abcde", 5, 5}, at},
        {"a surrogate pair at the limit", at, {"abcd" + kGrin, 6, 6}, at},
        {"a short composed sequence", at, {"abcdxyzw", 8, 8}, at},
        {"a paste of five", at, {"abcdvwxyz", 9, 9}, {"abcd", 4, 4}},
        {"already over", {"abcdef", 6, 6}, {"abcdefg", 7, 7}, {"abcd", 4, 4}},
        {"an emoji counts one", {"abc", 3, 3}, {"abc" + kGrin, 5, 5}, {"abc" + kGrin, 5, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limit(c.before, c.after), c.kept);
    }
}

TEST_F(RuneLimitTest, ATypedCharacterAtTheLimitLeavesTheFieldUnchanged)
{
    AppTextField *alias = field(64);
    alias->setText(QString(64, 'a'));
    QTest::keyClick(alias->lineEdit(), Qt::Key_B);
    EXPECT_EQ(alias->text(), QString(64, 'a'));
    EXPECT_EQ(alias->counterLabel()->text(), "64/64");
    // Typing in the middle is refused the same way, the caret where it was.
    alias->lineEdit()->setCursorPosition(10);
    // A cut instead of a refusal would show here: the c would stay at index 10 and the last a
    // would drop off.
    QTest::keyClick(alias->lineEdit(), Qt::Key_C);
    EXPECT_EQ(alias->text(), QString(64, 'a'));
    EXPECT_EQ(alias->lineEdit()->cursorPosition(), 10);
}

TEST_F(RuneLimitTest, APasteOverTheLimitKeepsTheFirstCodePointsWithTheCaretAtTheirEnd)
{
    AppTextField *alias = field(64);
    alias->setText(QString(60, 'a'));
    alias->lineEdit()->insert("0123456789"); // as a paste arrives
    // 60 + 10 makes 70 code points, so the last six digits go.
    EXPECT_EQ(alias->text(), QString(60, 'a') + "0123");
    EXPECT_EQ(alias->lineEdit()->cursorPosition(), 64);
    EXPECT_EQ(alias->counterLabel()->text(), "64/64");
}

TEST_F(RuneLimitTest, AnEmojiCountsOneInTheLimitAndTheCounter)
{
    AppTextField *alias = field(64);
    alias->setText(QString(62, 'a'));
    alias->lineEdit()->insert(kGrin);
    EXPECT_EQ(alias->text(), QString(62, 'a') + kGrin);
    EXPECT_EQ(alias->counterLabel()->text(), "63/64");
    alias->lineEdit()->insert(kGrin);
    EXPECT_EQ(alias->counterLabel()->text(), "64/64");
    // 62 + 2 × 2 UTF-16 units, though the limit sees 64 code points.
    EXPECT_EQ(alias->text().size(), 66);
    alias->lineEdit()->insert(kGrin); // a 65th code point
    EXPECT_EQ(alias->text(), QString(62, 'a') + kGrin + kGrin);
}

TEST_F(RuneLimitTest, ATextSetFromOutsideOverTheLimitIsCutAtTheNextEdit)
{
    for (int lines : {1, 4}) {
        SCOPED_TRACE(lines);
        AppTextField *alias = field(64, lines);
        alias->setText(QString(70, 'a'));
        EXPECT_EQ(alias->text().size(), 70); // taken as it is
        EXPECT_EQ(alias->counterLabel()->text(), "70/64");
        // The key brings the text to 71 characters, of which the first 64 stay, so the b goes with
        // the surplus.
        QTest::keyClick(alias->editor(), Qt::Key_B);
        EXPECT_EQ(alias->text(), QString(64, 'a'));
        EXPECT_EQ(alias->counterLabel()->text(), "64/64");
        delete alias;
    }
}

TEST_F(RuneLimitTest, AMultilineFieldRefusesTheNextCharacterAtTheLimit)
{
    AppTextField *about = field(5, 4);
    QTest::keyClicks(about->editor(), "abcdef");
    EXPECT_EQ(about->text(), "abcde");
    EXPECT_EQ(about->textEdit()->textCursor().position(), 5);
    EXPECT_EQ(about->counterLabel()->text(), "5/5");
}
