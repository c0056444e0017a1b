#pragma once

// The entries a bubble's menu offers, in their order, for what the row allows. The bubble shows
// them through Bubble::_menu and runs the one chosen.

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

class Bubble;

struct BubbleMenuEntry {
    QString value; // "select", "reply", "seen", "download", "share", ...
    QString text;
    QString icon;
    bool enabled = true;
    std::optional<bool> checked;
    std::optional<QColor> colour; // none: the menu's own text colour
    // The menu's key of the entry: "bubble-" and the value.
    QString key() const { return QStringLiteral("bubble-") + value; }
};

// The entries for a bubble, given the text its "copy" entry copies.
QList<BubbleMenuEntry> bubbleMenuEntries(const Bubble &bubble, const QString &copyText);

} // namespace doz
