#include "support/stand_in_calls.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QString>

#include <cmath>

namespace doz::test {

StandInCalls::StandInCalls(StandIn &server)
{
    server.on("POST", QStringLiteral("/api/v1/calls/turn")).handle([this](const RecordedRequest &r) {
        return _turn(r);
    });
}

QString StandInCalls::turnUser(qint64 expiry, qint64 account)
{
    return QStringLiteral("%1:%2").arg(expiry).arg(account);
}

QString StandInCalls::turnCredential(const QString &user)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(user.toUtf8(), QByteArray(kTurnSecret), QCryptographicHash::Sha1).toBase64());
}

Reply StandInCalls::_turn(const RecordedRequest &request)
{
    if (failStatus != 0)
        return Reply::json(failStatus, QJsonObject{{"error", "Chưa lấy được vé TURN"}});
    const qint64 account = callerOf ? callerOf(request) : accountId;
    if (account == 0)
        return Reply::json(401, QJsonObject{{"error", "unauthorized"}});
    // A TURN server checks the expiry against its own wall clock.
    const qint64 lifetime = ttl.isDouble() ? std::llround(ttl.toDouble()) : 600;
    const QString user = turnUser(QDateTime::currentSecsSinceEpoch() + lifetime, account);
    const QString host = QStringLiteral("127.0.0.1:%1").arg(turnPort);
    QJsonObject reply{
        {"ice_servers", iceServers.value_or(QJsonArray{
                            QJsonObject{{"urls", QStringLiteral("stun:") + host}},
                            QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:%1?transport=udp").arg(host)}},
                                        {"username", user},
                                        {"credential", turnCredential(user)}},
                        })},
    };
    if (!ttl.isUndefined())
        reply.insert("ttl", ttl);
    if (expiresAt)
        reply.insert("expires_at", *expiresAt);
    return Reply::json(200, reply);
}

} // namespace doz::test
