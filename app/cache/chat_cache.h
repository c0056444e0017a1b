#pragma once

#include "models/chat_summary.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace doz {

// A server origin's sync position as the snapshot keeps it: {"epoch": text, "pts": integer}.
struct SnapshotMark {
    QString epoch;
    qint64 pts = 0;
    bool operator==(const SnapshotMark &) const = default;
};

// One chat snapshot: an account's newest chats, a window of recent messages per chat and the
// sync marks, shown at start before the server answers.
struct ChatCacheData {
    static constexpr int version = 1;
    static constexpr qint64 maxBytes = 8388608; // 8 MiB
    static constexpr int maxChats = 200;
    static constexpr int maxMessagesPerChat = 60;

    qint64 user = 0;
    QString origin;
    QList<ChatSummary> chats;                  // in the app's list order
    QMap<qint64, QList<ChatMessage>> messages; // chat id -> messages
    QMap<QString, SnapshotMark> marks;         // home URL ("" = own origin) -> sync position
    QMap<qint64, QString> homes;               // chat id -> home URL
    QMap<qint64, bool> hasOlder;               // chat id -> older messages exist beyond the kept ones

    // None unless the document is a whole version-1 snapshot of this user and origin.
    static std::optional<ChatCacheData> fromJson(const QJsonValue &json, const QString &origin, qint64 user);
    QJsonObject toJson() const;
    // The snapshot as UTF-8 JSON, cut to the 200 newest chats, 60 newest messages each, and 8 MiB.
    QByteArray encodeBounded() const { return pack().text; }

    // The bounded text with the size the encoder counted while it cut (equal to the text's length).
    struct Packed {
        QByteArray text;
        qint64 counted = 0;
    };
    Packed pack() const;
};

namespace snapshot {
// The compact JSON text of a value (objects, arrays, texts, numbers).
QByteArray compact(const QJsonValue &value);
} // namespace snapshot

} // namespace doz
