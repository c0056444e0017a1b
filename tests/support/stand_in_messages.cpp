#include "support/stand_in_messages.h"

#include "engine/clock.h"
#include "support/stand_in_sync.h"
#include "support/stand_in_uploads.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace doz::test {

namespace {

constexpr qint64 kGroupBase = 1'000'000'000'000;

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

StandInMessages::StandInMessages(StandIn &server, qint64 firstId) : _nextId(firstId)
{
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
}

qint64 StandInMessages::chatOf(const RecordedRequest &request)
{
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const qint64 id = parts.value(4).toLongLong();
    return parts.value(3) == QLatin1String("groups") ? -kGroupBase - id : id;
}

int StandInMessages::madeIn(qint64 chat) const
{
    return int(std::count_if(_made.cbegin(), _made.cend(),
                             [chat](const QJsonObject &m) { return m.value("bot_id").toInteger() == chat; }));
}

QJsonObject StandInMessages::make(qint64 chat, const QString &text, const QString &clientId, const QJsonObject &file,
                                  const QJsonObject &extra)
{
    QJsonObject message{{"id", ++_nextId},
                        {"bot_id", chat},
                        {"sender", "user"},
                        {"text", rewrite ? rewrite(chat, text) : text},
                        {"date", Clock::current().nowMs() / 1000}};
    if (!clientId.isEmpty())
        message.insert("client_id", clientId);
    if (!file.isEmpty()) {
        QJsonObject stored = file;
        stored.insert("id", QStringLiteral("f%1").arg(_nextId));
        message.insert("file", stored);
    }
    for (auto it = extra.begin(); it != extra.end(); ++it)
        message.insert(it.key(), it.value());
    _made.append(message);
    if (echoes) {
        QJsonObject echo = message;
        if (echoWithoutClientId)
            echo.remove("client_id");
        echoes->push("message", QJsonObject{{"message", echo}}, echoTwice ? StandInSync::duplicate : StandInSync::none);
    }
    if (onMade)
        onMade(message);
    return message;
}

Handler StandInMessages::handler()
{
    return [this](const RecordedRequest &r) { return text(r); };
}

Reply StandInMessages::text(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    if (body.contains("file_receipt"))
        return receipt(request);
    const qint64 chat = chatOf(request);
    const QString clientId = body.value("client_id").toString();
    QJsonObject message;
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
    if (!echoClientIds)
        message.remove("client_id");
    return Reply::json(200, QJsonObject{{"message", message}});
}

Reply StandInMessages::receipt(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    if (deletedReceipts.contains(++_receipts))
        return Reply::json(410, QJsonObject{{"error", "Tin nhắn đã bị xoá."}, {"code", "message_deleted"}});
    const qint64 chat = chatOf(request);
    const QString clientId = body.value("client_id").toString();
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Reply::json(200, QJsonObject{{"message", known->first()}});
    const QString upload = StandInUploads::uploadOf(body.value("file_receipt").toString());
    QJsonObject file = receiptFile ? receiptFile(upload) : QJsonObject();
    if (file.isEmpty())
        file = QJsonObject{{"name", upload}};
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

QList<QJsonObject> StandInMessages::copies(qint64 target, const QJsonArray &ids, const QString &clientId)
{
    const auto known = _byClientId.constFind({target, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return *known;
    QList<QJsonObject> out;
    for (const QJsonValue &id : ids)
        out.append(make(target, QStringLiteral("bản sao của %1").arg(id.toInteger()), clientId));
    if (!clientId.isEmpty())
        _byClientId.insert({target, clientId}, out);
    return out;
}

Reply StandInMessages::forward(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QList<QJsonObject> made = copies(chatOf(request), body.value("ids").toArray(),
                                           body.value("client_id").toString());
    return Reply::json(200, QJsonObject{{"messages", arrayOf(made)}, {"copying", 0}});
}

Reply StandInMessages::save(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QList<QJsonObject> made = copies(savedChatId, body.value("message_ids").toArray(),
                                           body.value("client_id").toString());
    return Reply::json(200, QJsonObject{{"messages", arrayOf(made)}, {"copying", 0}});
}

Reply StandInMessages::files(const RecordedRequest &request)
{
    const qint64 chat = chatOf(request);
    const MultipartPart *clientPart = request.part("client_id");
    const QString clientId = clientPart ? QString::fromUtf8(clientPart->data) : QString();
    const auto known = _byClientId.constFind({chat, clientId});
    if (!clientId.isEmpty() && known != _byClientId.cend())
        return Reply::json(200, QJsonObject{{"messages", arrayOf(*known)}});
    const MultipartPart *captionPart = request.part("caption");
    QString caption = captionPart ? QString::fromUtf8(captionPart->data) : QString();
    QList<QJsonObject> out;
    for (const MultipartPart &part : request.parts) {
        if (part.name != QLatin1String("file"))
            continue;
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

} // namespace doz::test
