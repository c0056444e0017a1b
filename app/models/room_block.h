#pragma once

// The live call room of a group chat, as a chat list row and the "room_state" frame carry it.

#include "models/json_read.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace doz {

// The text when it is a room id (32 lower-case hex digits), else none.
std::optional<QString> validRoomId(const QJsonValue &value);
// Whether a text is a room session id ("gc_" and 32 lower-case hex digits).
bool isRoomSessionId(const QString &text);

struct RoomBlock {
    QString id;
    std::optional<QString> session; // none: the room has no running session
    qint64 people = 0;
    std::optional<Timestamp> startedAt;
    QString title;
    std::optional<qint64> groupId;

    // Never throws: none unless the value is an object with a valid room id.
    static std::optional<RoomBlock> tryParse(const QJsonValue &value);
    bool operator==(const RoomBlock &) const = default;
};

} // namespace doz
