#include "widgets/rune_limit.h"

namespace doz {

int codePointCount(const QString &text)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString firstCodePoints(const QString &text, int count)
{
    qsizetype i = 0;
    for (int taken = 0; taken < count && i < text.size(); ++taken) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++i;
    }
    return text.left(i);
}

TextEditingValue RuneLimit::operator()(const TextEditingValue &before, const TextEditingValue &after) const
{
    if (codePointCount(after.text) <= _limit)
        return after;
    if (codePointCount(before.text) <= _limit && after.text.size() - before.text.size() <= 4)
        return before;
    const QString kept = firstCodePoints(after.text, _limit);
    return {kept, int(kept.size()), int(kept.size())};
}

QString runeCount(const QString &text, int limit)
{
    return QStringLiteral("%1/%2").arg(codePointCount(text)).arg(limit);
}

} // namespace doz
