// The stand-in's live socket at "/api/v1/ws", observed by a real QWebSocket client.
#include "support/stand_in.h"
#include "support/test_helpers.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using doz::test::PingMode;
using doz::test::spinUntil;
using doz::test::StandIn;
using doz::test::WsConnection;

namespace {

// Each test gets its own server, client and list of messages, so the counts start from zero.
struct Socket : ::testing::Test {
    StandIn server;
    QWebSocket client;
    QStringList heard;

    Socket()
    {
        // Connected in the constructor, before any test can open the socket, so heard holds each
        // text message from the first one on.
        QObject::connect(&client, &QWebSocket::textMessageReceived, [this](const QString &t) { heard.append(t); });
    }

    // Only starts the handshake, which goes on while connected() spins. Server settings that
    // affect it must be made before this call. The defaults offer no protocol and send no
    // Authorization header.
    void open(const QStringList &protocols = {}, const QByteArray &bearer = {})
    {
        QNetworkRequest request(
            QUrl(server.origin().replace("http:", "ws:") + "/api/v1/ws?caps=people%2Ccallsmic%2Cgroupcall"));
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        QWebSocketHandshakeOptions options;
        options.setSubprotocols(protocols);
        client.open(request, options);
    }
    bool connected()
    {
        return spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; });
    }
    // A socket that was never opened is in this state too, so the call means something only after
    // connected().
    bool closed()
    {
        return spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; });
    }
    // The count is the total since the test began, not the number of new messages: after one pong,
    // hear(2) waits for one more.
    bool hear(int count)
    {
        return spinUntil([&] { return heard.size() >= count; });
    }
};

TEST_F(Socket, RecordsTheHandshakeAndSelectsAnOfferedProtocol)
{
    server.ws().selectProtocol("zazazid");
    open({"zazazid", "ticket.abc"}, "tok");
    ASSERT_TRUE(connected());
    EXPECT_EQ(client.subprotocol(), "zazazid");

    ASSERT_EQ(server.ws().handshakes().size(), 1);
    const auto &h = server.ws().handshakes().first();
    EXPECT_EQ(h.path, "/api/v1/ws");
    EXPECT_EQ(h.queryItem("caps"), "people,callsmic,groupcall");
    EXPECT_EQ(h.headers.value("authorization"), "Bearer tok");
    EXPECT_EQ(h.protocols, (QStringList{"zazazid", "ticket.abc"}));
    // The client can see the connection as open before the server has listed it, so last() is used
    // only after this wait.
    ASSERT_TRUE(server.ws().waitForConnections(1));
    EXPECT_EQ(server.ws().last()->protocol(), "zazazid");
}

TEST_F(Socket, ProtocolIsOnlySelectedWhenOffered)
{
    server.ws().selectProtocol("zazazid");
    open();
    ASSERT_TRUE(connected());
    // The server is set to pick "zazazid", but the client offered nothing, so none may be named in
    // the answer.
    EXPECT_TRUE(client.subprotocol().isEmpty());
    EXPECT_TRUE(server.ws().handshakes().first().protocols.isEmpty());
}

TEST_F(Socket, RefusedHandshakesReachTheClientAsErrors)
{
    struct Case {
        const char *name;
        std::function<void(doz::test::WsHub &)> script;
    };
    const Case cases[] = {
        {"reject", [](doz::test::WsHub &ws) { ws.reject(401, "no session"); }},
        {"verifier",
         [](doz::test::WsHub &ws) {
             // The verifier returns the HTTP status of the handshake: 101 accepts it, another
             // value refuses it. The client below sends no authorization header, so it gets 403.
             ws.setVerifier([](const doz::test::WsHandshake &h) { return h.headers.has("authorization") ? 101 : 403; });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so one script cannot affect the next and the handshake count
        // below is exactly 1.
        StandIn fresh;
        c.script(fresh.ws());
        QWebSocket refused;
        // QOverload picks the signal, since QWebSocket also has a getter called error(). The spy
        // is in place before open(), so an early error is not missed.
        QSignalSpy errors(&refused, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
        refused.open(QUrl(fresh.origin().replace("http:", "ws:") + "/api/v1/ws"));
        ASSERT_TRUE(doz::test::waitForSignals(errors));
        EXPECT_NE(refused.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(fresh.ws().handshakes().size(), 1);
        // A refused handshake is recorded but never becomes a connection.
        EXPECT_TRUE(fresh.ws().connections().isEmpty());
    }
}

TEST_F(Socket, HeldHandshakeCompletesOnRelease)
{
    server.ws().holdHandshakes(true);
    open();
    ASSERT_TRUE(server.ws().waitForHandshakes(1));
    EXPECT_EQ(server.ws().heldCount(), 1);
    // A whole HTTP exchange with the same server: the loop ran while the handshake waited.
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> probe(nam.get(QNetworkRequest(QUrl(server.url("/probe")))));
    ASSERT_TRUE(spinUntil([&] { return probe->isFinished(); }));
    // Still connecting after the probe has finished, so one held handshake does not block other
    // requests to the server.
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectingState);

    server.ws().holdHandshakes(false);
    server.ws().releaseHandshakes();
    ASSERT_TRUE(connected());
    EXPECT_EQ(server.ws().heldCount(), 0);
}

TEST_F(Socket, PushedFramesArriveInOrder)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    WsConnection *conn = server.ws().last();
    // WebSocket frames carry lengths up to 125 in the first length field, up to 65535 in 16 bits
    // and larger ones in 64. With 300 and 70000 ASCII characters, both extended forms are used.
    const QString medium(300, QChar('m'));  // 16-bit length
    const QString large(70000, QChar('l')); // 64-bit length
    conn->sendJson(QJsonObject{{"type", "message"}, {"n", 1}});
    conn->sendText(medium);
    conn->sendText(large);
    server.ws().broadcast("last");
    ASSERT_TRUE(hear(4));
    // QJsonObject keeps its keys sorted, so "n" comes before "type" although it was written
    // second.
    EXPECT_EQ(heard[0], R"({"n":1,"type":"message"})");
    EXPECT_EQ(heard[1], medium);
    EXPECT_EQ(heard[2], large);
    EXPECT_EQ(heard[3], "last");
}

TEST_F(Socket, RecordsReceivedFramesOfAnySize)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    // Made before the messages are sent, so that it counts all three.
    QSignalSpy received(&server.ws(), &doz::test::WsHub::received);
    const QString big(70000, QChar('b'));
    client.sendTextMessage(QStringLiteral("{\"type\":\"typing\"}"));
    client.sendTextMessage(big);
    client.sendTextMessage(QString::fromUtf8("chào"));
    ASSERT_TRUE(doz::test::waitForSignals(received, 3));
    EXPECT_EQ(server.ws().last()->received(), (QStringList{"{\"type\":\"typing\"}", big, QString::fromUtf8("chào")}));
}

TEST_F(Socket, PingIsAnsweredOrIgnoredPerConnection)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    WsConnection *conn = server.ws().last();
    client.sendTextMessage("ping");
    ASSERT_TRUE(hear(1));
    EXPECT_EQ(heard, QStringList{"pong"});

    conn->setPingMode(PingMode::Ignore);
    client.sendTextMessage("ping");
    // The server must have taken in the second ping before "after" is sent; otherwise a late pong
    // could follow it and the order would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return conn->received().size() == 2; }));
    conn->sendText("after"); // had a pong been sent, it would come first
    ASSERT_TRUE(hear(2));
    EXPECT_EQ(heard, (QStringList{"pong", "after"}));
    // An ignored ping is still recorded as received; only the answer is left out.
    EXPECT_EQ(conn->received(), (QStringList{"ping", "ping"}));
}

TEST_F(Socket, HubPingModeAppliesToLaterConnections)
{
    // Set before open(), because a connection takes over the hub's mode when it is made.
    server.ws().setPingMode(PingMode::Ignore);
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    EXPECT_EQ(server.ws().last()->pingMode(), PingMode::Ignore);
}

TEST_F(Socket, ServerCloseCodeAndReasonReachTheClient)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    // Both spies are made before close(), since the signals may fire as soon as the loop turns.
    QSignalSpy gone(&server.ws(), &doz::test::WsHub::disconnected);
    QSignalSpy errors(&client, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    server.ws().last()->close(4001, "session refused");
    ASSERT_TRUE(closed());
    EXPECT_EQ(errors.size(), 0);
    EXPECT_EQ(static_cast<int>(client.closeCode()), 4001); // a code outside the enum
    EXPECT_EQ(client.closeReason(), "session refused");
    // The two ends notice the close separately, so the server's side needs a wait of its own.
    // last() still gives the connection once it is closed.
    ASSERT_TRUE(doz::test::waitForSignals(gone));
    EXPECT_FALSE(server.ws().last()->isOpen());
}

TEST_F(Socket, DropEndsTheConnectionWithoutACloseFrame)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    QSignalSpy errors(&client, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    server.ws().last()->drop();
    ASSERT_TRUE(closed());
    // An ASSERT, because the next line reads the first recorded error.
    ASSERT_EQ(errors.size(), 1); // an orderly close reports no error
    EXPECT_EQ(errors.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::RemoteHostClosedError);
}

TEST_F(Socket, ClientCloseIsRecorded)
{
    open();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    // Fetched while the connection is open, so that the spy can be put on this connection instead
    // of the hub.
    WsConnection *conn = server.ws().last();
    QSignalSpy gone(conn, &WsConnection::disconnected);
    client.close(QWebSocketProtocol::CloseCodeNormal);
    ASSERT_TRUE(doz::test::waitForSignals(gone));
    // 1000 is the number of CloseCodeNormal, as sent in the client's close frame.
    EXPECT_EQ(conn->receivedCloseCode(), 1000);
    EXPECT_TRUE(closed());
}

} // namespace
