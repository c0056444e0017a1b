/*
 * Sends an address, parsed as a QUrl, to the function set through setLinkOpener(), or to
 * QDesktopServices while that function is empty.
 */
#include "desktop/ui/open_link.h"

#include <QDesktopServices>

#include <utility>

namespace doz {

namespace {
std::function<void(const QUrl &)> &opener()
{
    static std::function<void(const QUrl &)> fn;
    return fn;
}
} // namespace

void openLink(const QString &address)
{
    const QUrl url(address);
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
}

void setLinkOpener(std::function<void(const QUrl &)> fn)
{
    opener() = std::move(fn);
}

} // namespace doz
