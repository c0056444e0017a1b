#include "widgets/open_link.h"

#include <QDesktopServices>

#include <utility>

namespace doz {

namespace {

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
        return true;
    }
    return QDesktopServices::openUrl(url);
}

QString trimLinkEnd(const QString &text)
{
    static const QString sentenceEnds = QStringLiteral(".,;:!?");
    qsizetype end = text.size();
    while (end > 0 && sentenceEnds.contains(text.at(end - 1)))
        --end;
    return text.left(end);
}

void setLinkOpener(std::function<void(const QUrl &)> fn)
{
    opener() = std::move(fn);
}

} // namespace doz
