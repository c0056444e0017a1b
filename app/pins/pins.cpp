/*
 * Turns the JSON of pinned messages into value types and back. Entries are read one at a time and
 * collected into a snapshot; the reply reader puts the chat's plan and hide time on top of that
 * same snapshot. Mistyped fields fall back to defaults and malformed entries drop out, while a
 * reply whose "pins" is not an object is an error. The writer produces the keys the reader looks
 * for, so the two have to change together.
 */
#include "pins/pins.h"

#include "models/json_read.h"

#include <QJsonArray>

namespace doz {

std::optional<PinEntry> PinEntry::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject map = value.toObject();
    const QJsonValue id = map.value(QLatin1String("message_id"));
    if (!json::isInt(id) || !map.value(QLatin1String("pinned_at")).isDouble())
        return std::nullopt;
    PinEntry entry;
    entry.messageId = id.toInteger();
    entry.remember = json::_bool(map.value(QLatin1String("remember")));
    entry.preview = json::tolerantText(map.value(QLatin1String("preview")));
    entry.kind = json::tolerantText(map.value(QLatin1String("kind")), QStringLiteral("text"));
    return entry;
}

namespace {

qint64 integerOr0(const QJsonValue &value)
{
    return json::isInt(value) ? value.toInteger() : 0;
}

} // namespace

PinSnapshot PinSnapshot::fromJson(const QJsonObject &map)
{
    PinSnapshot out;
    // toObject gives an empty object for a missing or mistyped "remember", so both of its counts
    // then read as 0.
    const QJsonObject remember = map.value(QLatin1String("remember")).toObject();
    out.total = integerOr0(map.value(QLatin1String("total")));
    out.etag = json::tolerantText(map.value(QLatin1String("etag")));
    out.rememberCount = integerOr0(remember.value(QLatin1String("count")));
    out.rememberChars = integerOr0(remember.value(QLatin1String("chars")));
    for (const QJsonValue &item : map.value(QLatin1String("pins")).toArray()) {
        // Three entries with one malformed give two pins, while total stays as it was sent; the
        // two numbers can therefore differ.
        if (auto entry = PinEntry::tryParse(item))
            out.pins.append(*entry);
    }
    return out;
}

QJsonObject PinSnapshot::toJson() const
{
    QJsonArray entries;
    for (const PinEntry &pin : pins) {
        // When it was pinned is not held; the reader only asks that it be a number.
        entries.append(QJsonObject{{"message_id", pin.messageId},
                                   {"pinned_at", 0},
                                   {"remember", pin.remember},
                                   {"preview", pin.preview},
                                   {"kind", pin.kind}});
    }
    return QJsonObject{{"total", total},
                       {"etag", etag},
                       {"remember", QJsonObject{{"count", rememberCount}, {"chars", rememberChars}}},
                       {"pins", entries}};
}

bool PinSnapshot::isPinned(qint64 messageId) const
{
    return entry(messageId).has_value();
}

std::optional<PinEntry> PinSnapshot::entry(qint64 messageId) const
{
    for (const PinEntry &pin : pins) {
        if (pin.messageId == messageId)
            return pin;
    }
    return std::nullopt;
}

PinBarData PinBarData::fromJson(const QJsonObject &reply)
{
    const QJsonValue pins = reply.value(QLatin1String("pins"));
    if (!pins.isObject())
        throw TypeError(QStringLiteral("pins is not an object"));
    PinBarData out;
    // Assigns the base part alone; plan and hiddenAt keep their defaults until the lines below
    // fill them.
    static_cast<PinSnapshot &>(out) = PinSnapshot::fromJson(pins.toObject());
    out.plan = ChatPlan::tryParse(reply.value(QLatin1String("plan")));
    const QJsonValue hidden = reply.value(QLatin1String("hidden_at"));
    out.hiddenAt = hidden.isDouble() ? json::number(hidden) : 0;
    return out;
}

} // namespace doz
