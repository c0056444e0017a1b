// Endpoints of calls, voice and files: TURN tickets, call reports and history, group call rooms,
// read-aloud voices and sessions, listened marks and transcripts, storage, share links and the
// messages shared in a person chat.
#include "api/api.h"

#include "api/api_parse.h"
#include "models/room_records.h"

#include <QJsonArray>

#include <cmath>

namespace doz {

using namespace endpoint;

// --- Records --------------------------------------------------------------------------------------

CallLogEntry CallLogEntry::fromJson(const QJsonObject &map)
{
    CallLogEntry e;
    e.id = json::strictText(map, "id");
    e.peer = BotInfo::fromPerson(requiredObject(map, "peer"));
    // Only the exact string "in" makes a call incoming. A missing direction, another type or
    // another word counts as outgoing, with no error.
    e.incoming = map.value(QLatin1String("direction")) == QJsonValue(QStringLiteral("in"));
    e.video = json::_bool(map.value(QLatin1String("video")));
    e.outcome = json::defaultedText(map, "outcome", QStringLiteral("failed"));
    // An absent start is accepted and becomes time 0, but null is not the same as absent:
    // isUndefined() is false for it, so null or a string throws. A number that cannot be turned
    // into milliseconds also ends as time 0 through value_or.
    const QJsonValue started = map.value(QLatin1String("started_at"));
    if (!started.isUndefined() && !started.isDouble())
        throw TypeError(QStringLiteral("\"started_at\" must be a number"));
    e.startedAt = json::timeFromMs(json::msFromSeconds(started.toDouble(0)).value_or(0));
    const QJsonValue duration = map.value(QLatin1String("duration"));
    if (!duration.isUndefined() && !duration.isDouble())
        throw TypeError(QStringLiteral("\"duration\" must be a number"));
    // Rounding comes first, halves away from zero, so 12.5 is stored as 13 seconds and an absent
    // duration as 0. The clamp must stay before the cast, because converting a double outside the
    // range of qint64 is undefined behaviour. Multiplying by 1.0 makes the bounds doubles, as
    // qBound needs arguments of one type.
    const double seconds = std::round(duration.toDouble(0));
    e.duration = std::isfinite(seconds) ? qint64(qBound(-json::kMaxSeconds * 1.0, seconds, json::kMaxSeconds * 1.0))
                                        : 0;
    return e;
}

SpeechStart SpeechStart::fromJson(const QJsonObject &reply)
{
    SpeechStart s;
    s.sessionId = json::strictText(reply, "sid");
    const QJsonValue segments = reply.value(QLatin1String("segments"));
    // An absent key reads as undefined, which is not a double either, so this one test refuses
    // both a missing and a mistyped count. The durations of CallLogEntry are looser and let an
    // absent value pass.
    if (!segments.isDouble())
        throw TypeError(QStringLiteral("\"segments\" must be a number"));
    s.segments = json::_int(segments);
    s.voice = ttsVoiceOf(reply.value(QLatin1String("voice")));
    s.stream = json::_bool(reply.value(QLatin1String("stream")));
    return s;
}

// --- One-to-one calls -----------------------------------------------------------------------------

QCoro::Task<QJsonObject> Api::turnTicket()
{
    auto task = _send("POST", "/api/v1/calls/turn");
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

// Each part is sent only when it is set, so a report with a rating and no quality carries just
// "rating", and a report with neither still sends an empty object.
QCoro::Task<> Api::reportCall(QString callId, std::optional<int> rating, std::optional<QJsonObject> quality)
{
    QJsonObject body;
    if (rating)
        body.insert(QStringLiteral("rating"), *rating);
    if (quality)
        body.insert(QStringLiteral("quality"), *quality);
    auto task = _send("POST", ApiPath("/api/v1/calls/") + pathText(callId) + "/report", {.body = body});
    co_await std::move(task);
}

// The two cursor parts are independent here: either is added when given and nothing requires them
// together. With neither, the request names only the page size and the capabilities.
QCoro::Task<CallHistory> Api::callHistory(int pageSize, std::optional<qint64> before, std::optional<QString> beforeId)
{
    Query query = _caps();
    if (before)
        query.append({QStringLiteral("before"), QString::number(*before)});
    if (beforeId)
        query.append({QStringLiteral("before_id"), *beforeId});
    query.append({QStringLiteral("limit"), QString::number(pageSize)});
    auto task = _get("/api/v1/calls", {.query = query});
    const QJsonObject answer = co_await std::move(task);

    CallHistory out;
    // Calls and rooms treat bad entries differently. An object here without a valid id or peer
    // throws and the whole page fails, while an unreadable room below is skipped and the rest of
    // the page survives.
    for (const QJsonObject &call : lenientObjects(answer.value(QLatin1String("calls"))))
        out.calls.append(CallLogEntry::fromJson(call));
    out.missed = truncatedCount(answer, "missed");
    // The count stays none when the key is absent or not a number, so the caller can tell an
    // answer without a room count from a count of 0.
    const QJsonValue roomMissed = answer.value(QLatin1String("room_missed"));
    if (roomMissed.isDouble())
        out.roomMissed = json::_int(roomMissed);
    // The entries it cannot read are dropped one by one.
    for (const QJsonValue &room : answer.value(QLatin1String("rooms")).toArray())
        if (std::optional<RoomLogEntry> entry = RoomLogEntry::tryParse(room))
            out.rooms.append(std::move(*entry));
    co_return out;
}

QCoro::Task<> Api::callsSeen()
{
    auto task = _send("POST", "/api/v1/calls/seen");
    co_await std::move(task);
}

QCoro::Task<qint64> Api::clearCalls()
{
    auto task = _send("DELETE", "/api/v1/calls");
    const QJsonObject answer = co_await std::move(task);
    // The result is the missed count taken from the answer, not the number of removed entries.
    // deleteCall reads its result the same way.
    co_return truncatedCount(answer, "missed");
}

QCoro::Task<qint64> Api::deleteCall(QString entryId)
{
    auto task = _send("DELETE", ApiPath("/api/v1/calls/") + pathText(entryId), {.query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return truncatedCount(answer, "missed");
}

// --- Group call rooms -----------------------------------------------------------------------------

QCoro::Task<QJsonObject> Api::createGroupCall(qint64 groupId, QString deviceId, QString publicKey)
{
    // The group id goes into the path unchanged, so it has to be the server's group id. A group
    // chat id, which forwardToGroup converts before use, would address the wrong path.
    auto task = _send(
        "POST", ApiPath("/api/v1/groups/") + groupId + "/call",
        {.body = QJsonObject{{QStringLiteral("public_key"), publicKey}, {QStringLiteral("device_id"), deviceId}},
         .query = _caps()});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<QJsonObject> Api::joinCallRoom(QString roomId, QString deviceId, QString publicKey)
{
    // The body has the same two keys as in createGroupCall. The room id is text, so it passes
    // through pathText before it joins the path, unlike the numeric group id there.
    auto task = _send(
        "POST", ApiPath("/api/v1/call-rooms/") + pathText(roomId) + "/join",
        {.body = QJsonObject{{QStringLiteral("public_key"), publicKey}, {QStringLiteral("device_id"), deviceId}},
         .query = _caps()});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<> Api::declineGroupCall(QString callId)
{
    auto task = _send("POST", ApiPath("/api/v1/group-calls/") + pathText(callId) + "/decline", {.query = _caps()});
    co_await std::move(task);
}

QCoro::Task<> Api::manageCallRoom(QString roomId, QString action, QString identity)
{
    // Action and identity are forwarded as given, and the answer is dropped. A caller learns of a
    // refusal only through an exception from the awaited task.
    auto task = _send("POST", ApiPath("/api/v1/call-rooms/") + pathText(roomId) + "/manage",
                      {.body = QJsonObject{{QStringLiteral("action"), action}, {QStringLiteral("identity"), identity}},
                       .query = _caps()});
    co_await std::move(task);
}

// --- Voice ----------------------------------------------------------------------------------------

QCoro::Task<VoiceList> Api::voices()
{
    auto task = _get("/api/v1/voices");
    const QJsonObject answer = co_await std::move(task);
    co_return VoiceList::fromJson(answer);
}

QCoro::Task<SpeechStart> Api::startSpeech(qint64 chatId, qint64 messageId, QString voice, bool voiceMode)
{
    // Streaming is requested on every start, but what counts afterwards is the "stream" value of
    // the reply, which SpeechStart carries back.
    QJsonObject body{{QStringLiteral("voice"), voice}, {QStringLiteral("stream"), true}};
    // The key is left out when voice mode is off; false is never sent.
    if (voiceMode)
        body.insert(QStringLiteral("voice_mode"), true);
    auto task = _send("POST", chatPath(chatId) + "/messages/" + messageId + "/speech", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    co_return SpeechStart::fromJson(answer);
}

QCoro::Task<> Api::markListened(qint64 chatId, qint64 messageId)
{
    // People see the listened mark through their own client; nothing to tell the server.
    if (isPerson(chatId))
        co_return;
    // An empty object is sent as the body, whereas callsSeen passes no body at all.
    auto task = _send("POST", chatPath(chatId) + "/messages/" + messageId + "/listened", {.body = QJsonObject{}});
    co_await std::move(task);
}

// The answer carries the whole message, not just its transcript, so the caller can replace its
// copy with the result. An answer without a "message" object throws.
QCoro::Task<ChatMessage> Api::retryTranscript(qint64 chatId, qint64 messageId)
{
    auto task = _send("POST", chatPath(chatId) + "/messages/" + messageId + "/transcript/retry",
                      {.body = QJsonObject{}});
    const QJsonObject answer = co_await std::move(task);
    co_return ChatMessage::fromJson(requiredObject(answer, "message"));
}

QCoro::Task<ChatMessage> Api::editTranscript(qint64 chatId, qint64 messageId, QString text)
{
    auto task = _send("POST", chatPath(chatId) + "/messages/" + messageId + "/transcript",
                      {.body = QJsonObject{{QStringLiteral("text"), text}}});
    const QJsonObject answer = co_await std::move(task);
    co_return ChatMessage::fromJson(requiredObject(answer, "message"));
}

// --- Storage, share links and shared messages ----------------------------------------------------

QCoro::Task<QJsonObject> Api::storageGet(QStringList subPath, Query query)
{
    // The reply is handed on undecoded, as in the other storage and share calls, so checking its
    // fields is left to the caller.
    auto task = _get(withSegments("/api/v1/storage", subPath), {.query = query});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<QJsonObject> Api::storageDelete(QJsonObject selection)
{
    auto task = _send("POST", "/api/v1/storage/delete", {.body = selection});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<QJsonObject> Api::shareGet(QStringList subPath, Query query)
{
    auto task = _get(withSegments("/api/v1/share-links", subPath), {.query = query});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

// Method and body are both the caller's choice. A body of none is passed on as none and is not
// turned into an empty object.
QCoro::Task<QJsonObject> Api::shareSend(QByteArray method, QStringList subPath, std::optional<QJsonObject> body)
{
    auto task = _send(method, withSegments("/api/v1/share-links", subPath), {.body = body});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

// The person chat id is used directly in the people path, without the conversion that group chat
// ids need.
QCoro::Task<QList<ChatMessage>> Api::shared(qint64 personChatId, QString kind, qint64 before)
{
    Query query{{QStringLiteral("type"), kind}};
    // Zero or a negative value means no cursor, so the key is left out: before = 0 asks with the
    // type alone, before = 500 adds "before=500".
    if (before > 0)
        query.append({QStringLiteral("before"), QString::number(before)});
    auto task = _get(ApiPath("/api/v1/people/") + personChatId + "/shared", {.query = query});
    const QJsonObject answer = co_await std::move(task);
    QList<ChatMessage> out;
    for (const QJsonObject &m : lenientObjects(answer.value(QLatin1String("messages"))))
        out.append(ChatMessage::fromJson(m));
    co_return out;
}

} // namespace doz
