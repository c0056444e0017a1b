#pragma once

// The stand-in's one-to-one call routes: POST "/api/v1/calls/turn" answers TURN REST credentials
// for the tests' TURN server on 127.0.0.1 (turnHost) (user "<expiry>:<account id>", credential the base64
// HMAC-SHA1 of the user under kTurnSecret, the secret that server is started with).
//
//   doz::test::StandInCalls calls(server);
//   calls.turnPort = turn.port();                 // the port the test's TURN server listens on
//   calls.expiresAt = 1'700'000'600.5;            // "expires_at" in the reply
//   calls.ttl = QJsonValue();                     // no "ttl"
//   calls.iceServers = QJsonValue("x");           // an odd "ice_servers"
//   calls.failStatus = 503;                       // every ticket refused with {"error": …}
//
// It also relays the "call_" frames of accounts' live connections (the account of a connection is
// its handshake's bearer token, told by accountOf) and adds the server's own frames: "call_sent" to
// the caller, "call_alerting" once a callee connection has the invite, "call_answer" with "p2p" to
// the caller, "call_answered" to the answering device and "call_taken" to the callee's others,
// "call_resumed" ("answered_at", "peer_device_id") to a resume, and "calls" naming an ended call to
// both sides (to a resume of an ended call too).
//
//   calls.accountOf = [&](const QString &token) { return accounts.accountOfToken(token); };
//   calls.expiresIn = QJsonValue();               // invites without "expires_in"
//   calls.p2p = true;                             // answers allow a direct path
//   calls.endCode = "blocked";                    // relayed ends carry that "code"
//   calls.dropSockets(2);                         // account 2's connections end without a close
//
// A side played inside the program (a person's own call controller) joins the relay as one more
// device of its account: the frames for the account reach it a moment later, as over a socket, and
// what it sends goes in as the account's.
//
//   const int side = calls.addLocalSide(3000, [&](const QJsonObject &frame) { lan.onFrame(frame); });
//   calls.sendFrom(side, frame);
//   calls.ticketFor(3000);                        // the TURN ticket reply the account would get
//
// Call reports, POST "/api/v1/calls/<id>/report", are kept in order with their bodies:
//   calls.refuseLevels = true;                    // 400 while the quality has "tx_level" or "rx_level"
//   calls.unknownCalls = 1;                       // the next report is answered 404
// And each account's call history: GET "/api/v1/calls" pages it newest first ("before" in seconds
// with "before_id", "limit"), with the "missed" and "room_missed" counts and the "rooms" of the
// first page; DELETE "/api/v1/calls/<id>" and "/api/v1/calls" remove one or all and answer the
// missed count; POST "/api/v1/calls/seen" zeroes both counts. A relayed call that ends adds its
// entry to both sides (a missed one counts for the callee) before the "calls" frames go out.
//
//   calls.addCall(1, StandInCalls::entry("c1", person, true, "missed", 1'700'000'000));
//   calls.addRoom(1, QJsonObject{{"id", "gc_…"}, {"room_id", "…"}, {"group_id", 5}});
//   server.on("DELETE", "/api/v1/calls/c2").json(500, QJsonObject{{"error", "Lỗi"}}); // a fault

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace doz::test {

class StandInCalls {
public:
    explicit StandInCalls(StandIn &server);

    static constexpr const char *kTurnSecret = "doz-stand-in-turn-secret";

    QString turnHost = QStringLiteral("127.0.0.1");
    quint16 turnPort = 3478;
    // Whose credentials they are; without it every request is account accountId's.
    std::function<qint64(const RecordedRequest &)> callerOf;
    qint64 accountId = 1;
    // Seconds; undefined leaves the key out.
    QJsonValue ttl = 600;
    std::optional<QJsonValue> expiresAt;
    // In place of the TURN and STUN entries.
    std::optional<QJsonValue> iceServers;
    // When not 0, every request is answered with this status.
    int failStatus = 0;

    // The user and credential a TURN server with kTurnSecret accepts until expiry (seconds).
    static QString turnUser(qint64 expiry, qint64 account);
    static QString turnCredential(const QString &user);

    // The relay.
    std::function<qint64(const QString &token)> accountOf;
    // The person map an account is shown as to the other side.
    std::function<QJsonObject(qint64 account)> personOf;
    QJsonValue expiresIn = 45; // undefined leaves it out
    bool p2p = false;
    std::optional<QString> endCode;
    // The "call_" frames the connections sent, with the sending account, in order.
    struct Sent {
        qint64 account = 0;
        QJsonObject frame;
    };
    QList<Sent> sent;
    QList<QJsonObject> sentBy(qint64 account, const QString &type) const;
    void dropSockets(qint64 account);
    int addLocalSide(qint64 account, std::function<void(const QJsonObject &)> deliver);
    // Frames already under way to it are dropped.
    void removeLocalSide(int side);
    void sendFrom(int side, const QJsonObject &frame);
    QJsonObject ticketFor(qint64 account) const;

    struct Report {
        QString callId;
        QJsonObject body;
        int status = 0; // what it was answered
    };
    QList<Report> reports;
    bool refuseLevels = false;
    int unknownCalls = 0;
    // The history, newest first, as the server sends its entries.
    static QJsonObject entry(const QString &id, const QJsonObject &peer, bool incoming, const QString &outcome,
                             double startedAt, double duration = 0);
    // Adds an entry at its place by start time; a missed incoming one counts.
    void addCall(qint64 account, const QJsonObject &entry);
    void addRoom(qint64 account, const QJsonObject &room, bool missed = false);
    QHash<qint64, QList<QJsonObject>> history;
    QHash<qint64, QList<QJsonObject>> rooms;
    QHash<qint64, qint64> missed;
    QHash<qint64, qint64> roomMissed;

private:
    struct Call {
        qint64 caller = 0;
        qint64 callee = 0;
        QString answeredDevice;
        std::optional<double> answeredAt;
        bool ended = false;
        double startedAt = 0;
    };

    // Where a frame came from and where the server's answers go back: a live connection or a side
    // played inside the program.
    struct Line {
        WsConnection *connection = nullptr;
        int local = -1;
        bool operator==(const Line &) const = default;
    };
    struct LocalSide {
        qint64 account = 0;
        std::function<void(const QJsonObject &)> deliver; // empty once removed
    };

    Reply _turn(const RecordedRequest &request);
    Reply _report(const RecordedRequest &request);
    qint64 _caller(const RecordedRequest &request) const;
    Reply _page(const RecordedRequest &request);
    Reply _deleteOne(const RecordedRequest &request);
    void _ended(const QString &id, const Call &call, const QString &reason);
    // A "calls" frame with the account's missed count.
    QJsonObject _counted(QJsonObject frame, qint64 account) const;
    void _onFrame(const Line &from, const QJsonObject &frame);
    qint64 _accountOf(const WsConnection *connection) const;
    qint64 _accountOf(const Line &line) const;
    bool _open(const Line &line) const;
    void _send(const Line &line, const QJsonObject &frame);
    // How many lines it reached.
    int _toAccount(qint64 account, const QJsonObject &frame, const Line &except);
    QJsonObject _person(qint64 account) const;

    StandIn &_server;
    QObject _context;
    QHash<QString, Call> _calls;
    // The device id each callee line rings with.
    QHash<QString, Line> _devices;
    QList<LocalSide> _locals;
};

} // namespace doz::test
