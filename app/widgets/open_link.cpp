/*
 * Parses an address strictly, checks its scheme and passes it to the replacement opener if one is
 * set, otherwise to the desktop. Apart from that path, helpers trim sentence punctuation and
 * encode the characters one shared pattern matches.
 */
#include "widgets/open_link.h"

#include <QDesktopServices>

#include <utility>

namespace doz {

namespace {

// Returned by reference, so setLinkOpener assigns to the same object openLink calls.
std::function<void(const QUrl &)> &opener()
{
    static std::function<void(const QUrl &)> fn;
    return fn;
}

bool linkSchemeAllowed(const QUrl &url)
{
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

} // namespace

bool openLink(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || !linkSchemeAllowed(url))
        return false;
    if (opener()) {
        opener()(url);
        // A replacement opener has no result to report, so being called counts as success.
        return true;
    }
    return QDesktopServices::openUrl(url);
}

QString trimLinkEnd(const QString &text)
{
    static const QString sentenceEnds = QStringLiteral(".,;:!?");
    qsizetype end = text.size();
    // "a.b/c?!" becomes "a.b/c"; text made only of these marks becomes empty.
    while (end > 0 && sentenceEnds.contains(text.at(end - 1)))
        --end;
    return text.left(end);
}

void setLinkOpener(std::function<void(const QUrl &)> fn)
{
    opener() = std::move(fn);
}

const QRegularExpression &hiddenInAddresses()
{
    static const QRegularExpression re(
        QStringLiteral("[\\x00-\\x1f\\x7f-\\x9f\\xad\\x{061c}\\x{180e}\\x{200b}-\\x{200f}\\x{202a}-\\x{202e}"
                       "\\x{2060}-\\x{2064}\\x{2066}-\\x{2069}\\x{feff}\\x{0590}-\\x{08ff}\\x{fb1d}-\\x{fdff}"
                       "\\x{fe70}-\\x{fefe}\\x{10800}-\\x{10fff}\\x{1e800}-\\x{1efff}\\x{034f}\\x{115f}\\x{1160}"
                       "\\x{3164}\\x{ffa0}\\x{2800}\\x{fe00}-\\x{fe0f}\\x{e0000}-\\x{e007f}\\x{e0100}-\\x{e01ef}]"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QString shownAddress(const QString &address)
{
    QString out;
    out.reserve(address.size());
    qsizetype pos = 0;
    auto it = hiddenInAddresses().globalMatch(address);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(address).mid(pos, m.capturedStart() - pos);
        // U+200B is E2 80 8B in UTF-8 and comes out as "%E2%80%8B". The uchar cast keeps bytes
        // above 0x7F from turning negative.
        for (const char byte : m.captured(0).toUtf8())
            out += QStringLiteral("%%1").arg(uchar(byte), 2, 16, QLatin1Char('0')).toUpper();
        pos = m.capturedEnd();
    }
    out += QStringView(address).mid(pos);
    return out;
}

} // namespace doz
