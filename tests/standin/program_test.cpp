// doz-stand-in as scripts/run --local uses it: port file, the version route, the live socket, SIGTERM.
#include "support/test_helpers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <gtest/gtest.h>

#include <memory>

using doz::test::spinUntil;

TEST(StandInProgram, ServesVersionAndSocketUntilTerminated)
{
    QTemporaryDir dir;
    const QString portFile = dir.filePath("port");
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(DOZ_BINARY_DIR "/tests/doz-stand-in"), {"--port-file", portFile});
    ASSERT_TRUE(program.waitForStarted(5000));
    QByteArray port;
    ASSERT_TRUE(spinUntil([&] {
        QFile f(portFile);
        port = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        return !port.isEmpty();
    }));
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port);

    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(origin + "/api/v1/version"))));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(QJsonDocument::fromJson(reply->readAll()).object().value("version").toString(), "0.0.86");

    QWebSocket socket;
    QStringList heard;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &t) { heard.append(t); });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({"zazazid"});
    socket.open(QNetworkRequest(QUrl("ws://127.0.0.1:" + QString::fromLatin1(port) + "/api/v1/ws")), options);
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.sendTextMessage("ping");
    ASSERT_TRUE(spinUntil([&] { return !heard.isEmpty(); }));
    EXPECT_EQ(heard, QStringList{"pong"});

    program.terminate();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}
