/*
 * Relays call signalling between accounts and keeps the call history that the REST routes return.
 * Frames arrive from WebSocket connections or from in-process local sides; both are wrapped as a
 * Line, so _onFrame treats them alike and _toAccount finds every open line of an account. An
 * invite creates the call record, later frames are matched to it by "call_id", and the first
 * "call_end" writes an entry into both people's history. The history, the missed counters and the
 * switches for faults are plain state that tests set and the handlers read.
 */
#include "support/stand_in_calls.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace doz::test {

StandInCalls::StandInCalls(StandIn &server) : _server(server)
{
    // _context is the receiver, so the connection to the hub ends when it is destroyed. Text that
    // is not a JSON object gives an empty object, which _onFrame drops for lack of a type.
    QObject::connect(&server.ws(), &WsHub::received, &_context, [this](WsConnection *connection, const QString &text) {
        _onFrame(Line{connection}, QJsonDocument::fromJson(text.toUtf8()).object());
    });
    server.on("POST", QStringLiteral("/api/v1/calls/turn")).handle([this](const RecordedRequest &r) {
        return _turn(r);
    });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/calls/([^/]+)/report$")))
        .handle([this](const RecordedRequest &r) { return _report(r); });
    server.on("GET", QStringLiteral("/api/v1/calls")).handle([this](const RecordedRequest &r) { return _page(r); });
    server.on("DELETE", QStringLiteral("/api/v1/calls/*")).handle([this](const RecordedRequest &r) {
        return _deleteOne(r);
    });
    // Clears the caller's calls and rooms together with both counters, so the 0 in the answer
    // agrees with what the next page will report.
    server.on("DELETE", QStringLiteral("/api/v1/calls")).handle([this](const RecordedRequest &r) {
        const qint64 account = _caller(r);
        history.remove(account);
        rooms.remove(account);
        missed.remove(account);
        roomMissed.remove(account);
        return Reply::json(200, QJsonObject{{"missed", 0}});
    });
    // Marks calls as seen by dropping the two counters; the history itself stays.
    server.on("POST", QStringLiteral("/api/v1/calls/seen")).handle([this](const RecordedRequest &r) {
        const qint64 account = _caller(r);
        missed.remove(account);
        roomMissed.remove(account);
        return Reply::json(200, QJsonObject{{"ok", true}});
    });
}

Reply StandInCalls::_report(const RecordedRequest &request)
{
    static const QRegularExpression path(QStringLiteral("^/api/v1/calls/([^/]+)/report$"));
    const QJsonObject body = request.json().toObject();
    const QJsonObject quality = body.value("quality").toObject();
    int status = 200;
    // Counts down, so a value of 2 makes the next two reports answer 404 and the third be judged
    // normally. This goes before the level check, so a report that meets both conditions gets 404.
    if (unknownCalls > 0) {
        --unknownCalls;
        status = 404;
    } else if (refuseLevels && (quality.contains("tx_level") || quality.contains("rx_level"))) {
        status = 400;
    }
    // Refused reports are recorded too, with the status they got, so a test can follow a client's
    // retries.
    reports.append({path.match(request.path).captured(1), body, status});
    if (status != 200)
        return Reply::json(status, QJsonObject{{"error", status == 404 ? "unknown call" : "bad quality"}});
    return Reply::json(200, QJsonObject{{"ok", true}});
}

// callerOf decides by request when it is set; otherwise each request counts as coming from
// accountId. The result 0 means nobody is signed in, which _page and _turn answer with 401.
qint64 StandInCalls::_caller(const RecordedRequest &request) const
{
    return callerOf ? callerOf(request) : accountId;
}

QJsonObject StandInCalls::entry(const QString &id, const QJsonObject &peer, bool incoming, const QString &outcome,
                                double startedAt, double duration)
{
    return QJsonObject{{"id", id},
                       {"peer", peer},
                       {"direction", incoming ? "in" : "out"},
                       {"video", false},
                       {"outcome", outcome},
                       {"started_at", startedAt},
                       {"duration", duration}};
}

// Keeps the list newest first, the order _page relies on for paging. An entry with the same start
// time goes after those already there: adding 200 to 300, 200, 100 puts it in third place.
void StandInCalls::addCall(qint64 account, const QJsonObject &call)
{
    QList<QJsonObject> &list = history[account];
    const double at = call.value("started_at").toDouble();
    qsizetype place = 0;
    while (place < list.size() && list[place].value("started_at").toDouble() >= at)
        ++place;
    list.insert(place, call);
    const QString outcome = call.value("outcome").toString();
    // Only incoming calls that were neither answered nor declined count as missed; an outgoing
    // call nobody took does not raise the caller's counter.
    if (call.value("direction").toString() == QLatin1String("in") && outcome != QLatin1String("answered")
        && outcome != QLatin1String("declined"))
        ++missed[account];
}

// Goes to the front without comparing times, so rooms have to be added oldest first to be listed
// newest first.
void StandInCalls::addRoom(qint64 account, const QJsonObject &room, bool missedRoom)
{
    rooms[account].prepend(room);
    if (missedRoom)
        ++roomMissed[account];
}

Reply StandInCalls::_page(const RecordedRequest &request)
{
    const qint64 account = _caller(request);
    if (account == 0)
        return Reply::json(401, QJsonObject{{"error", "unauthorized"}});
    const QList<QJsonObject> list = history.value(account);
    // Without a limit a page holds up to 30 calls.
    const qsizetype limit = request.hasQuery("limit") ? request.queryItem("limit").toLongLong() : 30;
    qsizetype from = 0;
    if (request.hasQuery("before")) {
        // Past the named entry when it is still there, else past everything that started since.
        const QString beforeId = request.queryItem("before_id");
        const double before = request.queryItem("before").toDouble();
        // Starting at the end makes the page empty when the loop finds no place to begin.
        from = list.size();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!beforeId.isEmpty() && list[i].value("id").toString() == beforeId) {
                // The named entry was the last of the previous page, so this one begins right
                // after it.
                from = i + 1;
                break;
            }
            // Strictly older: with starts 300, 200, 100 and before=200 the page begins at 100. The
            // first hit is the newest such entry because the list is sorted.
            if (beforeId.isEmpty() && list[i].value("started_at").toDouble() < before) {
                from = i;
                break;
            }
        }
    }
    QJsonArray calls;
    for (qsizetype i = from; i < list.size() && calls.size() < limit; ++i)
        calls.append(list[i]);
    QJsonObject reply{{"calls", calls}, {"missed", missed.value(account)}};
    // Rooms are not paged; they come with the first page and are left out when "before" is given.
    if (!request.hasQuery("before")) {
        QJsonArray roomList;
        for (const QJsonObject &room : rooms.value(account))
            roomList.append(room);
        reply.insert("rooms", roomList);
        reply.insert("room_missed", roomMissed.value(account));
    }
    return Reply::json(200, reply);
}

Reply StandInCalls::_deleteOne(const RecordedRequest &request)
{
    const qint64 account = _caller(request);
    const QString id = request.path.section(u'/', -1);
    // Calls and rooms are both searched because the path does not say which kind the id belongs
    // to. An unknown id removes nothing and is still answered with 200.
    history[account].removeIf([&id](const QJsonObject &call) { return call.value("id").toString() == id; });
    rooms[account].removeIf([&id](const QJsonObject &room) { return room.value("id").toString() == id; });
    return Reply::json(200, QJsonObject{{"missed", missed.value(account)}});
}

// Takes the frame by value, so the caller's copy stays without the count and can be reused for the
// other account.
QJsonObject StandInCalls::_counted(QJsonObject frame, qint64 account) const
{
    frame.insert("missed", missed.value(account));
    return frame;
}

// Writes one finished call into both histories, each side seeing the other as the peer. The call
// has to carry its answer time already if it was answered, as that decides outcome and duration.
void StandInCalls::_ended(const QString &id, const Call &call, const QString &reason)
{
    const bool answered = call.answeredAt.has_value();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    // The wall clock may be set back during a call, so the duration is kept from going below zero.
    const double duration = answered ? std::max(0.0, now - *call.answeredAt) : 0;
    const QString callerOutcome = answered                              ? QStringLiteral("answered")
                                  : reason == QLatin1String("declined") ? QStringLiteral("declined")
                                  : reason == QLatin1String("busy")     ? QStringLiteral("busy")
                                                                        : QStringLiteral("missed");
    // The callee sees "answered" and "declined" as the caller does, but the rest as missed: a call
    // ended with "busy" is "busy" for the caller and "missed" for the callee.
    const QString calleeOutcome = answered || reason == QLatin1String("declined") ? callerOutcome
                                                                                  : QStringLiteral("missed");
    const double started = call.startedAt > 0 ? call.startedAt : now;
    addCall(call.caller, entry(id, _person(call.callee), false, callerOutcome, started, duration));
    // The incoming entry may raise the callee's missed counter inside addCall.
    addCall(call.callee, entry(id, _person(call.caller), true, calleeOutcome, started, duration));
}

QString StandInCalls::turnUser(qint64 expiry, qint64 account)
{
    // The expiry comes first, so account 7 with expiry 1700000600 gives "1700000600:7".
    return QStringLiteral("%1:%2").arg(expiry).arg(account);
}

// The password is the Base64 of an HMAC-SHA1 over the user name, the shared-secret scheme TURN
// servers support. A server holding the same secret can recompute it, so the user must be passed
// exactly as it goes into the ticket.
QString StandInCalls::turnCredential(const QString &user)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(user.toUtf8(), QByteArray(kTurnSecret), QCryptographicHash::Sha1).toBase64());
}

Reply StandInCalls::_turn(const RecordedRequest &request)
{
    // A scripted failure wins over the account check, so it shows even for a caller who is not
    // signed in.
    if (failStatus != 0)
        return Reply::json(failStatus, QJsonObject{{"error", "Chưa lấy được vé TURN"}});
    const qint64 account = callerOf ? callerOf(request) : accountId;
    if (account == 0)
        return Reply::json(401, QJsonObject{{"error", "unauthorized"}});
    return Reply::json(200, ticketFor(account));
}

QJsonObject StandInCalls::ticketFor(qint64 account) const
{
    // A TURN server checks the expiry against its own wall clock.
    const qint64 lifetime = ttl.isDouble() ? std::llround(ttl.toDouble()) : 600;
    const QString user = turnUser(QDateTime::currentSecsSinceEpoch() + lifetime, account);
    const QString host = QStringLiteral("%1:%2").arg(turnHost).arg(turnPort);
    // The default list has a STUN entry with "urls" as a string and a TURN entry with "urls" as an
    // array, so a client has to read both forms. A set iceServers replaces the whole list.
    QJsonObject reply{
        {"ice_servers", iceServers.value_or(QJsonArray{
                            QJsonObject{{"urls", QStringLiteral("stun:") + host}},
                            QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:%1?transport=udp").arg(host)}},
                                        {"username", user},
                                        {"credential", turnCredential(user)}},
                        })},
    };
    // Undefined leaves the field out; a JSON null would still be sent.
    if (!ttl.isUndefined())
        reply.insert("ttl", ttl);
    if (expiresAt)
        reply.insert("expires_at", *expiresAt);
    return reply;
}

// Gives the frames in the order they came in, including those for calls the relay does not know.
QList<QJsonObject> StandInCalls::sentBy(qint64 account, const QString &type) const
{
    QList<QJsonObject> out;
    for (const Sent &s : sent) {
        if (s.account == account && s.frame.value("type").toString() == type)
            out << s.frame;
    }
    return out;
}

// Concerns WebSocket connections alone; local sides of the account stay open.
void StandInCalls::dropSockets(qint64 account)
{
    for (WsConnection *connection : _server.ws().connections()) {
        if (connection->isOpen() && _accountOf(connection) == account)
            connection->drop();
    }
}

int StandInCalls::addLocalSide(qint64 account, std::function<void(const QJsonObject &)> deliver)
{
    _locals.append({account, std::move(deliver)});
    // The index serves as the side's handle for sendFrom and removeLocalSide.
    return int(_locals.size() - 1);
}

void StandInCalls::removeLocalSide(int side)
{
    // The slot is emptied, not erased, because erasing would shift the indexes held by later
    // sides. An emptied slot has no deliver function, which _open reads as closed.
    if (side >= 0 && side < _locals.size())
        _locals[side] = LocalSide{};
}

void StandInCalls::sendFrom(int side, const QJsonObject &frame)
{
    // Frames from a removed side are dropped here, so a late sender does no harm.
    if (_open(Line{nullptr, side}))
        _onFrame(Line{nullptr, side}, frame);
}

qint64 StandInCalls::_accountOf(const WsConnection *connection) const
{
    // The account comes from the bearer token of the handshake, with 7 as the length of "Bearer ".
    // Without accountOf or such a header the result is 0, and _onFrame then ignores the
    // connection's frames.
    const QByteArray value = connection->handshake().headers.value("authorization");
    if (!accountOf || !value.startsWith("Bearer "))
        return 0;
    return accountOf(QString::fromUtf8(value.mid(7)));
}

qint64 StandInCalls::_accountOf(const Line &line) const
{
    if (line.connection)
        return _accountOf(line.connection);
    // A closed local side counts as no account; this check also guards the index.
    return _open(line) ? _locals[line.local].account : 0;
}

bool StandInCalls::_open(const Line &line) const
{
    if (line.connection)
        return line.connection->isOpen();
    return line.local >= 0 && line.local < _locals.size() && bool(_locals[line.local].deliver);
}

void StandInCalls::_send(const Line &line, const QJsonObject &frame)
{
    if (line.connection) {
        line.connection->sendJson(frame);
        return;
    }
    // Later, as a socket would bring it, and never into a side that has gone meanwhile.
    QTimer::singleShot(0, &_context, [this, side = line.local, frame] {
        if (_open(Line{nullptr, side}))
            _locals[side].deliver(frame);
    });
}

QJsonObject StandInCalls::_person(qint64 account) const
{
    if (personOf)
        return personOf(account);
    return QJsonObject{{"id", account}, {"name", QStringLiteral("Người %1").arg(account)}};
}

// Sends to each open line of the account apart from the excepted one and returns how many there
// were. _onFrame uses that number to tell whether an invite reached anybody.
int StandInCalls::_toAccount(qint64 account, const QJsonObject &frame, const Line &except)
{
    QList<Line> lines;
    for (WsConnection *connection : _server.ws().connections())
        lines.append(Line{connection});
    for (int side = 0; side < _locals.size(); ++side)
        lines.append(Line{nullptr, side});
    int reached = 0;
    for (const Line &line : std::as_const(lines)) {
        if (line != except && _open(line) && _accountOf(line) == account) {
            _send(line, frame);
            ++reached;
        }
    }
    return reached;
}

void StandInCalls::_onFrame(const Line &from, const QJsonObject &frame)
{
    const QString type = frame.value("type").toString();
    const qint64 account = _accountOf(from);
    // Frames that are not about calls, and those from unknown accounts, are neither recorded nor
    // relayed.
    if (!type.startsWith(QLatin1String("call_")) || account == 0)
        return;
    // Recorded before the call is looked up, so sentBy also shows frames the relay goes on to
    // ignore.
    sent.append({account, frame});
    const QString id = frame.value("call_id").toString();
    const QJsonObject confirmed{{"type", "calls"}, {"call", QJsonObject{{"id", id}}}};

    if (type == QLatin1String("call_invite")) {
        const qint64 callee = frame.value("peer_id").toInteger();
        // The call starts out unanswered and not ended, with its start time in seconds.
        _calls.insert(id, Call{account, callee, {}, {}, false, double(QDateTime::currentMSecsSinceEpoch()) / 1000});
        // The caller's line gets "call_sent" before "call_alerting", and the second only if at
        // least one line of the callee was open. With nobody there the call still exists and waits
        // for a "call_end".
        _send(from, QJsonObject{{"type", "call_sent"}, {"call_id", id}, {"peer", _person(callee)}});
        QJsonObject invite{{"type", "call_invite"}, {"call_id", id}, {"from", _person(account)}};
        if (!expiresIn.isUndefined())
            invite.insert("expires_in", expiresIn);
        if (_toAccount(callee, invite, Line{}) > 0)
            _send(from, QJsonObject{{"type", "call_alerting"}, {"call_id", id}});
        return;
    }
    // The frames below need the record made by the invite; for an unknown id they go unanswered.
    if (!_calls.contains(id))
        return;
    Call &call = _calls[id];
    const bool fromCaller = account == call.caller;
    const qint64 other = fromCaller ? call.callee : call.caller;
    const QString device = frame.value("device_id").toString();

    if (type == QLatin1String("call_ringing")) {
        // Remembers which line this device rings on. The caller's later SDP and ICE frames name
        // the device and are sent to that line alone.
        _devices.insert(device, from);
        _toAccount(call.caller, frame, Line{});
    } else if (type == QLatin1String("call_sdp") || type == QLatin1String("call_ice")) {
        // Frames from the callee go to every open line of the caller. In the other direction, a
        // device that has not rung yet, or whose line has closed, gets nothing and the frame is
        // dropped.
        if (!fromCaller) {
            _toAccount(call.caller, frame, Line{});
        } else if (const Line target = _devices.value(device); _open(target)) {
            _send(target, frame);
        }
    } else if (type == QLatin1String("call_answer")) {
        // The first answer wins. A second device answering the same call changes nothing, nor does
        // an answer that arrives after the end.
        if (!call.answeredDevice.isEmpty() || call.ended)
            return;
        call.answeredDevice = device;
        call.answeredAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
        _toAccount(call.caller, {{"type", "call_answer"}, {"call_id", id}, {"device_id", device}, {"p2p", p2p}},
                   Line{});
        // The answering line gets its own confirmation, and the callee's other lines learn that
        // the call was taken. Passing from as the exception keeps the answering device from being
        // told to stop ringing.
        _send(from, QJsonObject{{"type", "call_answered"}, {"call_id", id}, {"p2p", p2p}});
        _toAccount(call.callee,
                   {{"type", "call_taken"}, {"call_id", id}, {"device_label", frame.value("device_label")}}, from);
    } else if (type == QLatin1String("call_update")) {
        _toAccount(other, frame, Line{});
    } else if (type == QLatin1String("call_resume")) {
        // A client that reconnects after the end gets the same "calls" frame that confirms an end,
        // without the missed count, in place of "call_resumed".
        if (call.ended) {
            _send(from, confirmed);
            return;
        }
        QJsonObject resumed{{"type", "call_resumed"}, {"call_id", id}};
        // A call still ringing is resumed without these two fields, which tells the client it has
        // not been answered.
        if (call.answeredAt) {
            resumed.insert("answered_at", *call.answeredAt);
            resumed.insert("peer_device_id", call.answeredDevice);
        }
        _send(from, resumed);
    } else if (type == QLatin1String("call_end")) {
        // Both sides may hang up at nearly the same time. The first "call_end" writes the history
        // and informs the other side; a repeated one just gets the confirmation below.
        if (!call.ended) {
            call.ended = true;
            // Has to come before the counted frames: it may raise the callee's missed counter, and
            // _counted reads the value afterwards.
            _ended(id, call, frame.value("reason").toString());
            QJsonObject end{{"type", "call_end"}, {"call_id", id}, {"reason", frame.value("reason")}};
            if (endCode)
                end.insert("code", *endCode);
            // The end goes out before the history notice, so the other side hears the reason
            // first.
            _toAccount(other, end, Line{});
            _toAccount(other, _counted(confirmed, other), Line{});
        }
        // Outside the check above, so a client that repeats its "call_end" because it saw no
        // confirmation still gets one.
        _toAccount(account, _counted(confirmed, account), Line{});
    }
}

} // namespace doz::test
