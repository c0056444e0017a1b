// The socket over real clients of the own origin and of a node.
#include "socket_fixture.h"

#include "api/api.h"
#include "net/live_socket_api.h"

using namespace doz;
using doz::test::LiveSocketFixture;

namespace {

// Close code 4001 on the own origin travels from the socket to the client: tokenRefused fires once
// and the socket closes for good.
TEST_F(LiveSocketFixture, OwnClientGivesItsTokenAndHearsOfARefusal)
{
    Api api(QUrl(server.origin()));
    api.token = "tok-9";
    int listener = 0;
    QObject::connect(&api, &Api::tokenRefused, [&] { ++listener; });
    doz::test::WsConnection *conn = openReady(socketOriginOf(api, &rooms));
    ASSERT_TRUE(conn);
    const auto &h = server.ws().handshakes().first();
    EXPECT_EQ(h.headers.value("authorization"), "Bearer tok-9");
    EXPECT_TRUE(h.protocols.isEmpty());
    EXPECT_EQ(h.queryItem("caps"), Api::caps());

    conn->close(4001);
    // The first report was the link coming up, the second is its loss.
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(listener, 1);
    EXPECT_TRUE(socket->isClosed());
}

TEST_F(LiveSocketFixture, NodeClientOffersATicketOfItsOwnClient)
{
    Api own(QUrl(server.origin()));
    own.token = "tok";
    // The clock counts milliseconds and expires_at seconds, so the ticket is valid for ten more
    // minutes.
    const qint64 expires = clock.nowMs() / 1000 + 600;
    server.on("POST", "/api/v1/ticket").json(200, QJsonObject{{"ticket", "t-1"}, {"expires_at", expires}});
    // The client offers two subprotocols, a fixed name and the ticket; the server picks the fixed
    // name.
    server.ws().selectProtocol("zazazid");
    std::unique_ptr<Api> node = own.at(server.origin());
    QList<bool> roomSocket;
    QObject::connect(&node->roomKeys, &RoomKeyRouter::roomSocketConnections, [&](bool up) { roomSocket.append(up); });
    ASSERT_TRUE(openReady(socketOriginOf(*node)));
    EXPECT_EQ(roomSocket, QList<bool>{true}); // each client routes its own socket's room frames
    EXPECT_FALSE(own.roomKeys.hasRoomSocket());

    const auto &h = server.ws().handshakes().first();
    EXPECT_EQ(h.protocols, (QStringList{"zazazid", "ticket.t-1"}));
    EXPECT_FALSE(h.headers.has("authorization"));
    // The own client's bearer token pays for the ticket over HTTP; the handshake with the node
    // carries the ticket and no authorization header.
    ASSERT_EQ(server.requests("POST", "/api/v1/ticket").size(), 1);
    EXPECT_EQ(server.requests("POST", "/api/v1/ticket").first().header("authorization"), "Bearer tok");

    // A reconnection reuses the ticket while it stays valid for more than a minute.
    server.ws().last()->drop();
    ASSERT_TRUE(reports(2));
    clock.advance(pendingDelay());
    ASSERT_TRUE(reports(3));
    EXPECT_TRUE(states.last());
    // The retry delay takes little from the 600 seconds, so more than a minute is left and no
    // second ticket is requested.
    EXPECT_EQ(server.requests("POST", "/api/v1/ticket").size(), 1);
}

} // namespace
