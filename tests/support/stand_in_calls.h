#pragma once

// The stand-in's one-to-one call routes: POST "/api/v1/calls/turn" answers TURN REST credentials
// for the tests' TURN server on 127.0.0.1 (user "<expiry>:<account id>", credential the base64
// HMAC-SHA1 of the user under kTurnSecret, the secret that server is started with).
//
//   doz::test::StandInCalls calls(server);
//   calls.turnPort = turn.port();                 // the port the test's TURN server listens on
//   calls.expiresAt = 1'700'000'600.5;            // "expires_at" in the reply
//   calls.ttl = QJsonValue();                     // no "ttl"
//   calls.iceServers = QJsonValue("x");           // an odd "ice_servers"
//   calls.failStatus = 503;                       // every ticket refused with {"error": …}

#include "support/stand_in.h"

#include <QJsonValue>

#include <functional>
#include <optional>

namespace doz::test {

class StandInCalls {
public:
    explicit StandInCalls(StandIn &server);

    static constexpr const char *kTurnSecret = "doz-stand-in-turn-secret";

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

private:
    Reply _turn(const RecordedRequest &request);
};

} // namespace doz::test
