// Requests about one chat go to the chat's home and follow it when the home moves or the chat
// leaves its node.

#include "lists_fixture.h"

#include "api/api_exception.h"

namespace doz::test {

namespace {

// Sends one sample request, the pin bar, through the router and checks which origin served it, how
// often each was asked and which home is recorded afterwards. A request starts at the chat's home;
// a 421 or a "bot_not_here" answer may move the home and repeat the request there once. Tests call
// ready() first so that both nodes are known origins, because only those count as homes. The last
// test moves a chat by way of the list refresh instead.
class RoutingTest : public ListsTest {
protected:
    void ready()
    {
        signIn({a(), b()});
        ASSERT_EQ(state->origins().knownOrigins(), (QStringList{a(), b()}));
    }
    void homeAt(qint64 chat, const QString &origin) { state->origins().recordHome(chat, origin); }
    // The own origin is recorded as an empty string, so "none" is what tells a missing record from
    // it.
    QString recorded(qint64 chat) const { return state->origins().homes().value(chat, "none"); }
    static void serves(StandIn &where, qint64 chat)
    {
        where.on("GET", QStringLiteral("/api/v1/chats/%1/pinbar").arg(chat)).json(200, QJsonObject{{"pins", 1}});
    }
    int pinBars(StandIn &where, qint64 chat)
    {
        return asked(where, QStringLiteral("/api/v1/chats/%1/pinbar").arg(chat));
    }
    // The pin bar of a chat, routed; the origin that served it.
    QString routed(qint64 chat)
    {
        // The call gets the Api of whichever origin is being tried, so it can be run again on
        // another one; the origin comes back as the second half of the pair.
        auto task = origins()._routedAt<QJsonObject>(chat, [chat](Api &api) { return api.pinBar(chat); });
        return await(std::move(task)).second;
    }
    // The status the routed request failed with, 0 when it did not fail.
    int failure(qint64 chat)
    {
        try {
            routed(chat);
        } catch (const ApiException &e) {
            return e.status;
        }
        return 0;
    }
};

} // namespace

TEST_F(RoutingTest, A421NamingAListedOriginMovesTheChatThereForEveryLaterRequest)
{
    ready();
    homeAt(300, a());
    syncA.moveChat(300, b());
    serves(nodeB, 300);
    EXPECT_EQ(routed(300), b());
    EXPECT_EQ(recorded(300), b());
    // One request to each node: the one refused with 421 and the one repeated at the new home.
    EXPECT_EQ(pinBars(nodeA, 300), 1);
    EXPECT_EQ(pinBars(nodeB, 300), 1);

    EXPECT_EQ(routed(300), b());
    EXPECT_EQ(pinBars(nodeA, 300), 1) << "the next request starts at the new home";
    EXPECT_EQ(pinBars(nodeB, 300), 2);
    // The addresses are compared, as apiFor must give the node's own Api object and not another
    // for the same origin.
    EXPECT_EQ(&origins().apiFor(300), &origins()._node(b()));
}

TEST_F(RoutingTest, AChatThatLeftItsNodeIsRetriedOnTheOwnOrigin)
{
    ready();
    const struct {
        qint64 chat;
        // A home that is not a listed origin is not followed; it leads to the own origin, just
        // like the 404.
        QString named; // the 421's home; "" answers 404 "bot_not_here"
    } cases[] = {{301, QStringLiteral("https://gone.example")}, {302, QString()}};
    for (const auto &c : cases) {
        homeAt(c.chat, a());
        syncA.moveChat(c.chat, c.named);
        serves(server, c.chat);
        EXPECT_EQ(routed(c.chat), QString()) << c.chat;
        EXPECT_EQ(recorded(c.chat), QString()) << c.chat;
        EXPECT_EQ(pinBars(nodeA, c.chat), 1) << c.chat;
        EXPECT_EQ(pinBars(server, c.chat), 1) << c.chat;
    }
}

TEST_F(RoutingTest, A421ThatMovesNothingIsPassedOn)
{
    ready();
    // The own origin names an origin the service does not list.
    own.moveChat(303, QStringLiteral("https://gone.example"));
    EXPECT_EQ(failure(303), 421);
    // One request means no retry: the own origin is already the fallback, so there is nowhere else
    // to go.
    EXPECT_EQ(pinBars(server, 303), 1);
    EXPECT_EQ(recorded(303), "none");
    // The node names itself, the chat's recorded home.
    homeAt(304, b());
    syncB.moveChat(304, b());
    EXPECT_EQ(failure(304), 421);
    // Following a node that names itself would ask the same place again, so the error is passed on
    // after one request.
    EXPECT_EQ(pinBars(nodeB, 304), 1);
    EXPECT_EQ(recorded(304), b());
}

TEST_F(RoutingTest, AHomeTheServiceNoLongerListsRoutesToTheOwnOriginAndKeepsTheRecord)
{
    ready();
    homeAt(305, QStringLiteral("https://old.example"));
    serves(server, 305);
    EXPECT_EQ(origins()._homeOf(305), QString());
    EXPECT_EQ(routed(305), QString());
    // Only the routing falls back; the record stays, so the chat's home is still there should the
    // origin be listed again.
    EXPECT_EQ(recorded(305), "https://old.example");
    EXPECT_EQ(origins()._homeOf(state->user()->id), QString()) << "the Saved chat lives on the own origin";
}

TEST_F(RoutingTest, AChatWhoseHomeMovedWhileItsWindowWasLoadedIsReloaded)
{
    syncA.putChat(botRow(306, 1));
    ready();
    ASSERT_EQ(recorded(306), a());
    state->chatsState().putWindow(306, {liveMessage(306, 1)}, true);
    state->storeBinding().markDeleted(306, 7);
    // The chat moves between two refreshes, so one full refresh sees it missing at a and present
    // at b.
    syncA.dropChat(306);
    syncB.putChat(botRow(306, 2));
    await(chats().refreshChats());
    EXPECT_EQ(recorded(306), b());
    EXPECT_TRUE(seams(*state).chats.steps.contains("openChat 306 reload"));
    EXPECT_FALSE(chats().hasWindow(306)) << "the window comes again from the new home";
    // The deletion marks go with the window, so message 7 is no longer kept out when the chat is
    // loaded from its new home.
    EXPECT_FALSE(state->storeBinding().isDeleted(306, 7));
    EXPECT_TRUE(chats().goneChats.value() == std::nullopt) << "a moved chat did not vanish";
}

} // namespace doz::test
