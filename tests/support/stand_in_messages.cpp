/*
 * Answers a client's send, edit, forward, save, file and voice requests from memory, so tests can
 * check what became of them. A request passes the optional gate set up in the constructor, then a
 * handler works out the chat, looks for an earlier answer under the same chat and client id, and
 * otherwise builds messages through one shared routine that numbers, keeps and echoes them. Copies
 * of file messages take a second path: they wait in a queue until the test finishes or fails them.
 * Hooks and switches are read while a request is answered, so a test may change them between
 * requests.
 */
#include "support/stand_in_messages.h"

#include "engine/clock.h"
#include "support/stand_in_sync.h"
#include "support/stand_in_uploads.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace doz::test {

namespace {

// Group ids are folded into the same number line as chats and people by going below minus this
// base, so group 7 cannot be taken for person 7.
constexpr qint64 kServerGroupBase = 1'000'000'000'000;

// Opens the pattern with ^ but leaves the end open: callers append the tail and the closing $. The
// optional minus sign lets negative ids through.
QString chatPaths()
{
    return QStringLiteral("^/api/v1/(chats|people|groups)/(-?\\d+)");
}

QJsonArray arrayOf(const QList<QJsonObject> &messages)
{
    QJsonArray out;
    for (const QJsonObject &message : messages)
        out.append(message);
    return out;
}

} // namespace

// The routes capture this object, so it must outlive the requests the server hands to them. Ids
// are handed out by incrementing first, so a firstId of 20000 gives the first message id 20001.
StandInMessages::StandInMessages(StandIn &server, qint64 firstId) : _server(server), _nextId(firstId)
{
    // Wraps a member function as a route handler. The accept hook is looked up on each request,
    // not here, so a test can set it after construction; a refused request reaches no answer
    // method and leaves no message or count behind.
    const auto gated = [this](Reply (StandInMessages::*answer)(const RecordedRequest &)) -> Handler {
        return [this, answer](const RecordedRequest &r) {
            if (accept && !accept(r))
                return Reply::json(401, QJsonObject{{"error", "Phiên đăng nhập đã hết hạn."}});
            return (this->*answer)(r);
        };
    };
    server.onMatch("POST", QRegularExpression(chatPaths() + QStringLiteral("/messages$")))
        .handle(gated(&StandInMessages::text));
    server.onMatch("PUT", QRegularExpression(chatPaths() + QStringLiteral("/messages/(\\d+)$")))
        .handle(gated(&StandInMessages::editText));
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/(people|groups)/(-?\\d+)/forward$")))
        .handle(gated(&StandInMessages::forward));
    server.on("POST", "/api/v1/saved/save").handle(gated(&StandInMessages::save));
    server.onMatch("POST", QRegularExpression(chatPaths() + QStringLiteral("/files$")))
        .handle(gated(&StandInMessages::files));
    server.onMatch("POST", QRegularExpression(chatPaths() + QStringLiteral("/voice$")))
        .handle(gated(&StandInMessages::voice));
}

// Splitting "/api/v1/groups/7/messages" at the slashes gives an empty first part, so index 3 is
// "groups" and index 4 is "7", which becomes -1000000000007. The same path under "people" or
// "chats" gives plain 7.
qint64 StandInMessages::chatOf(const RecordedRequest &request)
{
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const qint64 id = parts.value(4).toLongLong();
    return parts.value(3) == QLatin1String("groups") ? -kServerGroupBase - id : id;
}

// Counts by "bot_id", the field that holds the chat id here. File copies still waiting in the
// queue are not counted until finishCopies() makes them.
int StandInMessages::madeIn(qint64 chat) const
{
    return int(std::count_if(_made.cbegin(), _made.cend(),
                             [chat](const QJsonObject &m) { return m.value("bot_id").toInteger() == chat; }));
}

// The one place where messages come into being: the answers and finishCopies() go through it, so
// numbering, the kept list, echoes and onMade stay in step. It does not check for repeats; callers
// look up the client id first and store the result afterwards.
QJsonObject StandInMessages::make(qint64 chat, const QString &text, const QString &clientId, const QJsonObject &file,
                                  const QJsonObject &extra)
{
    // The clock gives milliseconds and the message date is in whole seconds, so 1500 ms becomes 1.
    // The kept text is the rewritten one, so answers and echoes show the rewrite too.
    QJsonObject message{{"id", ++_nextId},
                        {"bot_id", chat},
                        {"sender", "user"},
                        {"text", rewrite ? rewrite(chat, text) : text},
                        {"date", Clock::current().nowMs() / 1000}};
    if (!clientId.isEmpty())
        message.insert("client_id", clientId);
    if (!file.isEmpty()) {
        QJsonObject stored = file;
        // A file that comes without an id gets one from the message number, such as "f20001" for
        // message 20001; an id supplied by receiptFile is left alone.
        if (!stored.contains("id"))
            stored.insert("id", QStringLiteral("f%1").arg(_nextId));
        message.insert("file", stored);
    }
    // Extra fields go in last and replace a field of the same name. finishCopies() uses this to
    // hand over a whole "file" object without the id step above.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        message.insert(it.key(), it.value());
    // Kept before the echo and the callback, so code run from onMade already finds the message in
    // made() and madeIn().
    _made.append(message);
    if (echoes) {
        // The client id is taken off a copy, so the kept message and the HTTP answer still carry
        // it.
        QJsonObject echo = message;
        if (echoWithoutClientId)
            echo.remove("client_id");
        echoes->push("message", QJsonObject{{"message", echo}}, echoTwice ? StandInSync::duplicate : StandInSync::none);
    }
    if (onMade)
        onMade(message);
    return message;
}

// Goes straight to text(), without the accept gate the constructor puts around its own routes.
// Requests with a receipt work here too, since text() passes them on.
Handler StandInMessages::handler()
{
    return [this](const RecordedRequest &r) { return text(r); };
}

Reply StandInMessages::text(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    // Texts and stored uploads are posted to the same path; the presence of this field alone
    // decides which kind of message is made.
    if (body.contains("file_receipt"))
        return receipt(request);
    const qint64 chat = chatOf(request);
    const QString clientId = body.value("client_id").toString();
    QJsonObject message;
    // The key pairs the chat with the client id, so one client id used in two chats makes two
    // messages. An empty client id is neither looked up nor stored, so such requests make a new
    // message each time.
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend()) {
        message = known->first();
    } else {
        message = make(chat, body.value("text").toString(), clientId);
        if (body.value("reply_to").isDouble())
            message.insert("reply_to", body.value("reply_to").toInteger());
        if (!clientId.isEmpty())
            _byClientId.insert({chat, clientId}, {message});
    }
    // Removed after the message is stored, so only this answer loses the client id; the lookup
    // table, the kept message and the echo are untouched.
    if (!echoClientIds)
        message.remove("client_id");
    return Reply::json(200, QJsonObject{{"message", message}});
}

Reply StandInMessages::receipt(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    // Counted before the repeat lookup, so a retry takes a number of its own. With deletedReceipts
    // = {2}, sending one receipt twice makes a message first and answers 410 the second time. A
    // refusal makes and stores nothing.
    if (deletedReceipts.contains(++_receipts))
        return Reply::json(410, QJsonObject{{"error", "Tin nhắn đã bị xoá."}, {"code", "message_deleted"}});
    const qint64 chat = chatOf(request);
    const QString clientId = body.value("client_id").toString();
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Reply::json(200, QJsonObject{{"message", known->first()}});
    const QString upload = StandInUploads::uploadOf(body.value("file_receipt").toString());
    QJsonObject file = receiptFile ? receiptFile(upload) : QJsonObject();
    // Without a hook, or when it returns an empty object, the upload id serves as the file name so
    // the message still has a file.
    if (file.isEmpty())
        file = QJsonObject{{"name", upload}};
    // Replaces a "kind" the hook may have given: "image/png" becomes "photo", while another type
    // or a missing one becomes "document".
    const QString mime = file.value("mime").toString();
    file.insert("kind", mime.startsWith("image/") ? "photo" : "document");
    QJsonObject extra;
    if (body.value("album").isString())
        extra.insert("album", body.value("album"));
    if (body.value("reply_to").isDouble())
        extra.insert("reply_to", body.value("reply_to").toInteger());
    const QJsonObject message = make(chat, body.value("caption").toString(), clientId, file, extra);
    if (!clientId.isEmpty())
        _byClientId.insert({chat, clientId}, {message});
    return Reply::json(200, QJsonObject{{"message", message}});
}

Reply StandInMessages::editText(const RecordedRequest &request)
{
    const qint64 chat = chatOf(request);
    const qint64 id = request.path.section(QLatin1Char('/'), -1).toLongLong();
    const QString text = request.json().toObject().value("text").toString();
    // Walks the kept messages by reference, so the edit shows in made() afterwards. Chat and id
    // must both match. No live frame is sent for an edit.
    for (QJsonObject &message : _made) {
        if (message.value("bot_id").toInteger() == chat && message.value("id").toInteger() == id) {
            message.insert("text", text);
            message.insert("edited", true);
            message.insert("edit_date", Clock::current().nowMs() / 1000);
            return Reply::json(200, QJsonObject{{"message", message}});
        }
    }
    // A message the stand-in did not make: answered as the server would after the edit.
    return Reply::json(200, QJsonObject{{"message", QJsonObject{{"id", id},
                                                                {"bot_id", chat},
                                                                {"sender", "user"},
                                                                {"text", text},
                                                                {"edited", true},
                                                                {"edit_date", Clock::current().nowMs() / 1000},
                                                                {"date", Clock::current().nowMs() / 1000}}}});
}

// Works in two passes: first it resolves the sources, then it makes or queues the copies. A
// missing or deleted source therefore refuses the request before a copy exists, and since nothing
// is stored under the client id, a retry is judged afresh.
std::variant<StandInMessages::Copied, Reply> StandInMessages::copies(qint64 target, qint64 sourceChat,
                                                                     const QJsonArray &ids, const QString &clientId)
{
    // A repeat returns the first answer as it was, including its "copying" count, even if those
    // copies have been finished or failed since.
    const auto known = _byClientId.constFind({target, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Copied{*known, _copyingByClientId.value({target, clientId})};
    QList<QJsonObject> sources;
    for (const QJsonValue &id : ids) {
        // Placeholder source for tests without a sourceOf hook. It has no "file", so such copies
        // are made at once.
        QJsonObject source{{"id", id.toInteger()}, {"text", QStringLiteral("bản sao của %1").arg(id.toInteger())}};
        if (sourceOf) {
            const std::optional<QJsonObject> found = sourceOf(sourceChat, id.toInteger());
            if (!found)
                return Reply::json(404, QJsonObject{{"error", "Tin gốc không còn."}, {"code", "message_gone"}});
            if (found->value("deleted").toBool())
                return Reply::json(410, QJsonObject{{"error", "Tin nhắn đã bị xoá."}, {"code", "message_deleted"}});
            source = *found;
        }
        sources.append(source);
    }
    Copied out;
    for (const QJsonObject &source : std::as_const(sources)) {
        // Gives each copy its own client id, since one request can make several: "abc" copying
        // message 12 of chat 5 yields "abc:5:12". A request without a client id makes copies
        // without one.
        const QString copyId =
            clientId.isEmpty()
                ? QString()
                : QStringLiteral("%1:%2:%3").arg(clientId).arg(sourceChat).arg(source.value("id").toInteger());
        // Files take the server a while: their copies come later, over the live connection.
        if (sourceOf && source.contains("file")) {
            _later.append({target, sourceChat, copyId, source});
            ++out.copying;
            continue;
        }
        out.made.append(make(target, source.value("text").toString(), copyId));
    }
    if (!clientId.isEmpty()) {
        _byClientId.insert({target, clientId}, out.made);
        _copyingByClientId.insert({target, clientId}, out.copying);
    }
    // Called after the queue and the repeat tables are filled, so the callback may itself call
    // finishCopies() or failCopies(). The answer still reports the count taken here.
    if (out.copying > 0 && onCopying)
        onCopying();
    return out;
}

// Turns either outcome of copies() into a reply: a refusal goes out unchanged, otherwise the
// finished copies are listed beside the number still to come.
Reply StandInMessages::copiedReply(std::variant<Copied, Reply> copied)
{
    if (Reply *refused = std::get_if<Reply>(&copied))
        return *refused;
    const Copied &made = std::get<Copied>(copied);
    return Reply::json(200, QJsonObject{{"messages", arrayOf(made.made)}, {"copying", made.copying}});
}

Reply StandInMessages::forward(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    return copiedReply(copies(chatOf(request), body.value("from_chat").toInteger(), body.value("ids").toArray(),
                              body.value("client_id").toString()));
}

// The path names no chat, so the target comes from savedChatId, which the test must set before the
// request. The source fields are called "chat" and "message_ids" here, against "from_chat" and
// "ids" in a forward.
Reply StandInMessages::save(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    return copiedReply(copies(savedChatId, body.value("chat").toInteger(), body.value("message_ids").toArray(),
                              body.value("client_id").toString()));
}

// The hook replaces the broadcast rather than adding to it: with pushFrame set, these frames do
// not go to the sockets.
void StandInMessages::push(const QJsonObject &frame)
{
    if (pushFrame)
        pushFrame(frame);
    else
        _server.ws().broadcastJson(frame);
}

int StandInMessages::finishCopies()
{
    // The queue is emptied before the loop, so copying() is already 0 when onMade runs, and copies
    // queued meanwhile wait for the next call.
    const QList<LaterCopy> later = std::exchange(_later, {});
    for (const LaterCopy &copy : later) {
        // The copy shares the source's stored file and its album.
        QJsonObject extra{{"file", copy.source.value("file")}};
        if (copy.source.contains("album"))
            extra.insert("album", copy.source.value("album"));
        // The file travels in the extra fields with the file argument left empty, so the copy
        // keeps the source's file id instead of getting a new one.
        const QJsonObject message = make(copy.target, copy.source.value("text").toString(), copy.clientId, {}, extra);
        // With echoes set, make() has already sent the live frame; pushing here as well would
        // deliver it twice.
        if (!echoes)
            push(QJsonObject{{"type", "message"}, {"message", message}});
    }
    return int(later.size());
}

// Drops the queued copies without making messages. Each frame names the target chat and the source
// message, as there is no copy id to refer to.
int StandInMessages::failCopies()
{
    const QList<LaterCopy> later = std::exchange(_later, {});
    for (const LaterCopy &copy : later)
        push(QJsonObject{{"type", "copy_failed"},
                         {"bot_id", copy.target},
                         {"source_id", copy.source.value("id").toInteger()},
                         {"source_chat", copy.sourceChat}});
    return int(later.size());
}

Reply StandInMessages::files(const RecordedRequest &request)
{
    const qint64 chat = chatOf(request);
    const MultipartPart *clientPart = request.part("client_id");
    const QString clientId = clientPart ? QString::fromUtf8(clientPart->data) : QString();
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Reply::json(200, QJsonObject{{"messages", arrayOf(*known)}});
    // Checked after the repeat lookup, so a batch made earlier is still answered in full. Nothing
    // is stored, so the same client id can make its files once the switch is off.
    if (emptyFiles)
        return Reply::json(200, QJsonObject{{"messages", QJsonArray()}});
    const MultipartPart *captionPart = request.part("caption");
    QString caption = captionPart ? QString::fromUtf8(captionPart->data) : QString();
    QList<QJsonObject> out;
    for (const MultipartPart &part : request.parts) {
        if (part.name != QLatin1String("file"))
            continue;
        // The exchange hands the caption to the first file and leaves an empty one for the rest:
        // two files with the caption "trip" get the texts "trip" and "". The files of a batch
        // share one client id, and a repeat answers the whole list.
        out.append(make(chat, std::exchange(caption, QString()), clientId,
                        QJsonObject{{"name", part.filename},
                                    {"mime", QString::fromUtf8(part.contentType)},
                                    {"size", part.data.size()},
                                    {"kind", "document"}}));
    }
    if (!clientId.isEmpty())
        _byClientId.insert({chat, clientId}, out);
    return Reply::json(200, QJsonObject{{"messages", arrayOf(out)}});
}

Reply StandInMessages::voice(const RecordedRequest &request)
{
    // Comes before anything is read or counted, so a refused voice request changes neither
    // receipts() nor voices().
    if (voiceMissing)
        return Reply::raw(voiceMissing, QByteArray());
    const qint64 chat = chatOf(request);
    const QList<MultipartPart> &parts = request.parts;
    // Reads a field from the multipart parts if there are any, otherwise from the JSON body, so
    // the code below serves both forms.
    const auto field = [&](const char *name) -> QJsonValue {
        if (!parts.isEmpty()) {
            const MultipartPart *part = request.part(QLatin1String(name));
            return part ? QJsonValue(QString::fromUtf8(part->data)) : QJsonValue();
        }
        return request.json().toObject().value(QLatin1String(name));
    };
    // Multipart values arrive as strings and JSON ones as numbers; "1500" and 1500 both give 1500.
    const auto number = [](const QJsonValue &value) {
        return value.isString() ? value.toString().toLongLong() : value.toInteger();
    };
    const QString clientId = field("client_id").toString();
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Reply::json(200, QJsonObject{{"message", known->first()}});
    QJsonObject file;
    if (const MultipartPart *clip = request.part("file")) {
        file = QJsonObject{{"name", clip->filename},
                           {"mime", QString::fromUtf8(clip->contentType)},
                           {"size", clip->data.size()}};
    } else {
        // Shares its counter with receipt(), so a voice receipt uses up one of the numbers that
        // deletedReceipts refers to. A repeat was answered above and is not counted.
        ++_receipts;
        const QString upload = StandInUploads::uploadOf(field("file_receipt").toString());
        file = receiptFile ? receiptFile(upload) : QJsonObject();
        if (file.isEmpty())
            file = QJsonObject{{"name", upload}};
    }
    file.insert("kind", "voice");
    QJsonObject voice{{"duration_ms", number(field("duration_ms"))}, {"waveform", field("waveform").toString()}};
    const QJsonValue autoText = field("auto_text");
    // JSON sends a boolean and multipart sends text, where "1" alone means yes; a missing field
    // means no.
    const bool asked = autoText.isBool() ? autoText.toBool() : autoText.toString() == QLatin1String("1");
    if (const QJsonObject transcript = voiceTranscript ? voiceTranscript(chat, asked) : QJsonObject();
        !transcript.isEmpty())
        voice.insert("transcript", transcript);
    file.insert("voice", voice);
    QJsonObject extra;
    // Zero, negative and missing values mean no reply, so the field is left out.
    if (const qint64 replyTo = number(field("reply_to")); replyTo > 0)
        extra.insert("reply_to", replyTo);
    if (const QJsonValue voiceMode = field("voice_mode");
        voiceMode == QJsonValue(true) || voiceMode == QJsonValue(QStringLiteral("1")))
        extra.insert("voice_mode", true);
    const QJsonObject message = make(chat, QString(), clientId, file, extra);
    ++_voices;
    if (!clientId.isEmpty())
        _byClientId.insert({chat, clientId}, {message});
    return Reply::json(200, QJsonObject{{"message", message}});
}

} // namespace doz::test
