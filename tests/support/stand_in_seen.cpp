/*
 * Keeps each group's members in the order they last caught up, and answers the seen route from
 * that list. member() has to come before read(), because a read by someone not on the list is
 * dropped. read() moves the reader to the end, and readersOf() filters the list without sorting
 * it.
 */
#include "support/stand_in_seen.h"

#include "models/chat_message.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

namespace doz::test {

StandInSeen::StandInSeen(StandIn &server) : _server(server)
{
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/groups/(\\d+)/messages/(\\d+)/seen$")))
        .handle([this](const RecordedRequest &r) {
            if (receiptsOff)
                return Reply::json(
                    403, QJsonObject{{"error", "Bật \"Đã xem\" để thấy ai đã xem."}, {"code", "receipts_off"}});
            const QStringList parts = r.path.split(QLatin1Char('/'));
            // For "/api/v1/groups/5/messages/40/seen", part 4 is "5" and part 6 is "40", and the
            // members are looked up under chat id -kGroupIdBase - 5.
            const qint64 chat = -kGroupIdBase - parts.at(4).toLongLong();
            if (!_members.contains(chat))
                return Reply::json(404, QJsonObject{{"error", "Không tìm thấy nhóm."}, {"code", "not_found"}});
            return Reply::json(200, QJsonObject{{"seen", readersOf(chat, parts.at(6).toLongLong())}});
        });
}

void StandInSeen::member(qint64 chat, const QJsonObject &person)
{
    _members[chat].append(Reader{person, 0});
}

void StandInSeen::read(qint64 chat, qint64 memberId, qint64 upTo, bool push)
{
    QList<Reader> &members = _members[chat];
    const auto found = std::find_if(members.begin(), members.end(), [memberId](const Reader &reader) {
        return reader.person.value("id").toInteger() == memberId;
    });
    // Reads only move forward: after a read up to 40, another up to 40 or 30 changes no order and
    // pushes no frame.
    if (found == members.end() || found->upTo >= upTo)
        return;
    // Copied first, because erase() invalidates the iterator.
    Reader reader = *found;
    reader.upTo = upTo;
    members.erase(found);
    // The newest reader goes last: the list keeps the order in which members caught up.
    members.append(reader);
    if (push)
        _server.ws().broadcastJson(frame(chat, upTo));
}

QJsonArray StandInSeen::readersOf(qint64 chat, qint64 messageId) const
{
    QJsonArray out;
    for (const Reader &reader : _members.value(chat)) {
        if (reader.upTo >= messageId)
            out.append(reader.person);
    }
    return out;
}

QJsonObject StandInSeen::frame(qint64 chat, qint64 upTo)
{
    return QJsonObject{{"type", "group_seen"}, {"bot_id", chat}, {"up_to", upTo}, {"bot_read_id", upTo}};
}

} // namespace doz::test
