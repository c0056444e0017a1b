/*
 * Swaps a leading slash command for another by scanning past the old one and joining what follows
 * to the new text.
 */
#include "bots/fill_command.h"

#include <algorithm>

namespace doz {

namespace {

constexpr int kMaxCommandName = 64;

bool asciiSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 32 || (u >= 9 && u <= 13);
}

bool nameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

} // namespace

int _skipSpace(const QString &text, int start)
{
    int i = start;
    while (i < text.size() && asciiSpace(text.at(i)))
        ++i;
    return i;
}

int _skipName(const QString &text, int start)
{
    int i = start;
    // Added as qsizetype, so a large start cannot overflow int.
    const int end = std::min<qsizetype>(text.size(), qsizetype(start) + kMaxCommandName);
    while (i < end && nameChar(text.at(i)))
        ++i;
    return i;
}

FilledCommand fillCommand(const QString &text, const QString &command)
{
    int i = _skipSpace(text, 0);
    if (i < text.size() && text.at(i) == QLatin1Char('/')) {
        int p = _skipName(text, i + 1);
        if (p < text.size() && text.at(p) == QLatin1Char('@'))
            p = _skipName(text, p + 1);
        // In "/start@my_bot arg" the name ends at 13, on a space, and only "arg" is kept.
        // "/home/x" stops at the second slash, so i stays 0 and the whole text remains as the
        // argument.
        if (p == text.size() || asciiSpace(text.at(p)))
            i = p;
    }
    const QString next = command + text.mid(_skipSpace(text, i));
    return {next, int(next.size())};
}

} // namespace doz
