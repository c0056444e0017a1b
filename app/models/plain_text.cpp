/*
 * Turns message text with light markup into plain text and adds the small helpers built on that.
 * plainText walks the fenced blocks, keeps their code as written apart from trailing white space,
 * and passes the text between them to prose, which drops heading leads and then unwraps inline
 * marks. previewText falls back on the raw text when nothing visible is left, and isStartCommand
 * uses the same trimming.
 */
#include "models/plain_text.h"

#include "models/chat_message.h"

#include <QRegularExpression>

namespace doz {

namespace {

// The white space class of the trimming rules, written for a character class.
#define DOZ_SPACE_CLASS                                                                                                \
    "\\x09-\\x0d\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}"

constexpr auto kOptions = QRegularExpression::UseUnicodePropertiesOption;

const QRegularExpression &inlineMarks()
{
    // Group 1 is inline code, group 2 bold text, group 3 a link's label. The address may hold one
    // level of round brackets; deeper nesting leaves the link as written.
    static const QRegularExpression re(
        QStringLiteral("`([^`\\n]+)`|\\*\\*([^*\\n]+)\\*\\*|\\[([^\\[\\]\\n]+)\\]\\((https?://(?:[^" DOZ_SPACE_CLASS
                       "()<>\\[\\]]|\\([^" DOZ_SPACE_CLASS "()<>\\[\\]]*\\))+)\\)"),
        kOptions);
    return re;
}

// Letters are spelled out in both cases instead of matching without case, so that only ASCII
// letters match (no Unicode case folding of "ſ" or the Kelvin sign).
const QRegularExpression &startCommand()
{
    // The white space or end of text after the command keeps "/starting" from matching, while
    // "/start hello" does.
    static const QRegularExpression re(
        QStringLiteral("^/[Ss][Tt][Aa][Rr][Tt](?:@([A-Za-z0-9_]{1,64}))?(?:[ \\t\\n\\r\\f\\x0b]|\\z)"), kOptions);
    return re;
}

#undef DOZ_SPACE_CLASS

// Code is copied as it stands, but bold text and labels go through marks again: "**run `ls`**"
// gives "run ls", while "`**a**`" gives "**a**". The recursion ends because a group is shorter
// than its match.
QString marks(const QString &text)
{
    QString out;
    qsizetype pos = 0;
    auto it = inlineMarks().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(pos, m.capturedStart() - pos);
        if (m.capturedStart(1) >= 0)
            out += m.capturedView(1);
        else if (m.capturedStart(2) >= 0)
            out += marks(m.captured(2));
        else
            out += marks(m.captured(3));
        pos = m.capturedEnd();
    }
    out += QStringView(text).mid(pos);
    return out;
}

QString prose(const QString &text)
{
    QString s = text;
    // Headings go first, while line starts are still those of the source. After marks, the code
    // "`# x`" would read as a heading and lose its "# ".
    s.remove(heading());
    return marks(s);
}

} // namespace

// "\z" rather than "$": the end of the whole text, never before a final line feed.
const QRegularExpression &fencedCode()
{
    static const QRegularExpression re(QStringLiteral("```([^\\n`]*)\\n([\\s\\S]*?)(?:```|\\z)"), kOptions);
    return re;
}

const QRegularExpression &heading()
{
    // The lookbehind holds after a line feed and at the very start of the string, so no multiline
    // option is needed.
    static const QRegularExpression re(QStringLiteral("(?<![^\\n]) {0,3}#{1,6}[ \\t]+"), kOptions);
    return re;
}

bool isWhiteSpace(char32_t c)
{
    // Keep this set equal to DOZ_SPACE_CLASS. It is wider than QChar::isSpace, which leaves out
    // U+001C to U+001F and U+FEFF.
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000
           || c == 0xfeff;
}

QString trimEnd(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && isWhiteSpace(text.at(end - 1).unicode()))
        --end;
    return text.left(end);
}

QString trimSpace(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isWhiteSpace(text.at(start).unicode()))
        ++start;
    return trimEnd(text.mid(start));
}

QString plainText(const QString &text)
{
    QString out;
    qsizetype pos = 0;
    auto it = fencedCode().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString before = prose(text.mid(pos, m.capturedStart() - pos));
        if (!before.isEmpty())
            out += before;
        // The line feed before the closing fence goes, since the one after the fence stays with
        // the following prose; otherwise a blank line would appear there.
        const QString body = trimEnd(m.captured(2));
        if (!body.isEmpty())
            out += body;
        pos = m.capturedEnd();
    }
    out += prose(text.mid(pos));
    return out;
}

QString previewText(const QString &text)
{
    const QString p = plainText(text);
    return trimSpace(p).isEmpty() ? text : p;
}

QString notifyPreview(const QString &text)
{
    constexpr int kPreviewPoints = 200;
    const qsizetype n = text.size();
    qsizetype at = 0;
    // A surrogate pair advances by two units but counts as one point, so the cut cannot split it.
    for (int points = 0; points < kPreviewPoints && at < n; ++points)
        at += at + 1 < n && text.at(at).isHighSurrogate() && text.at(at + 1).isLowSurrogate() ? 2 : 1;
    if (at >= n)
        return text;
    return text.left(at) + QStringLiteral("…");
}

bool isStartCommand(const QString &text, const std::optional<QString> &username)
{
    const QRegularExpressionMatch m = startCommand().match(trimSpace(text));
    if (!m.hasMatch())
        return false;
    // Without a known username, a command addressed to any name is accepted.
    if (m.capturedStart(1) < 0 || !username || username->isEmpty())
        return true;
    return m.captured(1).toLower() == username->toLower();
}

bool isStartMark(const ChatMessage &message, bool isGroup, const std::optional<QString> &botUsername)
{
    return !message.fromBot && !isGroup && !message.file && !message.album && isStartCommand(message.text, botUsername);
}

QString formatVoiceDuration(std::optional<qint64> milliseconds)
{
    if (!milliseconds || *milliseconds < 0)
        return QStringLiteral("—");
    const qint64 ms = *milliseconds;
    // Fractions of a second are cut off: 75,400 ms gives "1:15", and 3,725,000 ms gives "1:02:05".
    const qint64 s = ms / 1000;
    const qint64 h = ms / 3'600'000;
    if (h < 1)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(h)
        .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace doz
