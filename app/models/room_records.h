#pragma once

// The records around a group call room: the incoming ring, one entry of the joined room's roster and
// one group call of the call history. Tolerant readers: none instead of a failure.

#include "models/json_read.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace doz {

// Whether a text is a person's identity inside a room ("p_" and 16 lower-case hex digits).
bool isRoomIdentity(const QString &text);

// The incoming ring.
struct RoomRing {
    QString roomId;
    QString session;
    QString title;
    qint64 fromId = 0;
    QString fromName;
    Timestamp expiresAt;

    // The longest a ring is held: a larger "expires_in" would overflow the ring timer.
    static constexpr qint64 kLongestMs = 86'400'000;

    // Never throws: none unless every required field is there and valid. The expiry counts from now.
    static std::optional<RoomRing> tryParse(const QJsonValue &value, const Timestamp &now);
    bool operator==(const RoomRing &) const = default;
};

// One member of the joined room's roster, in server order.
struct RoomMember {
    QString identity;
    qint64 id = 0; // the person id
    QString name;
    QString avatar;
    bool keeper = false;

    // Never throws: none unless the value is an object with an identity.
    static std::optional<RoomMember> tryParse(const QJsonValue &value);
    bool operator==(const RoomMember &) const = default;
};

// One group room call of the call history.
struct RoomLogEntry {
    QString id; // the room session id
    QString title;
    std::optional<qint64> groupId;
    bool missed = false;
    Timestamp startedAt = json::yearZero(); // year 0: the server gave no start
    qint64 duration = 0;                    // seconds
    qint64 people = 0;

    // Never throws: none unless the value is an object with a room session id and a valid room id.
    static std::optional<RoomLogEntry> tryParse(const QJsonValue &value);
    bool operator==(const RoomLogEntry &) const = default;
};

} // namespace doz
