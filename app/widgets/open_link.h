#pragma once

// Opening an address in the user's browser (xdg-open through the desktop services), and the
// punctuation that ends a sentence cut off an address found in text.

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <functional>

namespace doz {

// Parses the address and hands it to the desktop's opener. Only web and mail addresses go out: a
// file, a share or a custom scheme from a message never reaches the desktop. Answers whether the
// desktop took it.
bool openLink(const QString &address);

// The address with every hidden, direction-changing or right-to-left character percent-encoded
// (its UTF-8 bytes); everything else, "%" included, unchanged.
QString shownAddress(const QString &address);
// Those characters: an address holding one may not be what it seems.
const QRegularExpression &hiddenInAddresses();

// The text without its trailing run of ".", ",", ";", ":", "!" and "?".
QString trimLinkEnd(const QString &text);

// Tests put their own opener in place (an empty function restores the desktop's); it sees only
// the addresses the scheme check let through.
void setLinkOpener(std::function<void(const QUrl &)> opener);

} // namespace doz
