// Putting a chosen command at the head of the composer's text: a command already standing there is
// replaced, its arguments kept; anything else follows the command.

#include "bots/fill_command.h"
#include "support/print_qstring.h"

#include <gtest/gtest.h>

namespace doz::test {

TEST(FillCommand, ReplacesALeadingCommandAndKeepsWhatFollows)
{
    const QString letters65(65, QLatin1Char('a'));
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {"", "/help "},
        {"  hi", "/help hi"},
        {"/start", "/help "},
        {"/start@mybot  ", "/help "},
        {" \t/start@my_bot", "/help "},
        {"/start arg", "/help arg"},
        {"/start   two words", "/help two words"},
        {"/-x", "/help /-x"},
        {"/start@", "/help "},
        {"/start,now", "/help /start,now"},
        {"/" + letters65 + " a", "/help /" + letters65 + " a"},
        {"/" + letters65.left(64) + " a", "/help a"},
        {"hello /start", "/help hello /start"},
    };
    for (const auto &c : cases) {
        const FilledCommand filled = fillCommand(c.text, "/help ");
        EXPECT_EQ(filled.text, c.expected) << c.text.toStdString();
        EXPECT_EQ(filled.caret, filled.text.size()) << c.text.toStdString();
    }
    EXPECT_EQ(fillCommand("", "/help ").caret, 6);
}

TEST(FillCommand, SkipsOnlyAsciiSpaceAndNameCharacters)
{
    EXPECT_EQ(_skipSpace(QString::fromUtf8("\t\n\v\f\r x"), 0), 6);
    EXPECT_EQ(_skipSpace(QString::fromUtf8("\u00a0x"), 0), 0); // a no-break space is not ASCII space
    EXPECT_EQ(_skipName("ab_9-", 0), 4);
    EXPECT_EQ(_skipName(QString::fromUtf8("aé"), 0), 1);
    EXPECT_EQ(_skipName(QString(70, QLatin1Char('z')), 3), 67); // 64 looked at from the start
}

} // namespace doz::test
