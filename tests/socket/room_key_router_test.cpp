// Room-key frames reach their session first, early ones are held briefly, and key frames go out
// over the origin's ready socket.
#include "socket_fixture.h"

#include <QJsonDocument>
#include <QSignalSpy>

using namespace doz;
using doz::test::LiveSocketFixture;
using doz::test::spinUntil;

namespace {

// Checks that room frames reach the handler registered for their session, and what happens to
// those that come before one. Most tests pass frames straight to _receiveRoomFrame and read what
// collect() gathered in got, with time moving only when the manual clock is advanced. The last
// test puts the router behind a LiveSocket and writes handler calls and signals into one list,
// because their relative order is what it checks. The field n tells frames of a session apart.
QJsonObject roomFrame(const QString &type, const QString &session, int n = 0)
{
    return {{"type", type}, {"session", session}, {"n", n}};
}

// The clock comes before the router, which is given its address: members are destroyed in reverse
// order, so the clock outlives the router.
struct RoomRouting : ::testing::Test {
    ManualClock clock;
    RoomKeyRouter router{&clock};
    QList<QJsonObject> got;
    RoomKeyRouter::Handler collect()
    {
        return [this](const QJsonObject &f) { got.append(f); };
    }
};

TEST_F(RoomRouting, EarlyFramesAreHeldForTwoSeconds)
{
    struct Case {
        qint64 earlyMs;
        bool delivered;
    };
    // The hold is half-open: a frame 1999 ms old is still delivered, one exactly 2000 ms old is
    // gone.
    for (const Case c : {Case{1000, true}, Case{1999, true}, Case{2000, false}, Case{3000, false}}) {
        SCOPED_TRACE(c.earlyMs);
        // A router of its own for each case, so neither a held frame nor a registration carries
        // over while the shared clock runs on.
        RoomKeyRouter fresh(&clock);
        got.clear();
        fresh._receiveRoomFrame(roomFrame("room_key_offer", "s1"));
        clock.advance(c.earlyMs);
        auto stop = fresh.listenRoomSession("s1", collect());
        EXPECT_EQ(got.size(), c.delivered ? 1 : 0);
        // Zero in both outcomes: the frame was either handed over on registration or dropped when
        // its time ran out.
        EXPECT_EQ(fresh.earlyFrameCount(), 0);
    }
    // Neither way out may leave an expiry timer behind on the clock.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(RoomRouting, OnlyRoomFramesWithASessionAreRouted)
{
    auto stop = router.listenRoomSession("s1", collect());
    router._receiveRoomFrame(roomFrame("room_key_box", "s1", 1));
    router._receiveRoomFrame(roomFrame("room_roster", "s1", 2));
    router._receiveRoomFrame(roomFrame("room_state", "s1", 3)); // a room frame, not a key frame
    router._receiveRoomFrame(roomFrame("message", "s1", 4));
    // A session that is a number, or absent as in the next frame, names no session.
    router._receiveRoomFrame({{"type", "room_key_box"}, {"session", 7}});
    router._receiveRoomFrame({{"type", "room_key_box"}});
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].value("n").toInt(), 1);
    EXPECT_EQ(got[1].value("n").toInt(), 2);
    // The four ignored frames must not be kept as early ones either.
    EXPECT_EQ(router.earlyFrameCount(), 0);
}

TEST_F(RoomRouting, EarlyFramesOfTwoSessionsStayApartInArrivalOrder)
{
    router._receiveRoomFrame(roomFrame("room_key_a", "s1", 1));
    router._receiveRoomFrame(roomFrame("room_key_a", "s2", 2));
    router._receiveRoomFrame(roomFrame("room_roster", "s1", 3));
    auto stop = router.listenRoomSession("s1", collect());
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].value("n").toInt(), 1);
    EXPECT_EQ(got[1].value("n").toInt(), 3);
    // The one still held is the frame of s2, which nobody listens to yet.
    EXPECT_EQ(router.earlyFrameCount(), 1);
}

TEST_F(RoomRouting, ASecondRegistrationThrowsAndAStaleUnregisterIsHarmless)
{
    auto first = router.listenRoomSession("s1", collect());
    try {
        router.listenRoomSession("s1", [](const QJsonObject &) {});
        FAIL() << "registered twice";
    } catch (const RoomSessionTaken &e) {
        EXPECT_STREQ(e.what(), "Phiên đã có nơi nhận khoá");
    }
    router._receiveRoomFrame(roomFrame("room_key_a", "s1", 1));
    EXPECT_EQ(got.size(), 1); // the first handler kept its place

    first();
    int second = 0;
    auto again = router.listenRoomSession("s1", [&](const QJsonObject &) { ++second; });
    // first() already ran once above, so this call must not remove the handler that took over s1.
    first(); // stale: leaves the new registration alone
    router._receiveRoomFrame(roomFrame("room_key_a", "s1", 2));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(got.size(), 1);
}

TEST_F(RoomRouting, KeyFramesWithoutASocketAreDropped)
{
    QSignalSpy changes(&router, &RoomKeyRouter::roomSocketConnections);
    router.sendRoomKeyFrame(roomFrame("room_key_a", "s1"));
    // Losing a socket when none was held is no change, so no signal may follow.
    router._roomSocketLost(nullptr);
    EXPECT_FALSE(router.hasRoomSocket());
    EXPECT_EQ(changes.size(), 0);
}

// Through a real socket: the session hears its frame before the owner does, learns of the socket
// before the owner does, and its key frames reach the server.
TEST_F(LiveSocketFixture, RoomSessionsRideTheSocket)
{
    QStringList order;
    QObject::connect(&rooms, &RoomKeyRouter::roomSocketConnections,
                     [&](bool up) { order.append(up ? "room up" : "room down"); });
    auto stop = rooms.listenRoomSession("s1",
                                        [&](const QJsonObject &f) { order.append("session " + f["type"].toString()); });
    LiveSocketOptions options;
    options.clock = &clock;
    // Built here and not with make(), so that the handlers below write to order. They still fill
    // states, since reports() counts its entries.
    socket = std::make_unique<LiveSocket>(own(), options);
    QObject::connect(socket.get(), &LiveSocket::frameArrived,
                     [&](const QJsonObject &f) { order.append("owner " + f["type"].toString()); });
    QObject::connect(socket.get(), &LiveSocket::stateChanged, [&](bool up) {
        order.append(up ? "owner up" : "owner down");
        states.append(up);
    });
    socket->open();
    ASSERT_TRUE(reports(1));
    ASSERT_TRUE(server.ws().waitForConnections(1));
    doz::test::WsConnection *conn = server.ws().last();
    EXPECT_TRUE(rooms.hasRoomSocket());

    conn->sendJson(roomFrame("room_roster", "s1"));
    // Four entries: both ups, then the one frame as heard by the session and by the owner.
    ASSERT_TRUE(spinUntil([&] { return order.size() >= 4; }));

    rooms.sendRoomKeyFrame(roomFrame("room_key_resume", "s1"));
    ASSERT_TRUE(spinUntil([&] { return conn->received().size() == 1; }));
    EXPECT_EQ(QJsonDocument::fromJson(conn->received().first().toUtf8()).object().value("type"), "room_key_resume");

    conn->drop();
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(order, (QStringList{"room up", "owner up", "session room_roster", "owner room_roster", "room down",
                                  "owner down"}));
    EXPECT_FALSE(rooms.hasRoomSocket());
    rooms.sendRoomKeyFrame(roomFrame("room_key_resume", "s1")); // during the reconnection: dropped
}

} // namespace
