// doz-stand-in as scripts/run --local uses it: port file, the version route, the live socket, SIGTERM.

#include "models/account.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QJsonArray>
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

namespace {

// Starts the program and gives the port it wrote ("" when it did not). Seeding the demo account takes
// a while in a sanitizer build on a busy machine, hence the generous wait.
QByteArray start(QProcess &program, const QString &portFile)
{
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(DOZ_BINARY_DIR "/tests/doz-stand-in"), {"--port-file", portFile});
    if (!program.waitForStarted(5000))
        return {};
    QByteArray port;
    spinUntil(
        [&] {
            QFile f(portFile);
            port = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            return !port.isEmpty();
        },
        60'000);
    return port;
}

} // namespace

TEST(StandInProgram, ServesVersionAndSocketUntilTerminated)
{
    QTemporaryDir dir;
    QProcess program;
    const QByteArray port = start(program, dir.filePath("port"));
    ASSERT_FALSE(port.isEmpty());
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

// The program's account service: sign up, the session check, sign out, a refused sign-in with the
// server's text, and sign in again.
TEST(StandInProgram, ServesAnAccountServiceForTheRealClient)
{
    QTemporaryDir dir;
    QProcess program;
    const QByteArray port = start(program, dir.filePath("port"));
    ASSERT_FALSE(port.isEmpty());
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port);

    QNetworkAccessManager nam;
    struct Answer {
        int status = 0;
        QJsonObject body;
    };
    auto call = [&](const QByteArray &method, const QString &path, const QJsonObject &body, const QString &token) {
        QNetworkRequest request(QUrl(origin + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        std::unique_ptr<QNetworkReply> reply(
            nam.sendCustomRequest(request, method, method == "GET" ? QByteArray() : QJsonDocument(body).toJson()));
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      QJsonDocument::fromJson(reply->readAll()).object()};
    };

    const Answer signUp = call("POST", "/api/v1/register",
                               {{"username", "an"}, {"password", " pw "}, {"name", "An"}, {"accept_terms", true}}, {});
    ASSERT_EQ(signUp.status, 200);
    const QString token = signUp.body.value("token").toString();
    ASSERT_FALSE(token.isEmpty());
    const QJsonObject me = call("GET", "/api/v1/me", {}, token).body.value("user").toObject();
    EXPECT_EQ(me.value("username"), "an");
    EXPECT_TRUE(doz::AccountLimits::fromJson(me.value("limits")).store) << "files go up through stored uploads";
    EXPECT_EQ(call("GET", "/api/v1/chats", {}, token).body.value("chats").toArray().size(), 0);
    EXPECT_EQ(call("POST", "/api/v1/logout", {}, token).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/me", {}, token).status, 401);

    const Answer refused = call("POST", "/api/v1/login", {{"username", "an"}, {"password", "pw"}}, {});
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.body.value("error").isString());
    const Answer again = call("POST", "/api/v1/login", {{"username", "an"}, {"password", " pw "}}, {});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(call("GET", "/api/v1/me", {}, again.body.value("token").toString()).status, 200);

    program.terminate();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }));
}
