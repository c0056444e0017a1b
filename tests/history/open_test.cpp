// Opening a chat's history: what is read from the device store and the server, the live messages
// of a detached window, failures and their retry, deleted messages and a session that ended.

#include "history/history_fixture.h"

#include "api/api_exception.h"

#include <QObject>

namespace doz::test {
namespace {

TEST_F(HistoryTest, ANewestPageOfFiftyLeavesOlderHistoryOpen)
{
    signIn();
    const struct {
        qint64 count;
        bool atStart;
    } cases[] = {{50, false}, {49, true}};
    for (const auto &c : cases) {
        history.seed(kChat, 1, c.count);
        server.clearRequests();
        await(chats().openChat(kChat, true));
        ASSERT_EQ(historyRequests(), 1);
        const RecordedRequest request = server.requests("GET", StandInHistory::path(kChat)).first();
        EXPECT_EQ(QString::fromLatin1(request.target).section('?', 1), "before=0&limit=50");
        EXPECT_EQ(windowIds().size(), c.count);
        EXPECT_EQ(chats().isAtStart(kChat), c.atStart) << c.count;
    }
}

TEST_F(HistoryTest, OpeningReadsTheStoreAndTheServerAsTheWindowNeeds)
{
    const struct {
        const char *name;
        bool forget;  // the chat counts as never loaded
        bool notLive; // the stored head is no longer the chat's newest message
        bool reload;
        int requests;       // history requests of the open
        qint64 shownFirst;  // first message id of the first window shown (0: nothing changed)
        QList<qint64> ends; // first and last id of the final window
    } cases[] = {
        {"held and live", false, false, false, 0, 0, {71, 120}},
        {"never loaded, live head", true, false, false, 0, 71, {71, 120}},
        {"never loaded, stale head", true, true, false, 1, 71, {73, 122}},
        {"reload", false, false, true, 1, 73, {73, 122}},
    };
    signIn();
    openAndStore();
    ASSERT_TRUE(recorder().headLive(kChat));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history.seed(kChat, 1, 120);
        await(chats().openChat(kChat, true));
        await(state->storeBinding()._flushNow());
        if (c.forget)
            forgetWindow();
        if (c.notLive)
            recorder().fenceChat(kChat);
        // The server has moved on past what the device holds.
        history.seed(kChat, 1, 122);
        // The pin bar loads the earlier opens started are not awaited by them: each must have reached
        // the server before its requests are cleared, or a late one would count as this open's.
        const QString bar = QStringLiteral("/api/v1/chats/%1/pinbar").arg(kChat);
        const int barsAsked = int(seams(*state).chats.steps.count(QStringLiteral("loadPinBar %1").arg(kChat)));
        ASSERT_TRUE(server.waitForRequests("GET", bar, barsAsked));
        server.clearRequests();
        seams(*state).chats.steps.clear();
        // The first window the open shows; a change that leaves the held window as it was (a late
        // pin bar answer of the case before) shows nothing new.
        qint64 shownFirst = 0;
        const QList<qint64> held = windowIds();
        const auto first = QObject::connect(state.get(), &AppState::changed, state.get(), [&] {
            if (!shownFirst && !windowIds().isEmpty() && windowIds() != held)
                shownFirst = windowIds().first();
        });
        await(chats().openChat(kChat, c.reload));
        QObject::disconnect(first);
        settle();
        EXPECT_EQ(historyRequests(), c.requests);
        EXPECT_EQ(shownFirst, c.shownFirst);
        const QList<qint64> ids = windowIds();
        ASSERT_FALSE(ids.isEmpty());
        EXPECT_EQ((QList<qint64>{ids.first(), ids.last()}), c.ends);
        if (c.requests == 0) {
            // Only a pin bar the device no longer holds is asked for (its load is not awaited by the open).
            if (c.forget)
                EXPECT_TRUE(server.waitForRequests("GET", bar, 1));
            else
                EXPECT_TRUE(server.requests("GET", bar).isEmpty());
        }
    }
}

TEST_F(HistoryTest, ALiveMessageOfADetachedWindowShowsWhenItCameAfterTheRequestBegan)
{
    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30)));
    ASSERT_TRUE(chats().hasNewer(kChat));
    chats()._upsert(chatMessage(kChat, 121)); // before the open: the server page would hold it
    EXPECT_FALSE(windowIds().contains(121));

    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    auto opening = chats().openChat(kChat, true);
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), 2));
    chats()._upsert(chatMessage(kChat, 122)); // while the page is on its way
    server.release();
    await(std::move(opening));

    const QList<qint64> ids = windowIds();
    EXPECT_EQ(ids.last(), 122);
    EXPECT_EQ(ids.first(), 71);
    EXPECT_FALSE(ids.contains(121));
    EXPECT_FALSE(chats().hasNewer(kChat));
}

TEST_F(HistoryTest, AFailedFirstOpenIsMarkedThrownAndReopenedWhenTheOriginIsBack)
{
    signIn();
    historyRoute().json(500, QJsonObject{{"error", "down"}});
    EXPECT_THROW(await(chats().openChat(kChat)), ApiException);
    EXPECT_TRUE(chats().historyFailed(kChat));

    restoreHistory();
    seams(*state).chats.steps.clear();
    state->origins().onOriginSocket(false);
    state->origins().onOriginSocket(true);
    ASSERT_TRUE(spinUntil([&] { return !chats().historyFailed(kChat); }))
        << seams(*state).chats.steps.join(",").toStdString();
    EXPECT_TRUE(seams(*state).chats.steps.contains("openChat 5 reload"));
    EXPECT_EQ(windowIds().last(), 120);
}

TEST_F(HistoryTest, DeletedMessagesNeverComeBackThroughAPage)
{
    signIn();
    state->storeBinding().markDeleted(kChat, 100);
    openAndStore();
    EXPECT_FALSE(windowIds().contains(100)) << "server page";
    EXPECT_TRUE(windowIds().contains(99));

    forgetWindow();
    server.clearRequests();
    await(chats().openChat(kChat));
    EXPECT_EQ(historyRequests(), 0);
    EXPECT_TRUE(windowIds().contains(99));
    EXPECT_FALSE(windowIds().contains(100)) << "store window";
}

TEST_F(HistoryTest, AnswersOfAnEndedSessionAreDropped)
{
    signIn();
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    auto opening = chats().openChat(kChat);
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), 1));
    await(state->session().signOut());
    server.release();
    await(std::move(opening)); // no failure
    EXPECT_FALSE(chats().hasWindow(kChat));
    EXPECT_FALSE(state->chatsState().windowLoaded(kChat));
}

} // namespace
} // namespace doz::test
