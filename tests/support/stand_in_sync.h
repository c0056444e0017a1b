#pragma once

// The stand-in's numbering of changes: live frames that carry "pts" and "pts_count", pushed to the
// open live connections the way a real origin may push them (in order, withheld, twice, or swapped
// with the next one), its "hello" with or without the "sync" object, and the ticket route that
// node origins are reached with.
//
//   StandInSync sync(server, "e", 10);
//   sync.push("message");                       // pts 11
//   sync.push("message", StandInSync::withhold); // pts 12 never arrives
//   sync.pushMessage(100, 7, "hi");            // pts 13: a bot's message in chat 100
//   sync.hello();                               // {"type": "hello", "sync": {"epoch": "e", "pts": 13}}

#include "support/stand_in.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace doz::test {

class StandInSync {
public:
    enum Fault { none, withhold, duplicate, reorder };

    StandInSync(StandIn &server, QString epoch, qint64 pts) : _server(server), _epoch(std::move(epoch)), _pts(pts) {}

    // The next change of the origin: pts moves by count and the frame goes out with the fault
    // (a reordered frame goes out right after the next push). Returns the frame.
    QJsonObject push(const QString &type, Fault fault = none, qint64 count = 1);
    // The same with the frame's own keys ("message", "unread", "bot_id" ...).
    QJsonObject push(const QString &type, const QJsonObject &keys, Fault fault = none, qint64 count = 1);
    // A new message of a chat as the server sends it: {"type": "message", "message": {...}} with
    // the chat's unread count when given.
    QJsonObject pushMessage(qint64 chatId, qint64 id, const QString &text, bool fromBot = true,
                            std::optional<qint64> unread = std::nullopt, Fault fault = none);
    // {"type": "hello"} with the origin's mark under "sync", or without it.
    void hello(bool withSync = true);
    // A new numbering from pts.
    void newEpoch(const QString &epoch, qint64 pts);

    QString epoch() const { return _epoch; }
    qint64 pts() const { return _pts; }
    const QList<QJsonObject> &withheld() const { return _withheld; }

private:
    StandIn &_server;
    QString _epoch;
    qint64 _pts;
    std::optional<QJsonObject> _held;
    QList<QJsonObject> _withheld;
};

// POST "/api/v1/ticket" on the own origin: tickets "t1", "t2", ... valid for lifetimeSeconds from
// the engine clock's now; the answers of status failStatus instead while it is not 0.
class StandInTickets {
public:
    StandInTickets(StandIn &server, qint64 lifetimeSeconds);
    int failStatus = 0;
    int issued = 0;

private:
    qint64 _lifetime;
};

} // namespace doz::test
