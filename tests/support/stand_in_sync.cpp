#include "support/stand_in_sync.h"

#include "engine/clock.h"

#include <QJsonValue>

namespace doz::test {

QJsonObject StandInSync::push(const QString &type, Fault fault, qint64 count)
{
    _pts += count;
    const QJsonObject frame{{"type", type}, {"pts", _pts}, {"pts_count", count}};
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
