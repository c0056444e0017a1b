#pragma once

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
// sync marks, shown at start before the server answers. Chat rows and messages are kept in the
// JSON maps their records write.
struct ChatCacheData {
    static constexpr int version = 1;
    static constexpr qint64 maxBytes = 8388608; // 8 MiB
    static constexpr int maxChats = 200;
    static constexpr int maxMessagesPerChat = 60;

    qint64 user = 0;
    QString origin;
    QList<QJsonObject> chats;                  // chat rows, in the app's list order
    QMap<qint64, QList<QJsonObject>> messages; // chat id -> messages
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

// What the cache needs of a chat row and a message map.
namespace snapshot {
qint64 chatIdOf(const QJsonObject &summary);
// The home URL given inside the row's party, or a null text.
QString homeOf(const QJsonObject &summary);
// Milliseconds since the epoch of the row's last message; 0 when it has none.
qint64 lastMessageMsOf(const QJsonObject &summary);
// The row's cleared time in milliseconds (rounded down), or none.
std::optional<qint64> clearedMsOf(const QJsonObject &summary);
qint64 messageIdOf(const QJsonObject &message);
// The compact JSON text of a value (objects, arrays, texts, numbers).
QByteArray compact(const QJsonValue &value);
} // namespace snapshot

} // namespace doz
