#pragma once

// A real TURN server (coturn's turnserver) for the call media tests, started by the test on
// 127.0.0.1 (or the address given) at a free port with the stand-in's secret
// (StandInCalls::kTurnSecret), relaying on that address only. No TLS, DTLS or command line interface. pause and resume
// stop and continue the process, so a test can make the relay go silent.
//
//   doz::test::TestTurnServer turn;
//   ASSERT_TRUE(turn.start()) << turn.error();
//   calls.turnPort = turn.port();

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace doz::test {

class TestTurnServer {
public:
    TestTurnServer() = default;
    ~TestTurnServer();
    TestTurnServer(const TestTurnServer &) = delete;
    TestTurnServer &operator=(const TestTurnServer &) = delete;

    // Whether turnserver is installed.
    static bool available();
    // Starts it and waits (at most 5 s) until it listens.
    bool start(const QString &address = QStringLiteral("127.0.0.1"));
    quint16 port() const { return _port; }
    QString error() const { return _error; }
    // The ICE server entry for an account's credentials, as the stand-in's ticket has it.
    QJsonObject iceServer(qint64 account) const;
    void pause();
    void resume();

private:
    QTemporaryDir _dir;
    QProcess _process;
    QString _address;
    quint16 _port = 0;
    QString _error;
};

} // namespace doz::test
