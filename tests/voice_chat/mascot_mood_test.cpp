// The face a reply's words call for: whole-word phrases, sorry before happy, a negation in front of
// a happy phrase, combining marks joined first, and only the first 240 code points read.

#include "support/print_qstring.h"
#include "voice_chat/mascot_mood.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

namespace doz::test::mascot_mood_cases {
namespace {

const char *name(MascotMood mood)
{
    switch (mood) {
    case MascotMood::neutral:
        return "neutral";
    case MascotMood::happy:
        return "happy";
    case MascotMood::sorry:
        return "sorry";
    }
    return "?";
}

TEST(MascotMoodTest, PhrasesAsWholeWordsSorryFirstAndNegatedHappinessIsNone)
{
    const QString decomposedSorry = QStringLiteral("Xin lo") + QChar(0x0302) + QChar(0x0303) + QStringLiteral("i nhé");
    const QString padding = QStringLiteral("à").repeated(240);
    const QList<std::pair<QString, MascotMood>> cases{
        {QString(), MascotMood::neutral},
        {QStringLiteral("Xin lỗi, tôi không làm được"), MascotMood::sorry},
        {QStringLiteral("Đã xong!"), MascotMood::happy},
        {QStringLiteral("Chưa xong rồi"), MascotMood::neutral},
        {QStringLiteral("chưa hoàn tất"), MascotMood::neutral},
        {QStringLiteral("Không thể hoàn tất"), MascotMood::sorry},
        {QStringLiteral("không, thành công"), MascotMood::happy},
        {decomposedSorry, MascotMood::sorry},
        // o, horn and acute in either order, or a letter that has its tone already, become one ớ.
        {QStringLiteral("chúc mu") + QChar(0x031B) + QChar(0x0300) + QStringLiteral("ng"), MascotMood::happy},
        {QStringLiteral("chu") + QChar(0x0301) + QStringLiteral("c mừng"), MascotMood::happy},
        // Two tones on one letter stay as written, and so the phrase is not there.
        {QStringLiteral("chu") + QChar(0x0301) + QChar(0x0300) + QStringLiteral("c mừng"), MascotMood::neutral},
        {padding.first(239) + QStringLiteral(" đã xong"), MascotMood::neutral},
        {padding.first(200) + QStringLiteral(" đã xong"), MascotMood::happy},
        {QStringLiteral("😀").repeated(230) + QStringLiteral(" đã xong"), MascotMood::happy}, // a pair counts once
        {QStringLiteral("😀").repeated(239) + QStringLiteral(" đã xong"), MascotMood::neutral},
        {QStringLiteral("xong🎉xuôi"), MascotMood::happy},
        {QStringLiteral("Mọi thứ✅"), MascotMood::happy},
        {QStringLiteral("thành côngx"), MascotMood::neutral},
        {QStringLiteral("I'm sorryful"), MascotMood::neutral},
        {QStringLiteral("Tuyệt vời, nhưng sorry"), MascotMood::sorry},
    };
    for (const auto &[text, mood] : cases)
        EXPECT_STREQ(name(moodOf(text)), name(mood)) << text.toStdString();
}

TEST(MascotMoodTest, OccurrencesOverlapSoALaterWholeWordStillCounts)
{
    // The first "xong rồi" sits inside a word; the search goes on one code unit later.
    EXPECT_FALSE(_contains(QStringLiteral("axong rồi"), QStringLiteral("xong rồi")));
    EXPECT_TRUE(_contains(QStringLiteral("axong rồi xong rồi"), QStringLiteral("xong rồi")));
    EXPECT_FALSE(_contains(QStringLiteral("không   thành công"), QStringLiteral("thành công"), true));
    EXPECT_TRUE(_contains(QStringLiteral("không thành công"), QStringLiteral("thành công")));
    EXPECT_EQ(_composeVi(QStringLiteral("o") + QChar(0x0301) + QChar(0x031B)), QStringLiteral("ớ"));
    EXPECT_EQ(_composeVi(QStringLiteral("ó") + QChar(0x031B)), QStringLiteral("ớ"));
    const QString unfit = QStringLiteral("i") + QChar(0x0306) + QChar(0x0301);
    EXPECT_EQ(_composeVi(unfit), unfit); // a breve fits no i: the whole run stays
}

} // namespace
} // namespace doz::test::mascot_mood_cases
