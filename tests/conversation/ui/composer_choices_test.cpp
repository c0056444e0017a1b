// The choices card: the height its list may take, and one row's text fitted so that the answer
// stays readable.

#include "conversation/ui/composer_choices.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

using namespace doz;

namespace {

// Fixed at 15 px so that the widths measured by widthOf and the widths _line works with come from
// the same font.
QFont rowFont()
{
    QFont font;
    font.setPixelSize(15);
    return font;
}

// Measures with the card's own function, so the room a case works out is in the same numbers as
// the limits it hands to _line.
double widthOf(const QString &text)
{
    return ComposerChoicesCard::_naturalWidth(text, rowFont());
}

} // namespace

TEST(ComposerChoicesTest, TheListTakesAQuarterOfTheRoomWithinOneAndAHalfAndFourRows)
{
    // A quarter of 800 is 200, which is cut to the upper bound of 136 (four rows of 34). A quarter
    // of 180 is 45, raised to 51 (one and a half rows). A quarter of 400 is 100 and lies between
    // the bounds.
    EXPECT_EQ(ComposerChoicesCard::listLimit(800), 136);
    EXPECT_EQ(ComposerChoicesCard::listLimit(180), 51);
    EXPECT_EQ(ComposerChoicesCard::listLimit(400), 100);

    QWidget window;
    window.resize(500, 800);
    QList<ChoiceRow> rows;
    for (int i = 1; i <= 6; ++i)
        rows.append({i, QStringLiteral("«Câu %1» → Đáp án %1").arg(i)});
    auto *card = new ComposerChoicesCard(rows, &window);
    // The card's own height of 300 would give a limit of 75. The heights 136 and 51 expected below
    // can therefore come only from the window's height, 800 and then 180.
    card->resize(500, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(card->list()->height(), 136);
    window.resize(500, 180);
    QCoreApplication::processEvents();
    EXPECT_EQ(card->list()->height(), 51);
    EXPECT_EQ(card->findChild<QLabel *>("choices-card-title")->text(), "Đã chọn 6 phương án");
}

TEST(ComposerChoicesTest, TheRowButtonsRemoveOneOrAll)
{
    // Declared before the card, because the lambdas connected to it write into these by reference.
    QList<qint64> removed;
    int cleared = 0;
    ComposerChoicesCard card({{7, "một"}, {9, "hai"}});
    QObject::connect(&card, &ComposerChoicesCard::removeRequested, &card, [&](qint64 id) { removed.append(id); });
    QObject::connect(&card, &ComposerChoicesCard::clearAllRequested, &card, [&] { ++cleared; });
    EXPECT_EQ(card.findChild<QLabel *>("choices-card-title")->text(), "Đã chọn 2 phương án");
    // The button is found by the row's id. Row 9 is second in the list, so an index sent by
    // mistake would show up as 1.
    auto *drop = card.findChild<QPushButton *>("choices-row-clear-9");
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->toolTip(), "Bỏ chọn");
    drop->click();
    card.findChild<QPushButton *>("choices-clear-all")->click();
    EXPECT_EQ(removed, QList<qint64>{9});
    EXPECT_EQ(cleared, 1);
    // The card reports the wish and leaves its rows alone: even after "clear all" row 7 is still
    // there until the owner supplies new rows.
    EXPECT_NE(card.findChild<QWidget *>("choices-row-7"), nullptr);
}

TEST(ComposerChoicesTest, TheQuestionGivesWayFirstAndTheAnswerKeepsItsShare)
{
    const QFont font = rowFont();
    // Short: everything in full.
    FittedChoiceLine fit = ComposerChoicesCard::_line("«Màu?» → Xanh", font, 400);
    ASSERT_TRUE(fit.matched);
    // The opening guillemet belongs to the head and the closing one to the joiner, so head, joiner
    // and tail put together give the text back.
    EXPECT_EQ(fit.head, "«Màu?");
    EXPECT_EQ(fit.joiner, "» → ");
    EXPECT_EQ(fit.tail, "Xanh");

    // A long question with a short answer in a narrow row: cut with "…", the answer whole.
    const QString longQuestion = QStringLiteral("«Anh chị muốn nhận thông báo vào buổi nào trong ngày");
    fit = ComposerChoicesCard::_line(longQuestion + "» → Sáng", font, 200);
    ASSERT_TRUE(fit.matched);
    EXPECT_TRUE(fit.head.startsWith("«Anh"));
    EXPECT_TRUE(fit.head.endsWith("…"));
    EXPECT_LT(fit.head.size(), longQuestion.size());
    EXPECT_EQ(fit.tail, "Sáng");
    // What the question may take: the 200 px less the joiner and the uncut answer.
    const double room = 200 - widthOf("» → ") - widthOf("Sáng");
    EXPECT_LE(widthOf(fit.head), room);
    // One more cluster would not fit.
    const QString base = fit.head.chopped(1);
    const QString longer = longQuestion.left(base.size() + 1).trimmed() + "…";
    // If the next character is a blank, trimming removes it again and the longer text equals the
    // head. There is then nothing wider to compare.
    if (longer != fit.head) {
        EXPECT_GT(widthOf(longer), room);
    }

    // A long answer keeps at least 60 % of the width.
    fit = ComposerChoicesCard::_line("«Câu hỏi khá dài ở đây» → " + QString(60, 'x'), font, 300);
    // 0.6 × 300 = 180.
    EXPECT_EQ(fit.tailMax, 180);

    // Blanks before the cut are dropped before "…".
    const QString spaced = QStringLiteral("«ab") + QString(40, ' ') + QStringLiteral("cdefghijklmnopqrstuvwxyz");
    // Room for exactly "«ab…" beside the joiner and the answer, with 1 px of slack. The cut falls
    // in the run of 40 blanks.
    const double narrow = widthOf("«ab…") + widthOf("» → ") + widthOf("z") + 1;
    fit = ComposerChoicesCard::_line(spaced + "» → z", font, narrow);
    EXPECT_EQ(fit.head, "«ab…");

    // No joiner, or a guillemet inside the question: one plain line; line breaks become blanks.
    EXPECT_FALSE(ComposerChoicesCard::_line("Chỉ một dòng", font, 300).matched);
    EXPECT_FALSE(ComposerChoicesCard::_line("«A «B» → C", font, 300).matched);
    fit = ComposerChoicesCard::_line("dòng một\n  \ndòng hai", font, 300);
    // The break, the two blanks and the second break become one single blank.
    EXPECT_EQ(fit.plain, "dòng một dòng hai");
}

TEST(ComposerChoicesTest, TheWidthTableEmptiesAtItsLimitAndWhenFontsChange)
{
    const QFont font = rowFont();
    // The table is shared by the whole process and earlier cases have measured texts into it, so
    // it is emptied before counting.
    emit qGuiApp->fontDatabaseChanged();
    EXPECT_EQ(ComposerChoicesCard::widthTableSize(), 0);
    // The numbers 0 to 799 are 800 different texts. Reaching the limit does not empty the table
    // yet.
    for (int i = 0; i < ComposerChoicesCard::kWidthTableLimit; ++i)
        ComposerChoicesCard::_naturalWidth(QString::number(i), font);
    EXPECT_EQ(ComposerChoicesCard::widthTableSize(), 800);
    ComposerChoicesCard::_naturalWidth(QString::number(0), font); // known: served from the table
    EXPECT_EQ(ComposerChoicesCard::widthTableSize(), 800);
    // A new text on a full table empties it first and is then stored itself, hence a size of 1 and
    // not 0 or 801.
    ComposerChoicesCard::_naturalWidth(QStringLiteral("801st"), font);
    EXPECT_EQ(ComposerChoicesCard::widthTableSize(), 1);
    emit qGuiApp->fontDatabaseChanged();
    EXPECT_EQ(ComposerChoicesCard::widthTableSize(), 0);
}
