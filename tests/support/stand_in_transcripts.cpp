/*
 * Answers the requests that edit or remake a voice message's transcript. idsOf() turns the request
 * path into a chat and message id, and _answer() looks the message up with them, changes the
 * transcript nested under file and voice, stores the result, tells the callbacks and answers with
 * the whole message. Edits and retries share that one path and differ only in what they may touch
 * and write.
 */
#include "support/stand_in_transcripts.h"

#include <QRegularExpression>

namespace doz::test {

namespace {

constexpr qint64 kTranscriptGroupBase = 1'000'000'000'000;

// The chat and message ids of ".../(people|groups|chats)/<chat>/messages/<id>/transcript...".
QPair<qint64, qint64> idsOf(const RecordedRequest &request)
{
    // The path starts with a slash, so part 0 is empty: /api/v1/groups/5/messages/9/transcript
    // gives groups at 3, 5 at 4 and 9 at 6, hence the ids -1000000000005 and 9.
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const qint64 chat = parts.value(4).toLongLong();
    return {parts.value(3) == QLatin1String("groups") ? -kTranscriptGroupBase - chat : chat,
            parts.value(6).toLongLong()};
}

} // namespace

StandInTranscripts::StandInTranscripts(StandIn &server)
{
    const QString messages = QStringLiteral("^/api/v1/(chats|people|groups)/(-?\\d+)/messages/(\\d+)");
    server.onMatch("POST", QRegularExpression(messages + QStringLiteral("/transcript$")))
        .handle([this](const RecordedRequest &r) { return _answer(r, false); });
    server.onMatch("POST", QRegularExpression(messages + QStringLiteral("/transcript/retry$")))
        .handle([this](const RecordedRequest &r) { return _answer(r, true); });
}

void StandInTranscripts::put(const QJsonObject &message)
{
    // The key has to equal what idsOf() makes of the path, so a group's message needs the negative
    // chat id in bot_id.
    _messages.insert({message.value("bot_id").toInteger(), message.value("id").toInteger()}, message);
}

QJsonObject StandInTranscripts::message(qint64 chat, qint64 id) const
{
    return _messages.value({chat, id});
}

Reply StandInTranscripts::_answer(const RecordedRequest &request, bool retry)
{
    if (accept && !accept(request))
        return Reply::json(401, QJsonObject{{"error", "Phiên đăng nhập đã hết hạn."}});
    if (failStatus != 0)
        return Reply::json(failStatus, QJsonObject{{"error", failText}});
    const QPair<qint64, qint64> ids = idsOf(request);
    // The server's own copy first: it may have changed since it was put here (heard, say).
    std::optional<QJsonObject> held = messageOf ? messageOf(ids.first, ids.second) : std::nullopt;
    if (held && held->value("file").toObject().value("kind").toString() != QLatin1String("voice"))
        held.reset();
    if (!held && _messages.contains(ids))
        held = _messages.value(ids);
    if (!held)
        return Reply::json(404, QJsonObject{{"error", "Tin này không còn nữa"}});
    QJsonObject message = *held;
    QJsonObject file = message.value("file").toObject();
    QJsonObject voice = file.value("voice").toObject();
    if (retry) {
        voice.insert("transcript", retryGives);
    } else {
        // Only an edit is refused for a bot's message; a retry may remake it.
        if (message.value("sender").toString() == QLatin1String("bot"))
            return Reply::json(403, QJsonObject{{"error", "Không sửa được chữ của tin này"}});
        const QString text = request.json().toObject().value("text").toString();
        QJsonObject transcript = voice.value("transcript").toObject();
        transcript.insert("status", "ok");
        transcript.insert("text", rewrite ? rewrite(text) : text);
        transcript.insert("edited", true);
        voice.insert("transcript", transcript);
    }
    // Qt's JSON objects are values, so the changed copies are put back from the inside out.
    file.insert("voice", voice);
    message.insert("file", file);
    // Stored before the callbacks run, so message() already gives the new state inside them.
    _messages.insert(ids, message);
    if (changed)
        changed(message);
    if (pushFrame)
        pushFrame(QJsonObject{{"type", "message_edited"}, {"message", message}});
    return Reply::json(200, QJsonObject{{"message", message}});
}

} // namespace doz::test
