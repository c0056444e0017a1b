#pragma once

// A chat's pinned messages as the pin bar shows them: the pin-bar reply and the live "pins" event
// both become one PinSnapshot per chat; the pin-bar reply also carries the chat's plan.

#include "models/plan.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct PinEntry {
    qint64 messageId = 0;
    bool remember = false; // the bot always remembers this message
    QString preview;
    QString kind = QStringLiteral("text");

    // None for anything but an object with an integer "message_id" and a numeric "pinned_at".
    static std::optional<PinEntry> tryParse(const QJsonValue &value);
    bool operator==(const PinEntry &) const = default;
};

struct PinSnapshot {
    qint64 total = 0;
    QString etag;
    qint64 rememberCount = 0;
    qint64 rememberChars = 0;
    QList<PinEntry> pins; // in the order received; malformed entries left out

    // Never fails: mistyped fields take their defaults.
    static PinSnapshot fromJson(const QJsonObject &map);
    // The snapshot of a chat without pins.
    static PinSnapshot empty() { return {}; }
    // The form fromJson reads back to an equal snapshot (the device store keeps it so).
    QJsonObject toJson() const;
    bool isPinned(qint64 messageId) const;
    std::optional<PinEntry> entry(qint64 messageId) const;
    bool operator==(const PinSnapshot &) const = default;
};

struct PinBarData : PinSnapshot {
    std::optional<ChatPlan> plan;
    double hiddenAt = 0; // seconds since the epoch, as written; 0 = the plan row was never hidden

    // Throws TypeError when "pins" is not an object.
    static PinBarData fromJson(const QJsonObject &reply);
    bool operator==(const PinBarData &) const = default;
};

} // namespace doz
