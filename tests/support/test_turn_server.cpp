#include "support/test_turn_server.h"

#include "support/stand_in_calls.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QStringList>
#include <QUdpSocket>

#include <signal.h>

namespace doz::test {

namespace {

const QString kProgram = QStringLiteral("turnserver");

// A UDP port nothing listens on now (the server takes it a moment later).
quint16 freeUdpPort(const QString &address)
{
    QUdpSocket socket;
    socket.bind(QHostAddress(address), 0);
    return socket.localPort();
}

} // namespace

TestTurnServer::~TestTurnServer()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    resume();
    _process.kill();
    _process.waitForFinished(2000);
}

bool TestTurnServer::available()
{
    return !QStandardPaths::findExecutable(kProgram).isEmpty()
           || !QStandardPaths::findExecutable(kProgram, {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")})
                   .isEmpty();
}

bool TestTurnServer::start(const QString &address)
{
    _address = address;
    _port = freeUdpPort(address);
    // Relay ports well away from the listening one and from each other test run's.
    const int relayBase = 40000 + (_port % 200) * 100;
    const QStringList args{QStringLiteral("-n"),
                           QStringLiteral("--listening-ip=%1").arg(address),
                           QStringLiteral("--listening-port=%1").arg(_port),
                           QStringLiteral("--relay-ip=%1").arg(address),
                           QStringLiteral("--min-port=%1").arg(relayBase),
                           QStringLiteral("--max-port=%1").arg(relayBase + 99),
                           QStringLiteral("--use-auth-secret"),
                           QStringLiteral("--static-auth-secret=%1").arg(QLatin1String(StandInCalls::kTurnSecret)),
                           QStringLiteral("--realm=doz.test"),
                           QStringLiteral("--allow-loopback-peers"),
                           QStringLiteral("--no-tls"),
                           QStringLiteral("--no-dtls"),
                           QStringLiteral("--no-cli"),
                           QStringLiteral("--no-tcp-relay"),
                           QStringLiteral("--relay-threads=1"),
                           QStringLiteral("--pidfile=%1/turnserver.pid").arg(_dir.path()),
                           QStringLiteral("--userdb=%1/turndb").arg(_dir.path()),
                           QStringLiteral("--log-file=stdout"),
                           QStringLiteral("--simple-log")};
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.start(kProgram, args);
    if (!_process.waitForStarted(3000)) {
        _error = QStringLiteral("turnserver did not start: ") + _process.errorString();
        return false;
    }
    QByteArray seen;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (!_process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        seen += _process.readAll();
        // Printed once every listener is open.
        if (seen.contains("Total General servers"))
            return true;
    }
    _error = QStringLiteral("turnserver did not listen: ") + QString::fromUtf8(seen.right(2000));
    return false;
}

QJsonObject TestTurnServer::iceServer(qint64 account) const
{
    const QString user = StandInCalls::turnUser(QDateTime::currentSecsSinceEpoch() + 600, account);
    return QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:%1:%2?transport=udp").arg(_address).arg(_port)}},
                       {"username", user},
                       {"credential", StandInCalls::turnCredential(user)}};
}

void TestTurnServer::pause()
{
    if (_process.processId() > 0)
        ::kill(pid_t(_process.processId()), SIGSTOP);
}

void TestTurnServer::resume()
{
    if (_process.processId() > 0)
        ::kill(pid_t(_process.processId()), SIGCONT);
}

} // namespace doz::test
