// doz-stand-in as scripts/run --local uses it: port file, the version route, the live socket, SIGTERM.

#include "models/account.h"
#include "support/test_helpers.h"

#include "box.h"
#include "bytes.h"
#include "device_key.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <gtest/gtest.h>

#include <memory>

using doz::test::spinUntil;

namespace {

// Starts the program and gives the port it wrote ("" when it did not). Seeding the demo account takes
// a while in a sanitizer build on a busy machine, hence the generous wait. Its standard error is
// passed on, unless the test reads it.
QByteArray start(QProcess &program, const QString &portFile,
                 QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel)
{
    // Must be set before start(), as QProcess applies the mode when it launches the program.
    program.setProcessChannelMode(mode);
    program.start(QStringLiteral(DOZ_BINARY_DIR "/tests/doz-stand-in"), {"--port-file", portFile});
    if (!program.waitForStarted(5000))
        return {};
    QByteArray port;
    // The result of the wait is not needed: on a timeout port is still empty, which is what the
    // caller checks for.
    spinUntil(
        [&] {
            QFile f(portFile);
            // The file is opened anew on each turn. One that is missing or still empty counts as
            // not ready, and the first content found is taken as the port.
            port = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            return !port.isEmpty();
        },
        60'000);
    return port;
}

} // namespace

TEST(StandInProgram, ServesVersionAndSocketUntilTerminated)
{
    // Declared before the process, so it is removed after it. If an ASSERT leaves the test early,
    // QProcess's destructor kills the program first and the directory goes next.
    QTemporaryDir dir;
    QProcess program;
    const QByteArray port = start(program, dir.filePath("port"));
    ASSERT_FALSE(port.isEmpty());
    // The file's text goes into the URL unchanged, so it must be the bare number.
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port);

    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(origin + "/api/v1/version"))));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(QJsonDocument::fromJson(reply->readAll()).object().value("version").toString(), "0.0.86");

    QWebSocket socket;
    QStringList heard;
    // Connected before open(), so no message can come in unheard.
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &t) { heard.append(t); });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({"zazazid"});
    socket.open(QNetworkRequest(QUrl("ws://127.0.0.1:" + QString::fromLatin1(port) + "/api/v1/ws")), options);
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // A text message that reads "ping", not a WebSocket control frame, so the answer is a text
    // message too.
    socket.sendTextMessage("ping");
    ASSERT_TRUE(spinUntil([&] { return !heard.isEmpty(); }));
    EXPECT_EQ(heard, QStringList{"pong"});

    program.terminate();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }));
    // On Unix terminate() sends SIGTERM. A program that left it unhandled would be reported as
    // CrashExit, so a normal exit with code 0 shows it shut itself down.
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
    // Sends one request and waits for its answer, so calls run strictly one after another. An
    // empty token leaves out the Authorization header, and a GET is sent without a body.
    auto call = [&](const QByteArray &method, const QString &path, const QJsonObject &body, const QString &token) {
        QNetworkRequest request(QUrl(origin + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        std::unique_ptr<QNetworkReply> reply(
            nam.sendCustomRequest(request, method, method == "GET" ? QByteArray() : QJsonDocument(body).toJson()));
        // EXPECT and not ASSERT, because an ASSERT returns nothing and cannot stand in a lambda
        // that returns a value.
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      QJsonDocument::fromJson(reply->readAll()).object()};
    };

    // The blanks around " pw " matter: the password must be kept exactly as sent, which the two
    // sign-ins below check.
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
    // The token was good for the calls above; after the sign-out the same token must get 401.
    EXPECT_EQ(call("GET", "/api/v1/me", {}, token).status, 401);

    // The trimmed "pw" differs from the registered " pw " and must be refused, so the service may
    // not strip blanks.
    const Answer refused = call("POST", "/api/v1/login", {{"username", "an"}, {"password", "pw"}}, {});
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.body.value("error").isString());
    const Answer again = call("POST", "/api/v1/login", {{"username", "an"}, {"password", " pw "}}, {});
    EXPECT_EQ(again.status, 200);
    // The new sign-in must give a token that works, although the earlier one was ended.
    EXPECT_EQ(call("GET", "/api/v1/me", {}, again.body.value("token").toString()).status, 200);

    program.terminate();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }));
}

// The group for trying group calls: its row carries the running room and its record, and a join gets Lan's roster
// entry, her box of epoch 1 sealed to the joining device, and the commit with her as holder.
TEST(StandInProgram, TheTrialGroupsRoomHasLanInItHoldingEpochOne)
{
    QTemporaryDir dir;
    QProcess program;
    // With separate channels the test can read standard error itself, which it needs for the
    // password line. The default of start() would pass that output on and leave nothing to read.
    const QByteArray port = start(program, dir.filePath("port"), QProcess::SeparateChannels);
    ASSERT_FALSE(port.isEmpty());
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port);
    QString printed;
    const QRegularExpression passwordLine(QStringLiteral("demo account: username demo, password ([0-9a-f]+)"));
    QRegularExpressionMatch password;
    ASSERT_TRUE(spinUntil([&] {
        // Output can arrive in pieces, so it is gathered and the whole text is matched again on
        // each turn. A password line split over two reads is still found.
        printed += QString::fromUtf8(program.readAllStandardError());
        password = passwordLine.match(printed);
        return password.hasMatch();
    }));

    QNetworkAccessManager nam;
    // Like a call with a token in the test above, but it drops the status: a refused request shows
    // up as missing fields in the body.
    auto post = [&](const QString &path, const QJsonObject &body, const QString &token) {
        QNetworkRequest request(QUrl(origin + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, "POST", QJsonDocument(body).toJson()));
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        return QJsonDocument::fromJson(reply->readAll()).object();
    };
    // captured(1) is the run of hex digits after "password " in the matched line.
    const QString token =
        post("/api/v1/login", {{"username", "demo"}, {"password", password.captured(1)}}, {}).value("token").toString();
    ASSERT_FALSE(token.isEmpty());

    QNetworkRequest listRequest(QUrl(origin + "/api/v1/chats"));
    listRequest.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    std::unique_ptr<QNetworkReply> list(nam.get(listRequest));
    ASSERT_TRUE(spinUntil([&] { return list->isFinished(); }));
    // Stays empty when no group has the title, which the ASSERT below catches before its fields
    // are read.
    QJsonObject trial;
    for (const QJsonValue &chat : QJsonDocument::fromJson(list->readAll()).object().value("chats").toArray())
        if (chat.toObject().value("group").toObject().value("title").toString() == QStringLiteral("Nhóm thử gọi"))
            trial = chat.toObject();
    ASSERT_FALSE(trial.isEmpty());
    // The session is "gc_" followed by the id that the group's last message carries as its room.
    EXPECT_EQ(trial.value("room").toObject().value("session"), "gc_fedcba9876543210fedcba9876543210");
    EXPECT_EQ(trial.value("last_message").toObject().value("room"), "fedcba9876543210fedcba9876543210")
        << "the running room's record is the group's newest message";

    // The socket has to be open before the join: the roster, the box and the commit come as frames
    // on it, not in the answer to the POST.
    QWebSocket socket;
    QList<QJsonObject> frames;
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [&](const QString &t) { frames.append(QJsonDocument::fromJson(t.toUtf8()).object()); });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({"zazazid"});
    QNetworkRequest socketRequest(QUrl("ws://127.0.0.1:" + QString::fromLatin1(port) + "/api/v1/ws"));
    socketRequest.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    socket.open(socketRequest, options);
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));

    // A fresh pair for each run. The join sends only the public half; the pair itself is needed
    // later to open the box.
    const doz::dov::DeviceKeyPair device = doz::dov::DeviceKeyPair::generate();
    const QJsonObject joined = post("/api/v1/groups/30/call",
                                    {{"public_key", device.publicB64u()}, {"device_id", "d1"}}, token);
    const QString session = joined.value("session").toString();
    EXPECT_EQ(session, "gc_fedcba9876543210fedcba9876543210");
    // The answer to the join says "wait"; the room key itself follows in the box on the socket.
    EXPECT_EQ(joined.value("key").toObject().value("mode"), "wait");
    EXPECT_TRUE(joined.value("url").toString().startsWith("ws://127.0.0.1:"));
    // Gives the first frame of the type, or an empty object when none has come, so isEmpty()
    // doubles as the test for arrival. as_const keeps the loop from detaching the list.
    const auto of = [&](const char *type) {
        for (const QJsonObject &f : std::as_const(frames))
            if (f.value("type") == QLatin1String(type))
                return f;
        return QJsonObject();
    };
    // Only the commit is waited for. The roster and the box are read straight after, so the test
    // relies on both coming before it.
    ASSERT_TRUE(spinUntil([&] { return !of("room_key_commit").isEmpty(); }));
    QByteArray lanKey;
    // Lan's entry must match in both p and id. Her public key is kept, as the box can only be
    // opened with the key of its sender.
    for (const QJsonValue &m : of("room_roster").value("members").toArray())
        if (m.toObject().value("p") == "p_00000000000000b2" && m.toObject().value("id").toInteger() == 3000)
            lanKey = doz::dov::unB64u(m.toObject().value("public_key").toString());
    ASSERT_FALSE(lanKey.isEmpty()) << "Lan is in the roster";
    const QJsonObject box = of("room_key_box");
    EXPECT_EQ(box.value("from"), "p_00000000000000b2");
    EXPECT_EQ(box.value("epoch").toInteger(), 1);
    // Opening takes the epoch, the sender's key, the joining device's pair, and the identity and
    // session from the join answer. The values must agree with those the box was sealed with.
    const doz::dov::BoxPayload payload = doz::dov::openRoomKeyBox(
        doz::dov::unB64u(box.value("box").toString()), 1, lanKey, device, joined.value("identity").toString(), session);
    EXPECT_EQ(payload.key().size(), 32);
    const QJsonObject commit = of("room_key_commit");
    EXPECT_EQ(commit.value("epoch").toInteger(), 1);
    EXPECT_EQ(commit.value("accepted"), true);
    EXPECT_EQ(commit.value("holder"), "p_00000000000000b2");

    program.terminate();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }));
}
