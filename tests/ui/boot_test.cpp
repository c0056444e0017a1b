// The boot and the session check against the stand-in: what the client shows and keeps for each
// answer of the server.

#include "session/session_fixture.h"

#include "ui/root_gate.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "state/prefs_state.h"

#include <QLabel>

namespace doz::test {
namespace {

// Each case builds its own api, keyring, cache and state, so a token or wipe count from one cannot
// leak into the next. The server is shared, and it refuses "expired-token" because no account was
// issued it.
TEST_F(SessionTest, RefusedAtStartEndsSignedOutWithCachesWiped)
{
    struct Case {
        QString token;
        bool tokenCleared;
    };
    // Without a stored token the check still asks; the refusal then has no token to remove.
    const Case cases[] = {{QString(), false}, {QStringLiteral("expired-token"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        auto localApi = std::make_unique<Api>(QUrl(server.origin()));
        TestKeyring localStore;
        // Clears what the keyring holds for this origin, then forgets the writes this made, so the
        // checks below see only those of the boot.
        await(clearSession(localStore, localApi->origin.toString()));
        localStore.writes.clear();
        if (!c.token.isEmpty())
            localStore.put(sessionKey(), c.token);
        auto localCache = std::make_shared<CountingCache>();
        AppState local(localApi.get(), &localStore, nullptr);
        // Swapped in before the boot, so that the wipe is counted on this cache.
        local.storeBinding()._chatCache = localCache;
        RootGate gate(local);
        // Requests of the previous case would otherwise break the count of exactly one check.
        server.clearRequests();

        await(local.session().boot());

        ASSERT_EQ(server.requests("GET", "/api/v1/me").size(), 1);
        // Compares two conditions: without a token the header must be missing (true and true),
        // with one it must be present (false and false).
        EXPECT_EQ(server.requests("GET", "/api/v1/me")[0].header("authorization").isEmpty(), c.token.isEmpty());
        // A key followed by "=" and nothing else is how the recorded writes show a removal; the
        // case without a token must not have one.
        EXPECT_EQ(localStore.writes.contains(sessionKey() + "="), c.tokenCleared);
        EXPECT_EQ(local.generation(), 1);
        EXPECT_EQ(localCache->wipes, 1);
        // Expected in both cases, unlike the session key: the cached session's key is cleared even
        // when there was no token.
        EXPECT_TRUE(localStore.writes.contains(cacheSessionKey() + "="));
        EXPECT_TRUE(localApi->token.isEmpty());
        EXPECT_TRUE(local.signInShown());
        EXPECT_EQ(gate.face()->objectName(), QStringLiteral("auth-screen"));
    }
}

// The plain path: a stored token the server accepts. Follows the boot from the check through the
// record, the lists and the background work to the socket.
TEST_F(SessionTest, ConfirmedTokenEntersTheSession)
{
    const qint64 id = accounts.add("an", "pw", "An");
    const QString token = accounts.issueToken(id);
    store.put(sessionKey(), token);

    await(state->session().boot());

    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->id, id);
    EXPECT_FALSE(state->session().booting);
    EXPECT_TRUE(state->storeBinding().entered());
    EXPECT_EQ(state->storeBinding().cachedUserId(), id);
    // The text is compared exactly. QJsonObject keeps its keys sorted, hence id, name, username,
    // whatever order they were set in.
    EXPECT_TRUE(wrote(signedInKey(), QStringLiteral("{\"id\":%1,\"name\":\"An\",\"username\":\"an\"}").arg(id)));
    EXPECT_EQ(requests("GET", "/api/v1/chats"), 1);
    // Preferences may arrive after boot() has returned, so this waits, while the chat list request
    // above must already have been made.
    EXPECT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/prefs") == 1 && state->preferences().prefsLoaded(); }));
    EXPECT_EQ(state->home().updateChecks, 1);
    EXPECT_TRUE(state->session().updateChecksRunning());
    EXPECT_TRUE(state->session().storagePolling());
    // "me" is the job that repeats the account check; a confirmed check must not leave it owed.
    EXPECT_FALSE(state->sync()._syncFor(QString()).owes(QStringLiteral("me")));
    ASSERT_TRUE(server.ws().waitForConnections(1));
    EXPECT_EQ(server.ws().handshakes().last().headers.value("authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(cache->wipes, 0);
}

TEST_F(SessionTest, CheckWithoutAnswerIn20sRestoresTheSignedInAccountOffline)
{
    const qint64 id = accounts.add("an", "pw", "An");
    store.put(sessionKey(), accounts.issueToken(id));
    // Record of the last signed-in account. It is what lets the boot name an account when the
    // server gives no answer.
    store.put(signedInKey(), QStringLiteral("{\"id\":%1,\"username\":\"an\",\"name\":\"An\"}").arg(id));
    server.replace("GET", "/api/v1/me").stall();
    RootGate gate(*state);

    // Held rather than awaited: the check ends only when the manual clock moves, so awaiting here
    // would block the test.
    auto boot = state->session().boot();
    // The clock may move only after the request is out; advanced earlier, the 20 s would pass
    // before there was a check to time out.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/me", 1));
    EXPECT_TRUE(state->session().booting);
    clock.advance(20'000);
    ASSERT_TRUE(spinUntil([&] { return !state->session().booting; }));

    EXPECT_TRUE(state->session().restoredOffline());
    EXPECT_EQ(state->session().offlineUserId(), id);
    // Offline, only the id is known: user() stays empty until the server confirms the account.
    EXPECT_FALSE(state->user());
    EXPECT_TRUE(state->sync()._syncFor(QString()).owes(QStringLiteral("me")));
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("gate-brand"));
    auto *text = gate.face()->findChild<QLabel *>(QStringLiteral("gate-reconnecting"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("Đang kết nối lại…"));

    // The retry after 5 s gets the account and enters.
    server.replace("GET", "/api/v1/me").json(200, QJsonObject{{"user", accounts.accountJson(id)}});
    // The answer is replaced before the clock moves, so the retry that falls due at 5,000 ms
    // already meets the working one.
    clock.advance(5'000);
    ASSERT_TRUE(spinUntil([&] { return gate.face()->objectName() == QStringLiteral("home-screen"); }));
    ASSERT_TRUE(state->user());
    EXPECT_TRUE(state->storeBinding().entered());
    EXPECT_FALSE(state->session().restoredOffline());
    EXPECT_FALSE(state->session().offlineUserId());
}

// The cache was stored under the same token as the session, so the boot may show it before the
// server has answered.
TEST_F(SessionTest, CachedChatsShowWhileTheCheckHangsAndStayAfterIt)
{
    const qint64 id = accounts.add("an", "pw", "An");
    cacheSession(id, accounts.issueToken(id), {chatRow(5, "Five"), chatRow(6, "Six")});
    server.replace("GET", "/api/v1/me").stall();
    RootGate gate(*state);

    auto boot = state->session().boot();
    // The clock has not moved and the check is stalled, so only the cache can have ended the
    // booting state.
    ASSERT_TRUE(spinUntil([&] { return !state->session().booting; }));
    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->id, id);
    // The server's account is named "an"; "cached" proves that this user came from the cache.
    EXPECT_EQ(state->user()->username, QStringLiteral("cached"));
    EXPECT_EQ(state->chatsState().chats().size(), 2);
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("home-screen"));
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/me", 1));

    clock.advance(20'000);
    // The timeout only leaves the check owed. The session was already entered from the cache, so
    // the chats and the home screen stay and the offline restore is not used.
    ASSERT_TRUE(spinUntil([&] { return state->sync()._syncFor(QString()).owes(QStringLiteral("me")); }));
    EXPECT_EQ(state->chatsState().chats().size(), 2);
    EXPECT_FALSE(state->session().restoredOffline());
    EXPECT_EQ(gate.face()->objectName(), QStringLiteral("home-screen"));
}

TEST_F(SessionTest, CachedSessionOfAnotherTokenShowsNothingCached)
{
    const qint64 id = accounts.add("an", "pw", "An");
    // The cache belongs to a token other than the one stored below. That mismatch alone must keep
    // its chat hidden, although the account is the same.
    cacheSession(id, QStringLiteral("an-older-token"), {chatRow(5, "Five")});
    store.put(sessionKey(), accounts.issueToken(id));
    server.replace("GET", "/api/v1/me").stall();

    auto boot = state->session().boot();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/me", 1));
    EXPECT_TRUE(state->session().booting);
    EXPECT_FALSE(state->user());
    EXPECT_TRUE(state->chatsState().chats().isEmpty());
    // Lets the stalled check time out, so the boot ends before the test does.
    clock.advance(20'000);
    ASSERT_TRUE(spinUntil([&] { return !state->session().booting; }));
}

// Runs once with a working wipe and once with a failing one, each against a fresh server, keyring,
// cache and state.
TEST_F(SessionTest, AnotherUserThanTheCachedOneWipesTheCachesBeforeEntering)
{
    for (const bool wipeFails : {false, true}) {
        SCOPED_TRACE(wipeFails);
        StandIn otherServer;
        StandInAccounts otherAccounts(otherServer);
        Api localApi{QUrl(otherServer.origin())};
        TestKeyring localStore;
        await(clearSession(localStore, localApi.origin.toString()));
        auto localCache = std::make_shared<CountingCache>();
        ChatCacheData previous;
        // The cache is written for user 77 at this same origin, so it is the user, not the origin,
        // that differs from the account signing in.
        previous.user = 77;
        previous.origin = localApi.origin.toString();
        await(localCache->write(previous));
        // Set after the write above, just before the boot, which is the only part meant to meet
        // the failure.
        localCache->failWipe = wipeFails;
        const qint64 id = otherAccounts.add("an", "pw");
        const QString token = otherAccounts.issueToken(id);
        localStore.put(sessionKeyFor(localApi.origin.toString()), token);
        AppState local(&localApi, &localStore, nullptr);
        local.storeBinding()._chatCache = localCache;
        // Both start at values the checks below reject, so a hook that never ran cannot pass for a
        // correct order.
        int listsAtWipe = -1;
        bool enteredAtWipe = true;
        // Samples the state at the moment of the wipe: no chat list asked for and the session not
        // entered yet. Checking after the boot could not show this order.
        localCache->onWipe = [&] {
            listsAtWipe = int(otherServer.requests("GET", "/api/v1/chats").size());
            enteredAtWipe = local.storeBinding().entered();
        };

        await(local.session().boot());

        EXPECT_EQ(localCache->wipes, 1);
        EXPECT_EQ(listsAtWipe, 0);
        EXPECT_FALSE(enteredAtWipe);
        // The generation moves on by one whether or not the wipe succeeded.
        EXPECT_EQ(local.generation(), 1);
        EXPECT_FALSE(local.session().booting);
        // With the old user's data possibly still in the cache, the session is not entered and no
        // list is requested; the sign-in screen shows instead, and the token is kept.
        if (wipeFails) {
            EXPECT_FALSE(local.user());
            EXPECT_TRUE(local.signInShown());
            EXPECT_EQ(otherServer.requests("GET", "/api/v1/chats").size(), 0);
            EXPECT_EQ(localStore.value(sessionKeyFor(localApi.origin.toString())).value_or(QString()),
                      token); // still stored
        } else {
            ASSERT_TRUE(local.user());
            EXPECT_EQ(local.user()->id, id);
            EXPECT_TRUE(local.storeBinding().entered());
            EXPECT_EQ(local.storeBinding()._cachedUserId, id);
        }
    }
}

// Holds a check between its failed request and its read of the signed-in record, ends the session
// in that gap, then lets the check go on.
TEST_F(SessionTest, LateAnswerOfAnEndedCheckChangesNothing)
{
    const qint64 id = accounts.add("an", "pw");
    store.put(signedInKey(), QStringLiteral("{\"id\":%1,\"username\":\"an\",\"name\":\"An\"}").arg(id));
    server.replace("GET", "/api/v1/me").json(503, QJsonObject{{"error", "busy"}});
    store.holdReads = true; // the signed-in record is read after the failure, and held there

    // Called directly instead of through boot(), so nothing else in this test would end the
    // initial booting state.
    auto check = state->session()._authenticate();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/me", 1));
    // No longer confirming means that the 503 has been handled and the check has moved on to the
    // held read.
    ASSERT_TRUE(spinUntil([&] { return !state->session().confirming(); }));
    await(state->session()._forget());
    // Created after _forget(), so that only signals caused by the late check are counted.
    QSignalSpy changed(state.get(), &AppState::changed);
    store.release();
    await(std::move(check));

    EXPECT_FALSE(state->session().restoredOffline());
    // The stored record holds a valid id, so a check that ignored its own end would have restored
    // it here.
    EXPECT_FALSE(state->session().offlineUserId());
    EXPECT_TRUE(state->session().booting);
    EXPECT_TRUE(state->sync().marks().empty());
    EXPECT_EQ(changed.count(), 0);
}

} // namespace
} // namespace doz::test
