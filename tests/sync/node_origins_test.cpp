// Node origins: their clients and sockets, tickets, and what their sockets report.

#include "session/session_fixture.h"
#include "support/stand_in_routes.h"
#include "support/stand_in_sync.h"
#include "sync_fixture.h"

#include "api/live_socket.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/sync_state.h"

#include <QSignalSpy>

namespace doz::test {

namespace {

class NodeTest : public SessionTest {
protected:
    NodeTest() { node.on("GET", "/api/v1/chats").json(200, QJsonObject{{"chats", QJsonArray()}}); }

    QString nodeOrigin() const { return node.origin(); }
    int nodeRequests(const QByteArray &method, const QString &path) const
    {
        return int(node.requests(method, path).size());
    }
    OriginsState &origins() { return state->origins(); }
    ServerSync &nodeSync() { return state->sync()._syncFor(nodeOrigin()); }
    // The service lists the node.
    void signIn()
    {
        signInTestState(*state, accounts, "alice", "password-a");
        state->origins().setKnownOrigins(QStringList(state->origins().knownOrigins()) << nodeOrigin());
    }
    // Signed in, with the node watched and its socket ready.
    WsConnection *watched()
    {
        signIn();
        origins()._watch(nodeOrigin());
        if (!node.ws().waitForConnections(1))
            return nullptr;
        spinUntil([&] { return !state->origins().socketsDown().contains(nodeOrigin()); });
        return node.ws().last();
    }

    StandIn node;
    StandInTickets tickets{server, 400};
};

} // namespace

TEST_F(NodeTest, WatchingWhileSignedOutOnlyRecordsTheOrigin)
{
    origins()._watch(nodeOrigin());
    EXPECT_EQ(origins().watching(), QStringList{nodeOrigin()});
    EXPECT_EQ(state->origins().nodeSocketCount(), 0);
    EXPECT_EQ(state->origins().nodeApiCount(), 0);
    spinOnce();
    EXPECT_TRUE(node.ws().handshakes().isEmpty());
    EXPECT_EQ(tickets.issued, 0);
}

TEST_F(NodeTest, InASessionOneSocketOffersTheTicketAndASecondWatchMakesNothing)
{
    node.ws().selectProtocol("zazazid");
    ASSERT_TRUE(watched());
    EXPECT_EQ(node.ws().handshakes().first().protocols, (QStringList{"zazazid", "ticket.t1"}));
    const auto asked = server.requests("POST", "/api/v1/ticket");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().json().toObject().value("url").toString(), nodeOrigin());
    EXPECT_TRUE(asked.first().header("authorization").startsWith("Bearer "));

    origins()._watch(nodeOrigin());
    spinOnce();
    EXPECT_EQ(node.ws().handshakes().size(), 1);
    EXPECT_EQ(state->origins().nodeSocketCount(), 1);
    EXPECT_EQ(origins().watching(), QStringList{nodeOrigin()});
}

TEST_F(NodeTest, NodeHelloReachesItsSyncAtOnceAndOtherFramesAreJudgedByTheNode)
{
    ASSERT_TRUE(watched());
    nodeSync().took(SyncMark{"n", 5});
    StandInSync live(node, "n", 5);
    live.push("message");
    ASSERT_TRUE(spinUntil([&] { return nodeSync().mark()->pts == 6; }));
    live.push("message", StandInSync::duplicate); // the second copy is stale
    ASSERT_TRUE(spinUntil([&] { return node.ws().last()->isOpen() && nodeSync().mark()->pts == 7; }));

    live.push("message", StandInSync::withhold);
    live.push("message", StandInSync::reorder);
    live.push("message");
    // 10 arrives before 9, and 8 never: two gaps wait for the catch-up.
    ASSERT_TRUE(spinUntil([&] { return nodeSync().gaps().size() == 2; }));
    EXPECT_EQ(nodeSync().mark()->pts, 7);
    EXPECT_TRUE(nodeSync().gapArmed());

    node.on("GET", "/api/v1/chats/difference").json(500, QJsonObject{{"error", "busy"}});
    live.hello();
    ASSERT_TRUE(spinUntil([&] { return nodeSync().owes("difference"); })) << "the hello started a catch-up";
    EXPECT_EQ(queryText(node.requests("GET", "/api/v1/chats/difference").first()), "epoch=n&pts=7&caps=" + Api::caps());
    EXPECT_TRUE(seams(*state).recovery.steps.contains("retryOlder"));
    EXPECT_TRUE(state->sync().differenceStart(nodeOrigin()).has_value());
}

TEST_F(NodeTest, ANodeHelloWithoutSyncMarksTheNodeUnsupportedAndRefetchesItsChats)
{
    ASSERT_TRUE(watched());
    // The own socket's first catch-up may refetch the node's chats too: let it end first.
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp() && !state->sync()._syncFor(QString()).running(); }));
    ASSERT_TRUE(spinUntilQuiet([&] { return nodeRequests("GET", "/api/v1/chats"); }, 300));
    state->sync()._syncFor(QString()).took(SyncMark{"o", 1});
    nodeSync().took(SyncMark{"n", 5});
    const int lists = nodeRequests("GET", "/api/v1/chats");
    StandInSync(node, "n", 5).hello(false);
    ASSERT_TRUE(spinUntil([&] { return nodeRequests("GET", "/api/v1/chats") > lists; }));
    EXPECT_TRUE(nodeSync().unsupported());
    EXPECT_FALSE(state->sync()._syncFor(QString()).unsupported());
}

TEST_F(NodeTest, ANodeRefusingTheTicketNeverSignsOut)
{
    signIn();
    // The own socket's first up catches up an origin without difference by refetching lists: let
    // that end before the node's list is asked.
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    for (int i = 0; i < 5; ++i)
        spinOnce();
    node.replace("GET", "/api/v1/chats").json(401, QJsonObject{{"error", "unauthorized"}});
    await(state->chatsState().refreshChats(nodeOrigin()));
    spinOnce();
    EXPECT_TRUE(state->user().has_value());
    EXPECT_TRUE(nodeSync().owes("chats"));
    EXPECT_FALSE(state->sync()._syncFor(QString()).owes("chats"));
}

TEST_F(NodeTest, TicketsAreRenewedEvery180SecondsAndAFailedRenewalChangesNothing)
{
    ASSERT_TRUE(watched());
    ASSERT_EQ(tickets.issued, 1);
    // The socket's own keep-alive would ask for tickets of its own while time jumps.
    state->origins().nodeSocket(nodeOrigin())->close();
    const auto ticketOf = [&] { return state->origins().nodeApi(nodeOrigin())->tickets->ticket(); };
    clock.advance(179'000);
    spinOnce();
    EXPECT_EQ(server.requests("POST", "/api/v1/ticket").size(), 1);
    clock.advance(1'000);
    ASSERT_TRUE(spinUntil([&] { return ticketOf() == "t2"; })) << "t1 had less than 300 s left";
    EXPECT_EQ(tickets.issued, 2);

    tickets.failStatus = 500;
    clock.advance(180'000);
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", "/api/v1/ticket").size() == 3; }));
    spinOnce();
    EXPECT_TRUE(state->user().has_value());
    EXPECT_EQ(ticketOf(), "t2");
    EXPECT_TRUE(state->origins().ticketsTurning());
}

TEST_F(NodeTest, ANodeBackAfterMoreThanAnHourRefetchesItsChatsAndAFlapDoesNot)
{
    signIn();
    nodeSync().took(SyncMark{"n", 1});
    QSignalSpy cameUp(&origins(), &OriginsState::socketCameUp);
    origins().onNodeSocket(nodeOrigin(), false);
    clock.advance(30 * 60'000);
    origins().onNodeSocket(nodeOrigin(), true);
    spinOnce();
    origins().onNodeSocket(nodeOrigin(), false);
    clock.advance(61 * 60'000);
    spinOnce();
    EXPECT_EQ(nodeRequests("GET", "/api/v1/chats"), 0) << "a flap within the hour refetches nothing";
    origins().onNodeSocket(nodeOrigin(), true);
    ASSERT_TRUE(node.waitForRequests("GET", "/api/v1/chats", 1));
    spinOnce();
    EXPECT_EQ(nodeRequests("GET", "/api/v1/chats"), 1);
    EXPECT_FALSE(state->origins().socketsDown().contains(nodeOrigin()));
    EXPECT_TRUE(seams(*state).recovery.steps.contains("retryFailedHistory " + nodeOrigin()));
    // What waits for the server (text and voice sends) hears that the node is back, once per
    // coming up (the home's own socket may come up meanwhile too).
    int nodeUps = 0;
    for (const QList<QVariant> &up : std::as_const(cameUp))
        nodeUps += up.at(0).toString() == nodeOrigin();
    EXPECT_EQ(nodeUps, 2);
}

TEST_F(NodeTest, AnUnsupportedNodeCatchesUpWhenItComesUpAndASupportedOneWaitsForHello)
{
    signIn();
    nodeSync().took(SyncMark{"n", 1});
    origins().onNodeSocket(nodeOrigin(), true);
    spinOnce();
    spinOnce();
    EXPECT_FALSE(nodeSync().owes("difference"));
    EXPECT_EQ(nodeRequests("GET", "/api/v1/chats"), 0);

    nodeSync()._markUnsupported();
    origins().onNodeSocket(nodeOrigin(), true);
    ASSERT_TRUE(node.waitForRequests("GET", "/api/v1/chats", 1)) << "the catch-up refetches the node's chats";
}

TEST_F(NodeTest, SocketCallbacksOfAnEndedSessionDoNothing)
{
    signIn();
    const OriginsState::SocketCallbacks callbacks = origins()._nodeCallbacks(nodeOrigin());
    await(state->session().signOut());
    callbacks.state(false);
    callbacks.frame(QJsonObject{{"type", "hello"}});
    callbacks.frame(liveFrame(3));
    EXPECT_FALSE(state->origins().socketsDown().contains(nodeOrigin()));
    EXPECT_FALSE(state->origins().downSinceKnown(nodeOrigin()));
    EXPECT_TRUE(state->sync().marks().empty());
}

TEST_F(NodeTest, ChatsOfANodeUseItsClientAndTheUserReachesNodeClients)
{
    signIn();
    state->origins().recordHome(41, nodeOrigin());
    Api &home = origins().apiFor(41);
    EXPECT_EQ(home.origin, QUrl(nodeOrigin()));
    EXPECT_EQ(&origins().apiFor(42), state->api);
    EXPECT_EQ(&origins().apiFor(41), &home);
    EXPECT_EQ(home.accountId, state->user()->id);
    emit home.tokenRefused(); // a node's refusal signs nobody out
    spinOnce();
    ASSERT_TRUE(state->user());

    Account changed = *state->user();
    changed.features.groupFiles = !home.groupFiles;
    state->setUser(changed);
    EXPECT_EQ(home.groupFiles, changed.features.groupFiles);

    await(state->session().signOut());
    EXPECT_EQ(state->origins().nodeApiCount(), 0);
    EXPECT_TRUE(origins().watching().isEmpty());
}

} // namespace doz::test
