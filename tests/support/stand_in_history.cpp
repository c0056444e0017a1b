#include "support/stand_in_history.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

namespace doz::test {

QJsonObject historyMessage(qint64 chat, qint64 id)
{
    return QJsonObject{{"id", id},
                       {"bot_id", chat},
                       {"sender", id % 2 ? "bot" : "user"},
                       {"text", QStringLiteral("m%1").arg(id)},
                       {"date", 1'700'000'000 + id}};
}

StandInHistory::StandInHistory(StandIn &server)
{
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/chats/(-?\\d+)/messages$"))).handle(handler());
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/chats/(-?\\d+)/read$")))
        .handle([this](const RecordedRequest &request) { return read(request); });
}

qint64 StandInHistory::unread(qint64 chat) const
{
    const qint64 mark = _readIds.value(chat);
    return std::count_if(_chats.value(chat).cbegin(), _chats.value(chat).cend(), [mark](const QJsonObject &m) {
        return m.value("sender").toString() == QLatin1String("bot") && m.value("id").toInteger() > mark;
    });
}

QString StandInHistory::readPath(qint64 chat)
{
    return QStringLiteral("/api/v1/chats/%1/read").arg(chat);
}

Reply StandInHistory::read(const RecordedRequest &request)
{
    const qint64 chat = request.path.section(QLatin1Char('/'), 4, 4).toLongLong();
    if (!_chats.contains(chat))
        return Reply::json(404, QJsonObject{{"error", "Không tìm thấy chat."}});
    const qint64 upTo = QJsonDocument::fromJson(request.body).object().value("up_to").toInteger();
    _readIds.insert(chat, std::max(_readIds.value(chat), upTo));
    return Reply::json(200,
                       QJsonObject{{"read_id", _readIds.value(chat)}, {"bot_read_id", 0}, {"unread", unread(chat)}});
}

void StandInHistory::seed(qint64 chat, qint64 first, qint64 last)
{
    QList<QJsonObject> messages;
    messages.reserve(std::max<qint64>(0, last - first + 1));
    for (qint64 id = first; id <= last; ++id)
        messages.append(historyMessage(chat, id));
    _chats.insert(chat, std::move(messages));
}

void StandInHistory::add(qint64 chat, const QJsonObject &message)
{
    QList<QJsonObject> &messages = _chats[chat];
    const qint64 id = message.value("id").toInteger();
    const auto place = std::find_if(messages.begin(), messages.end(),
                                    [id](const QJsonObject &m) { return m.value("id").toInteger() >= id; });
    messages.insert(place, message);
}

void StandInHistory::remove(qint64 chat, qint64 id)
{
    _chats[chat].removeIf([id](const QJsonObject &m) { return m.value("id").toInteger() == id; });
}

QList<qint64> StandInHistory::ids(qint64 chat) const
{
    QList<qint64> out;
    for (const QJsonObject &m : _chats.value(chat))
        out.append(m.value("id").toInteger());
    return out;
}

QString StandInHistory::path(qint64 chat)
{
    return QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
}

Handler StandInHistory::handler()
{
    return [this](const RecordedRequest &request) { return answer(request); };
}

Reply StandInHistory::answer(const RecordedRequest &request) const
{
    const qint64 chat = request.path.section(QLatin1Char('/'), 4, 4).toLongLong();
    const auto found = _chats.constFind(chat);
    if (found == _chats.cend())
        return Reply::json(404, QJsonObject{{"error", "Không tìm thấy chat."}});
    QJsonObject head{{"bot", QJsonObject{{"id", chat}, {"username", QStringLiteral("bot%1").arg(chat)}}},
                     {"read_id", _readIds.value(chat)}};
    if (_readIds.contains(chat))
        head.insert("unread", unread(chat));
    return historyReply(request, head, *found);
}

Reply historyReply(const RecordedRequest &request, QJsonObject answer, const QList<QJsonObject> &messages)
{
    const QString limitText = request.queryItem("limit");
    const int limit = limitText.isEmpty() ? 50 : std::clamp(limitText.toInt(), 1, 200);
    const auto idOf = [](const QJsonObject &m) { return m.value("id").toInteger(); };

    qsizetype from = 0;
    qsizetype to = 0; // one past the last
    if (const QString around = request.queryItem("around"); !around.isEmpty()) {
        const qint64 anchor = around.toLongLong();
        const auto at = std::find_if(messages.cbegin(), messages.cend(),
                                     [&](const QJsonObject &m) { return idOf(m) == anchor; });
        if (at == messages.cend())
            return Reply::json(404, QJsonObject{{"error", "Không tìm thấy tin nhắn."}, {"code", "not_found"}});
        const qsizetype index = at - messages.cbegin();
        from = std::max<qsizetype>(0, index - limit / 2);
        to = std::min<qsizetype>(messages.size(), from + limit);
        answer.insert("has_older", from > 0);
        answer.insert("has_newer", to < messages.size());
    } else {
        const qint64 before = request.queryItem("before").toLongLong();
        to = before <= 0 ? messages.size()
                         : std::find_if(messages.cbegin(), messages.cend(), [&](const QJsonObject &m) {
                               return idOf(m) >= before;
                           }) - messages.cbegin();
        from = std::max<qsizetype>(0, to - limit);
    }
    QJsonArray page;
    for (qsizetype i = from; i < to; ++i)
        page.append(messages[i]);
    answer.insert("messages", page);
    return Reply::json(200, answer);
}

} // namespace doz::test
