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
//
// With serve() the origin also answers its chat list with its mark and the difference since a
// mark, from the rows and changes it keeps (every push, withheld ones included):
//   sync.serve(10);                             // difference pages of at most 10 changes
//   sync.putChat(QJsonObject{{"bot", ...}});    // a row of the chat list
//   sync.dropDifferencePage(2);                 // the second difference answer is cut mid-body
//   sync.moveChat(100, other.origin());         // requests about chat 100 answer 421 {"home": ...}

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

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

    // Answers GET "/api/v1/chats" (rows and "sync") and GET "/api/v1/chats/difference" (pages of at
    // most pageSize changes; "reset" when asked from another epoch; 404 while noDifference).
    void serve(int pageSize = 100);
    // Puts or replaces a row ({"bot"|"person"|"group": {...}, "last_message", "unread", ...}).
    void putChat(const QJsonObject &row);
    // Takes a chat off the list (no change of its own).
    void dropChat(qint64 chatId);
    QJsonObject row(qint64 chatId) const { return _rows.value(chatId); }
    // The page-th difference answer from now on is cut after bytes of its body.
    void dropDifferencePage(int page, int bytes = 30);
    // The page-th difference answer from now on is held until the stand-in releases it (or the
    // connection goes).
    void holdDifferencePage(int page);
    // Requests about the chat answer 421 naming home, or 404 "bot_not_here" for an empty home.
    void moveChat(qint64 chatId, const QString &home);
    bool noDifference = false;
    int differenceAnswers() const { return _differenceAnswers; }

private:
    QJsonObject _difference(const RecordedRequest &request);
    void _faultPage(int page, doz::test::Fault fault, int bytes);
    void _record(const QJsonObject &frame);

    StandIn &_server;
    QString _epoch;
    qint64 _pts;
    std::optional<QJsonObject> _held;
    QList<QJsonObject> _withheld;
    int _pageSize = 100;
    QList<QJsonObject> _log; // every change of this epoch, by pts
    QList<qint64> _order;    // chat ids in list order
    QHash<qint64, QJsonObject> _rows;
    int _differenceAnswers = 0;
};

// The service's list of node origins (GET "/api/v1/servers").
void serveOrigins(StandIn &server, const QStringList &origins);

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
