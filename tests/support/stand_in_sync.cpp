#include "support/stand_in_sync.h"

#include "engine/clock.h"

#include <QJsonValue>

namespace doz::test {

QJsonObject StandInSync::push(const QString &type, Fault fault, qint64 count)
{
    return push(type, QJsonObject(), fault, count);
}

QJsonObject StandInSync::pushMessage(qint64 chatId, qint64 id, const QString &text, bool fromBot,
                                     std::optional<qint64> unread, Fault fault)
{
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
    _pts += count;
    QJsonObject frame = keys;
    frame.insert("type", type);
    frame.insert("pts", _pts);
    frame.insert("pts_count", count);
    if (fault == withhold) {
        _withheld.append(frame);
        return frame;
    }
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

void StandInSync::newEpoch(const QString &epoch, qint64 pts)
{
    _epoch = epoch;
    _pts = pts;
}

StandInTickets::StandInTickets(StandIn &server, qint64 lifetimeSeconds) : _lifetime(lifetimeSeconds)
{
    server.on("POST", "/api/v1/ticket").handle([this](const RecordedRequest &) {
        if (failStatus)
            return Reply::json(failStatus, QJsonObject{{"error", "no ticket"}});
        ++issued;
        const qint64 expires = Clock::current().nowMs() / 1000 + _lifetime;
        return Reply::json(200, QJsonObject{{"ticket", QStringLiteral("t%1").arg(issued)}, {"expires_at", expires}});
    });
}

} // namespace doz::test
