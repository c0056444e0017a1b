/*
 * Reads three call room records from JSON: an incoming ring, a member and a log entry. Each parser
 * checks the identifying fields with the shared id tests, returns none if one is wrong, and reads
 * the rest leniently. A ring also needs the current time, because its lifetime arrives as a number
 * of seconds.
 */
#include "models/room_records.h"

#include "models/chat_summary.h"
#include "models/room_block.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace doz {

using namespace json;

bool isRoomIdentity(const QString &text)
{
    // The anchored pattern must cover the whole text: "p_" and 16 lower-case hex digits, 18
    // characters in all.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("p_[0-9a-f]{16}")));
    return shape.match(text).hasMatch();
}

std::optional<RoomRing> RoomRing::tryParse(const QJsonValue &value, const Timestamp &now)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const std::optional<QString> roomId = validRoomId(at(o, "room_id"));
    const QJsonValue session = at(o, "session");
    const QJsonValue from = at(o, "from");
    const QJsonValue expires = at(o, "expires_in");
    if (!roomId || !session.isString() || !isRoomSessionId(session.toString()) || !from.isObject()
        || !isInt(from.toObject().value(QLatin1String("id"))) || !expires.isDouble())
        return std::nullopt;
    const double seconds = number(expires);
    // Written as a negated comparison so that NaN is refused along with 0 and negative values.
    if (!(seconds > 0))
        return std::nullopt;
    // An overlong lifetime is shortened to the cap before the conversion, not refused.
    const std::optional<qint64> ms = msFromSeconds(std::min(seconds, double(kLongestMs / 1000)));
    if (!ms)
        return std::nullopt;
    const BotInfo person = BotInfo::fromPerson(from.toObject());
    RoomRing ring;
    ring.roomId = *roomId;
    ring.session = session.toString();
    ring.title = tolerantText(at(o, "title"));
    ring.fromId = person.id;
    ring.fromName = person.name();
    // The deadline counts from the caller's now: 30 seconds to live gives now plus 30 seconds.
    ring.expiresAt = now.addMSecs(*ms);
    return ring;
}

std::optional<RoomMember> RoomMember::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue identity = at(o, "p");
    // The identity alone decides; the other fields cannot refuse a member.
    if (!identity.isString() || !isRoomIdentity(identity.toString()))
        return std::nullopt;
    return RoomMember{.identity = identity.toString(),
                      .id = _int(at(o, "id")),
                      .name = tolerantText(at(o, "name")),
                      .avatar = tolerantText(at(o, "avatar")),
                      .keeper = _bool(at(o, "keeper"))};
}

std::optional<RoomLogEntry> RoomLogEntry::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = at(o, "id");
    // The room id must be valid for the entry to count, but it is not stored; the entry is
    // identified by its session id.
    if (!id.isString() || !isRoomSessionId(id.toString()) || !validRoomId(at(o, "room_id")))
        return std::nullopt;
    RoomLogEntry e;
    e.id = id.toString();
    e.title = tolerantText(at(o, "title"));
    e.groupId = intOrNone(at(o, "group_id"));
    e.missed = _bool(at(o, "missed"));
    // An unreadable start becomes yearZero(), so the entry is kept and the field still holds a
    // time.
    e.startedAt = timeFromNumber(at(o, "started_at")).value_or(yearZero());
    e.duration = _int(at(o, "duration"));
    e.people = _int(at(o, "people"));
    return e;
}

} // namespace doz
