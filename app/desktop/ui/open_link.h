#pragma once

// Opening an address in the user's browser (xdg-open through the desktop services).

#include <QString>
#include <QUrl>

#include <functional>

namespace doz {

// Parses the address as a URI and hands it to the desktop's opener.
void openLink(const QString &address);

// Tests put their own opener in place (an empty function restores the desktop's).
void setLinkOpener(std::function<void(const QUrl &)> opener);

} // namespace doz
