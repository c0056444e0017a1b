#pragma once

// One page of an origin's catch-up difference: the mark it brings the account to, whether the
// origin asks for a full refetch instead or more pages follow, and what changed since the mark
// (messages, deletions, chat rows, removed groups, chats with too many changes, pins, plans and
// the Saved chat's part). A value of the wrong JSON type anywhere fails the whole page.

#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "api/sync_mark.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>

#include <optional>
#include <utility>

namespace doz {

// The Saved chat's part of one difference page of the own origin.
struct SavedDiff {
    QList<ChatMessage> messages;
    QList<qint64> deleted;
    bool tooLong = false;
    bool known = false; // a too-long Saved history may be kept, cut at the stale ids
    QList<qint64> stale;
    std::optional<ChatMessage> lastMessage;

    // Throws TypeError.
    static SavedDiff fromJson(const QJsonObject &map);
    bool operator==(const SavedDiff &) const = default;
};

struct Difference {
    SyncMark mark;
    bool reset = false;
    bool more = false;
    QList<ChatMessage> messages;
    QList<std::pair<qint64, qint64>> deleted; // (chat id, message id)
    QList<ChatSummary> chats;
    QList<qint64> removed;
    QList<qint64> tooLong;
    QList<qint64> pins;
    QList<qint64> plans;
    QList<std::pair<qint64, qint64>> stale; // (chat id, message id)
    QSet<qint64> tooLongKnown;
    std::optional<SavedDiff> saved;

    // Throws TypeError.
    static Difference fromJson(const QJsonObject &map);
    bool operator==(const Difference &) const = default;
};

// Integers of a JSON list: none gives an empty list; anything else but a list of integers throws
// TypeError.
QList<qint64> _ids(const QJsonValue &value);

} // namespace doz
