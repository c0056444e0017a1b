#pragma once

// The notices the open conversation reads when chats or messages go away: a chat that is no
// longer available (with the text it shows before closing), and messages deleted from a chat
// (the rows it animates away).

#include <QSet>
#include <QString>

#include <optional>

namespace doz {

struct ChatGone {
    qint64 id = 0;
    bool isGroup = false;
    QString reason;      // "removed", "left", another reason, or ""
    bool silent = false; // the change came from this user: nothing is shown
    // Numbers each notice told, so that the same chat gone twice is told twice.
    quint64 serial = 0;

    // The text shown before the conversation closes; none when silent.
    std::optional<QString> notice() const;
    bool operator==(const ChatGone &) const = default;
};

struct DeletedMessages {
    qint64 chatId = 0;
    QSet<qint64> ids;
    // A history clearing: every message id up to this one counts as deleted.
    std::optional<qint64> upTo;
    bool operator==(const DeletedMessages &) const = default;
};

} // namespace doz
