/*
 * Validates room and session ids and reads a call room from JSON. RoomBlock::tryParse refuses the
 * value only when it is no object or has no valid room id; other fields fall back on their own.
 */
#include "models/room_block.h"

#include <QJsonObject>

namespace doz {

using namespace json;

namespace {
// An empty text passes, so callers check the length as well.
bool lowerHex(QStringView s)
{
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}
} // namespace

std::optional<QString> validRoomId(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString s = value.toString();
    if (s.size() != 32 || !lowerHex(s))
        return std::nullopt;
    return s;
}

bool isRoomSessionId(const QString &text)
{
    // 35 is the three characters of the prefix plus 32 digits.
    return text.size() == 35 && text.startsWith(QLatin1String("gc_")) && lowerHex(QStringView(text).mid(3));
}

std::optional<RoomBlock> RoomBlock::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    QJsonValue idValue = at(o, "room_id");
    // The "id" key is tried only when "room_id" is missing or null. A malformed "room_id" refuses
    // the block instead.
    if (idValue.isNull() || idValue.isUndefined())
        idValue = at(o, "id");
    const auto id = validRoomId(idValue);
    if (!id)
        return std::nullopt;
    RoomBlock b;
    b.id = *id;
    const QJsonValue session = at(o, "session");
    // A malformed session is treated like an absent one and leaves the field none.
    if (session.isString() && isRoomSessionId(session.toString()))
        b.session = session.toString();
    b.people = _int(at(o, "people"));
    b.startedAt = timeFromNumber(at(o, "started_at"));
    b.title = tolerantText(at(o, "title"));
    b.groupId = intOrNone(at(o, "group_id"));
    return b;
}

} // namespace doz
