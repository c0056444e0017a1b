/*
 * Plays the server's side of a numbered stream of changes. A push raises the pts, logs the frame,
 * updates the chat rows and then sends the frame, or spoils its delivery as the fault asks. Since
 * the log is written first, a client that missed a frame can fetch it from the difference route,
 * page by page. The chat list and the difference read the same rows and the same epoch and pts as
 * the live frames, so the three agree.
 */
#include "support/stand_in_sync.h"

#include "engine/clock.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>

namespace doz::test {

QJsonObject StandInSync::push(const QString &type, Fault fault, qint64 count)
{
    return push(type, QJsonObject(), fault, count);
}

QJsonObject StandInSync::pushMessage(qint64 chatId, qint64 id, const QString &text, bool fromBot,
                                     std::optional<qint64> unread, Fault fault)
{
    // The chat is named by "bot_id", where _record and _difference look for it. The date is in
    // seconds, cut down from the clock's milliseconds.
    QJsonObject message{{"id", id},
                        {"bot_id", chatId},
                        {"sender", fromBot ? "bot" : "user"},
                        {"text", text},
                        {"date", Clock::current().nowMs() / 1000}};
    QJsonObject keys{{"message", message}};
    if (unread)
        keys.insert("unread", *unread);
    return push(QStringLiteral("message"), keys, fault);
}

QJsonObject StandInSync::push(const QString &type, const QJsonObject &keys, Fault fault, qint64 count)
{
    // The frame carries the pts reached after the change: from 10, a count of 2 sends pts 12 with
    // pts_count 2. These keys are set last, so they win over the same names in the given keys.
    _pts += count;
    QJsonObject frame = keys;
    frame.insert("type", type);
    frame.insert("pts", _pts);
    frame.insert("pts_count", count);
    _record(frame);
    // A withheld frame leaves here, so it does not release a frame held for reordering.
    if (fault == withhold) {
        _withheld.append(frame);
        return frame;
    }
    // The frame waits for the next one that is sent: A pushed with reorder and then B arrive as B,
    // A. If one is waiting already, a second reorder goes out at once and brings the first along
    // behind it.
    if (fault == reorder && !_held) {
        _held = frame;
        return frame;
    }
    _server.ws().broadcastJson(frame);
    if (fault == duplicate)
        _server.ws().broadcastJson(frame);
    if (std::optional<QJsonObject> held = std::exchange(_held, std::nullopt))
        _server.ws().broadcastJson(*held);
    return frame;
}

void StandInSync::hello(bool withSync)
{
    QJsonObject frame{{"type", "hello"}};
    if (withSync)
        frame.insert("sync", QJsonObject{{"epoch", _epoch}, {"pts", _pts}});
    _server.ws().broadcastJson(frame);
}

// The log is emptied because its numbers belong to the old epoch. The chat rows stay, and a client
// that still asks with the old epoch is told to reset.
void StandInSync::newEpoch(const QString &epoch, qint64 pts)
{
    _epoch = epoch;
    _pts = pts;
    _log.clear();
}

void StandInSync::_record(const QJsonObject &frame)
{
    _log.append(frame);
    const QJsonValue message = frame.value("message");
    if (frame.value("type").toString() != QLatin1String("message") || !message.isObject())
        return;
    const QJsonObject m = message.toObject();
    const qint64 chat = m.value("bot_id").toInteger();
    auto row = _rows.find(chat);
    // A message for a chat that was never put stays in the log but creates no row, so the
    // difference sends it without a chat.
    if (row == _rows.end())
        return;
    row->insert("last_message", m);
    // The frame's own unread count wins. Without one, a message from the bot adds 1, and one from
    // the user moves the read mark up to itself.
    if (frame.contains("unread"))
        row->insert("unread", frame.value("unread"));
    else if (m.value("sender").toString() == QLatin1String("bot"))
        row->insert("unread", row->value("unread").toInteger() + 1);
    else
        row->insert("read_id", m.value("id"));
    _order.removeAll(chat);
    _order.prepend(chat);
}

void StandInSync::putChat(const QJsonObject &row)
{
    QJsonObject chat;
    for (const char *key : {"bot", "person", "group"}) {
        if (row.value(QLatin1String(key)).isObject())
            chat = row.value(QLatin1String(key)).toObject();
    }
    const qint64 id = chat.value("id").toInteger();
    // A new chat goes to the end of the list, while a known one has its row replaced and keeps its
    // place.
    if (!_rows.contains(id))
        _order.append(id);
    _rows.insert(id, row);
}

// Changes the stored rows only: no frame is sent or logged, so a test that wants clients to hear
// of it has to push one.
void StandInSync::dropChat(qint64 chatId)
{
    _rows.remove(chatId);
    _order.removeAll(chatId);
}

void StandInSync::serve(int pageSize)
{
    _pageSize = pageSize;
    _server.replace("GET", "/api/v1/chats").handle([this](const RecordedRequest &) {
        QJsonArray chats;
        for (qint64 id : std::as_const(_order))
            chats.append(_rows.value(id));
        // The list and its pts come from the same moment, so a client can go on from this pts
        // without a gap.
        return Reply::json(200, QJsonObject{{"chats", chats}, {"sync", QJsonObject{{"epoch", _epoch}, {"pts", _pts}}}});
    });
    _server.replace("GET", "/api/v1/chats/difference").handle([this](const RecordedRequest &request) {
        if (noDifference)
            return Reply::json(404, QJsonObject{{"error", "not found"}});
        return Reply::json(200, _difference(request));
    });
}

QJsonObject StandInSync::_difference(const RecordedRequest &request)
{
    ++_differenceAnswers;
    if (request.queryItem("epoch") != _epoch)
        return QJsonObject{{"epoch", _epoch}, {"pts", _pts}, {"reset", true}};
    const qint64 from = request.queryItem("pts").toLongLong();
    QJsonArray messages;
    QJsonArray deleted;
    QList<qint64> touched;
    qint64 reached = from;
    int taken = 0;
    bool more = false;
    for (const QJsonObject &change : std::as_const(_log)) {
        const qint64 pts = change.value("pts").toInteger();
        if (pts <= from)
            continue;
        // A page is measured in logged changes, not in pts, and "more" is set only when a further
        // change is found. With pages of 2 and changes at 11, 13 and 14, asking from 10 reaches 13
        // with more set; asking from 13 reaches 14 and ends.
        if (taken == _pageSize) {
            more = true;
            break;
        }
        ++taken;
        reached = pts;
        const QString type = change.value("type").toString();
        qint64 chat = change.value("bot_id").toInteger();
        if (type == QLatin1String("message") || type == QLatin1String("message_edited")) {
            messages.append(change.value("message"));
            // Messages carry their chat inside, other changes at the top of the frame. A change of
            // another type still takes a place on the page and moves the reached pts, but adds
            // just its chat row.
            chat = change.value("message").toObject().value("bot_id").toInteger();
        } else if (type == QLatin1String("message_deleted")) {
            deleted.append(QJsonObject{{"chat_id", chat}, {"id", change.value("id")}});
        }
        if (chat && !touched.contains(chat))
            touched.append(chat);
    }
    QJsonArray chats;
    for (qint64 chat : std::as_const(touched)) {
        // Rows are sent as they are now, not as they were at the change, once per chat. A dropped
        // chat is left out.
        if (_rows.contains(chat))
            chats.append(_rows.value(chat));
    }
    return QJsonObject{{"epoch", _epoch},      {"pts", reached},     {"more", more},
                       {"messages", messages}, {"deleted", deleted}, {"chats", chats}};
}

void StandInSync::dropDifferencePage(int page, int bytes)
{
    _faultPage(page, doz::test::Fault::DropMidBody, bytes);
}

void StandInSync::holdDifferencePage(int page)
{
    _faultPage(page, doz::test::Fault::StallBeforeHeaders, 0);
}

// Sets up the route again with plain answers before the chosen page, then the fault, then a plain
// answer for what follows: page 3 means two good answers first. Call it after serve(), which sets
// the page size and takes over the same route. The fault type needs its full name, because inside
// this class Fault means the faults of a push.
void StandInSync::_faultPage(int page, doz::test::Fault fault, int bytes)
{
    Route &route = _server.replace("GET", "/api/v1/chats/difference");
    const auto answer = [this](const RecordedRequest &request) {
        if (noDifference)
            return Reply::json(404, QJsonObject{{"error", "not found"}});
        return Reply::json(200, _difference(request));
    };
    for (int i = 1; i < page; ++i)
        route.handle(answer);
    route.handle(answer, fault, bytes);
    route.handle(answer);
}

void StandInSync::moveChat(qint64 chatId, const QString &home)
{
    // Covers the chat's own address and all below it, but not longer numbers: chat 20 does not
    // catch /chats/200. Group addresses are not matched.
    const QRegularExpression path(QStringLiteral("^/api/v1/(chats|people)/%1(/.*)?$").arg(chatId));
    _server.onMatch("*", path).handle([home](const RecordedRequest &) {
        if (home.isEmpty())
            return Reply::json(404, QJsonObject{{"error", "not here"}, {"code", "bot_not_here"}});
        return Reply::json(421, QJsonObject{{"error", "moved"}, {"home", home}});
    });
}

void serveOrigins(StandIn &server, const QStringList &origins)
{
    QJsonArray list;
    for (const QString &origin : origins)
        list.append(QJsonObject{{"url", origin}});
    server.replace("GET", "/api/v1/servers").json(200, QJsonObject{{"servers", list}});
}

StandInTickets::StandInTickets(StandIn &server, qint64 lifetimeSeconds) : _lifetime(lifetimeSeconds)
{
    server.on("POST", "/api/v1/ticket").handle([this](const RecordedRequest &) {
        // A refused request is not counted, so the tickets given out stay t1, t2 and so on without
        // gaps.
        if (failStatus)
            return Reply::json(failStatus, QJsonObject{{"error", "no ticket"}});
        ++issued;
        // In seconds by the same clock as the messages: at 1000 with a lifetime of 60, the ticket
        // ends at 1060.
        const qint64 expires = Clock::current().nowMs() / 1000 + _lifetime;
        return Reply::json(200, QJsonObject{{"ticket", QStringLiteral("t%1").arg(issued)}, {"expires_at", expires}});
    });
}

} // namespace doz::test
