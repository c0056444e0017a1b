/*
 * Makes a file name from elsewhere fit to be written. Code points are dropped or replaced first,
 * then the ends are trimmed, device names are prefixed, and last the length is cut. The order
 * matters, because each step relies on the result of the one before.
 */
#include "files/save_file.h"

#include <QList>
#include <QStringList>

#include <algorithm>

namespace doz {

namespace {

bool isInvisibleControl(char32_t c)
{
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isReplaced(char32_t c)
{
    switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

bool isTrimmed(QChar c)
{
    return c == QLatin1Char('.') || c.isSpace() || c == QChar(0xFEFF);
}

QString trimDotsAndSpace(const QString &text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isTrimmed(text.at(from)))
        ++from;
    while (to > from && isTrimmed(text.at(to - 1)))
        --to;
    return text.mid(from, to - from);
}

int utf8Bytes(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

int utf8Length(const QString &text)
{
    return int(text.toUtf8().size());
}

// Only the part before the first dot counts, without trailing space and in any case: "con.txt" and
// "nul .log" are reserved. COM and LPT need exactly one digit from 1 to 9 or a superscript 1, 2 or
// 3, so "COM10" passes.
bool isReservedDeviceName(const QString &name)
{
    QString head = name.section(QLatin1Char('.'), 0, 0);
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    head = head.toUpper();
    static const QStringList plain{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                   QStringLiteral("NUL")};
    if (plain.contains(head))
        return true;
    if (head.size() != 4 || !(head.startsWith(QLatin1String("COM")) || head.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar last = head.at(3);
    return (last >= QLatin1Char('1') && last <= QLatin1Char('9')) || last == QChar(0x00B9) || last == QChar(0x00B2)
           || last == QChar(0x00B3);
}

} // namespace

QString _utf8Prefix(const QString &text, int maxBytes)
{
    QString out;
    int used = 0;
    const QList<uint> points = text.toUcs4();
    for (const uint point : points) {
        const char32_t c = char32_t(point);
        const int need = utf8Bytes(c);
        // Stops at the first code point that doesn't fit and never splits one: "aệb" within 3
        // bytes gives "a", as "ệ" needs 3 more.
        if (used + need > maxBytes)
            break;
        used += need;
        out.append(QString::fromUcs4(&c, 1));
    }
    while (!out.isEmpty() && isTrimmed(out.back()))
        out.chop(1);
    return out;
}

QString _fileExtension(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString segment = path.mid(cut + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" gives ".gz", while ".profile", "name." and a name without a dot give nothing.
    if (dot <= 0 || dot == segment.size() - 1)
        return QString();
    return segment.mid(dot);
}

QString safeFileName(const QString &name)
{
    QString cleaned;
    cleaned.reserve(name.size());
    for (const uint point : name.toUcs4()) {
        const char32_t c = char32_t(point);
        if (isInvisibleControl(c))
            continue;
        if (isReplaced(c))
            cleaned.append(QLatin1Char('_'));
        else
            cleaned.append(QString::fromUcs4(&c, 1));
    }
    // Trimming follows replacement, so "../x" becomes ".._x" and then "_x".
    cleaned = trimDotsAndSpace(cleaned);
    if (cleaned.isEmpty())
        return QStringLiteral("tep");
    // Prefixed before the length check, so the underscore is counted in the limit.
    if (isReservedDeviceName(cleaned))
        cleaned.prepend(QLatin1Char('_'));
    if (utf8Length(cleaned) <= kSafeNameMaxBytes)
        return cleaned;

    // The stem gives way to keep the extension: 200 letters and ".txt" leave 180 - 4 = 176 bytes
    // for the stem.
    const qsizetype dot = cleaned.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? cleaned.mid(dot) : QString();
    const int extensionBytes = utf8Length(extension);
    // An extension that fills the limit alone can't be kept, so the name is cut as a whole.
    if (extensionBytes >= kSafeNameMaxBytes)
        return _utf8Prefix(cleaned, kSafeNameMaxBytes);
    QString stem = _utf8Prefix(dot > 0 ? cleaned.left(dot) : cleaned, kSafeNameMaxBytes - extensionBytes);
    // The stem is empty when its first character needs more bytes than are left. At least one byte
    // is left here, so the underscore fits.
    if (stem.isEmpty())
        stem = QStringLiteral("_");
    return stem + extension;
}

} // namespace doz
