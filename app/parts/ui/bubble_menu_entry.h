#pragma once

// One entry of a message row's menu. Features hand theirs to the row's menu (downloads, sharing,
// pins, reading aloud), so the entry sits under both the features and the rows.

#include <QColor>
#include <QString>

#include <optional>

namespace doz {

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

} // namespace doz
