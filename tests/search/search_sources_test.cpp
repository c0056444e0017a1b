// What a message search asks through the state object: the sources, the search of one chat on its
// home, which found messages are gone on this device, and the session's unsupported servers.
#include "api/api.h"
#include "engine/clock.h"
#include "state/search_run.h"
#include "state/search_source.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/search_state.h"
#include "state/session_state.h"
#include "support/stand_in.h"
#include "support/stand_in_search.h"
#include "support/stand_in_sync.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace doz::test {

namespace {

// Checks what the search part of the state object asks, with one home server and two nodes that
// answer from the same message list. The tests change the state from outside, by moving a chat,
// dropping the socket, deleting messages or forgetting the session, and then look at the sources,
// at a run's snapshots or at the requests each server recorded. Since the answers are alike
// everywhere, those records show who was asked. The last test needs no server and parses pages
// straight from JSON.
QStringList serversOf(const SearchSources &sources)
{
    QStringList out;
    for (const auto &source : sources)
        out.append(source->server());
    return out;
}

// The servers are declared before `parts`, which needs the home's origin when it is built and is
// destroyed before them.
class SearchSourcesTest : public ::testing::Test {
protected:
    SearchSourcesTest()
    {
        // Watched in this order; the service lists both.
        for (StandIn *node : {&nodeB, &nodeA}) {
            // The setter takes the whole list, so each node is appended to the origins already
            // known before it is watched.
            parts.state->origins().setKnownOrigins(QStringList(parts.state->origins().knownOrigins())
                                                   << node->origin());
            parts.state->origins()._watch(node->origin());
        }
        for (StandIn *server : {&home, &nodeA, &nodeB})
            server->on("GET", StandInSearch::path).handle(search.handler());
    }
    SearchState &searchState() { return parts.state->search(); }
    OriginsState &origins() { return parts.state->origins(); }
    int searches() const
    {
        return int(home.requests("GET", StandInSearch::path).size() + nodeA.requests("GET", StandInSearch::path).size()
                   + nodeB.requests("GET", StandInSearch::path).size());
    }

    StandIn home, nodeA, nodeB;
    QList<SearchableMessage> messages{
        {5, "bot", {{"id", 12}, {"bot_id", 5}, {"sender", "bot"}, {"text", "Hẹn ăn trưa"}, {"date", 1'700'000'000}}},
        {5, "bot", {{"id", 11}, {"bot_id", 5}, {"sender", "bot"}, {"text", "ăn sáng"}, {"date", 1'699'999'000}}},
    };
    // The list is read through the lambda, so the handler works on the fixture's current messages,
    // not on a copy made here.
    StandInSearch search{[this] { return messages; }};
    StandInTickets tickets{home, 400}; // the nodes take tickets of the own server
    StateParts parts{home.origin()};
};

} // namespace

// nodeB is watched before nodeA, against their order of declaration, so the expected list shows
// that the order of watching decides. A search of chat 5 has only the home as its source.
TEST_F(SearchSourcesTest, HomeFirstThenNodesInTheOrderWatchedUntilTheSocketIsDown)
{
    const QString homeText = parts.api->origin.toString();
    EXPECT_EQ(serversOf(searchState().searchSources()), (QStringList{homeText, nodeB.origin(), nodeA.origin()}))
        << "a socket never started does not count as down";
    EXPECT_EQ(serversOf(searchState().searchSources(5)), QStringList{homeText});

    origins().setSocketState(true, true);
    EXPECT_EQ(searchState().searchSources().size(), 3u);
    origins().setSocketUp(false);
    EXPECT_TRUE(searchState().searchSources().empty());
    EXPECT_TRUE(searchState().searchSources(5).empty());

    // A run with nobody to ask notes the offline state once and asks nothing.
    auto run = searchState().searchRun();
    QList<MergedView> views;
    auto stream = run->run("ăn");
    QObject::connect(stream.get(), &SearchSubscription::view, [&](const MergedView &v) { views.append(v); });
    ASSERT_TRUE(spinUntil([&] { return !views.isEmpty(); }));
    EXPECT_EQ(views.last().notes, (QList<ServerNote>{{QString(), NoteKind::offline}}));
    EXPECT_FALSE(views.last().busy);
    spinOnce();
    // The offline snapshot is the only one: no busy snapshot comes before it, as there is nothing
    // to wait for.
    EXPECT_EQ(views.size(), 1);
    EXPECT_EQ(searches(), 0);
}

// The source is fetched before the chat moves and is not fetched again. It looks up the chat's
// home whenever it is used, so the same object names nodeA after the move and sends its request
// there.
TEST_F(SearchSourcesTest, AChatSourceFollowsItsChatToANode)
{
    const auto sources = searchState().searchSources(5);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->server(), parts.api->origin.toString());
    parts.state->origins()._setHome(5, nodeA.origin());
    EXPECT_EQ(sources[0]->server(), nodeA.origin());

    const SearchPage page = await(sources[0]->page("ăn", {}, true, std::nullopt));
    EXPECT_EQ(page.hits.size(), 2);
    EXPECT_EQ(page.total, 2);
    ASSERT_EQ(nodeA.requests("GET", StandInSearch::path).size(), 1);
    EXPECT_EQ(nodeA.requests("GET", StandInSearch::path)[0].queryItem("chat"), "5");
    // One search across all three servers: the old home was not asked as well.
    EXPECT_EQ(searches(), 1);
}

// A deletion counts only for its own chat, so id 12 is gone in chat 5 but not in chat 6. Clearing
// up to 40 includes 40 itself and leaves 41.
TEST_F(SearchSourcesTest, DeletedAndClearedMessagesAreGone)
{
    ChatsState &chats = parts.state->chatsState();
    chats._applyDeleted(5, {12});
    EXPECT_TRUE(searchState()._searchGone(5, 12));
    EXPECT_FALSE(searchState()._searchGone(6, 12));
    chats._clearChatLocal(5, 40);
    EXPECT_TRUE(searchState()._searchGone(5, 40));
    EXPECT_FALSE(searchState()._searchGone(5, 41));
}

// The deletion reaches the open run through the state object, without a new search: hits and count
// both go from 2 to 1.
TEST_F(SearchSourcesTest, AnInChatRunDropsAMessageDeletedOnThisDevice)
{
    auto run = searchState().searchRun(5);
    QList<MergedView> views;
    auto stream = run->run("ăn");
    QObject::connect(stream.get(), &SearchSubscription::view, [&](const MergedView &v) { views.append(v); });
    ASSERT_TRUE(spinUntil([&] { return !views.isEmpty() && !views.last().busy; }));
    EXPECT_EQ(views.last().hits.size(), 2);
    EXPECT_EQ(views.last().count, 2);

    parts.state->chatsState()._applyDeleted(5, {12});
    ASSERT_TRUE(spinUntil([&] { return views.last().hits.size() == 1; }));
    EXPECT_EQ(views.last().hits[0].message.id, 11);
    EXPECT_EQ(views.last().count, 1);
}

TEST_F(SearchSourcesTest, TheSessionsUnsupportedServersGoWithIt)
{
    // Only the home loses its search; the nodes keep answering, so the home alone ends up in the
    // set.
    home.replace("GET", StandInSearch::path).html404();
    auto run = searchState().searchRun();
    QList<MergedView> views;
    auto stream = run->run("ăn");
    QObject::connect(stream.get(), &SearchSubscription::view, [&](const MergedView &v) { views.append(v); });
    ASSERT_TRUE(spinUntil([&] { return !views.isEmpty() && !views.last().busy; }));
    EXPECT_EQ(searchState().unsupportedHosts(), QSet<QString>{parts.api->origin.toString()});
    // Forgetting the session empties the set, so a server is judged afresh in the next session.
    await(parts.state->session()._forget());
    EXPECT_TRUE(searchState().unsupportedHosts().isEmpty());
}

TEST(SearchPageEdges, EmptyAndOddAnswers)
{
    const SearchPage empty = SearchPage::fromJson({{"results", QJsonArray{}}}, "s");
    EXPECT_TRUE(empty.hits.isEmpty());
    EXPECT_FALSE(empty.next.has_value());
    EXPECT_FALSE(empty.total.has_value());
    EXPECT_FALSE(empty.totalCapped || empty.building || empty.timeout);

    // A hit without a sender and without highlights is still kept; both simply stay empty.
    const QJsonObject anonymous = searchHitJson(5, "bot", {{"id", 3}, {"bot_id", 5}, {"text", "x"}, {"date", 1}}, "x",
                                                {});
    // "yes" is a string, not a JSON boolean, and therefore reads as false.
    const SearchPage odd = SearchPage::fromJson({{"results", QJsonArray{anonymous}}, {"total_capped", "yes"}}, "s");
    ASSERT_EQ(odd.hits.size(), 1);
    EXPECT_FALSE(odd.hits[0].sender.has_value());
    EXPECT_TRUE(odd.hits[0].hl.isEmpty());
    EXPECT_FALSE(odd.totalCapped);
}

} // namespace doz::test
