// Sign-in, sign-up and sign-out against the stand-in's account service.

#include "session_fixture.h"

#include "api/api_exception.h"
#include "api/live_socket.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/origins_state.h"
#include "state/store_binding.h"
#include "state/sync_state.h"

#include <QJsonArray>

namespace doz::test {
namespace {

// Runs a task to its end and gives what it threw (null when it succeeded).
std::exception_ptr outcomeOf(QCoro::Task<> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        // The pointer keeps the exception alive after this handler ends, so a caller can rethrow
        // it later and look at its type and fields.
        return std::current_exception();
    }
    return nullptr;
}

class SignInTest : public SessionTest {
protected:
    // None of these tests runs boot(), so the flag is cleared by hand.
    SignInTest() { state->session().booting = false; }
};

TEST_F(SignInTest, PasswordReachesTheServerAsTypedAndARefusalShowsTheServerText)
{
    struct Case {
        const char *stored;
        const char *typed;
        bool accepted;
    };
    // Spaces around and inside a password count. The second case types the same letters without
    // the outer spaces and must be refused, which would go unnoticed if either side trimmed.
    const Case cases[] = {
        {"  pa ss  ", "  pa ss  ", true},
        {"  pa ss  ", "pa ss", false},
        {"secret", "wrong", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        const QString username = QStringLiteral("user%1").arg(server.requests().size());
        accounts.add(username, QString::fromUtf8(c.stored));
        const int wipesBefore = cache->wipes;
        // Cleared after the account is set up, so that the login found below is the one this case
        // sent.
        server.clearRequests();

        const std::exception_ptr failure = outcomeOf(state->session().signIn(username, QString::fromUtf8(c.typed)));

        const auto logins = server.requests("POST", "/api/v1/login");
        ASSERT_EQ(logins.size(), 1);
        EXPECT_EQ(logins[0].json().toObject().value("password").toString(), QString::fromUtf8(c.typed));
        EXPECT_EQ(cache->wipes, wipesBefore + 1); // the caches go before the server is asked
        if (c.accepted) {
            EXPECT_FALSE(failure);
            ASSERT_TRUE(state->user());
            EXPECT_EQ(state->user()->username, username);
            EXPECT_TRUE(state->storeBinding().entered());
            EXPECT_TRUE(store.holds(sessionKey()));
            // The state is shared by all the cases, so the next one has to start signed out.
            await(state->session().signOut());
            continue;
        }
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException &e) {
            // A 401 to the login itself reaches the caller with the server's own words, and the
            // state stays on the sign-in screen.
            EXPECT_EQ(e.status, 401);
            EXPECT_EQ(e.message, QString::fromUtf8(StandInAccounts::wrongPassword));
        } catch (...) {
            ADD_FAILURE() << "not the server's refusal";
        }
        EXPECT_FALSE(state->user());
        EXPECT_TRUE(state->signInShown());
    }
}

TEST_F(SignInTest, TwoQuickSignInsSendOneLogin)
{
    accounts.add("an", "pw");
    const int before = state->generation();

    auto first = state->session().signIn("an", "pw");
    // Called before the first sign-in has been waited for, as a double click would do. Both tasks
    // must finish without an error although only one login is sent.
    auto second = state->session().signIn("an", "pw");
    EXPECT_FALSE(outcomeOf(std::move(first)));
    EXPECT_FALSE(outcomeOf(std::move(second)));

    EXPECT_EQ(requests("POST", "/api/v1/login"), 1);
    // A single sign-in moves the generation by two; a second one running beside it would move it
    // further.
    EXPECT_EQ(state->generation(), before + 2);
    ASSERT_TRUE(state->user());
    EXPECT_EQ(accounts.sessions(), 1);
}

TEST_F(SignInTest, SignUpSignOutAndSignInAgain)
{
    EXPECT_FALSE(outcomeOf(state->session().signUp("an", "pw", "An", true)));
    ASSERT_TRUE(state->user());
    const qint64 id = state->user()->id;
    EXPECT_EQ(state->user()->name, QStringLiteral("An"));
    // QJsonObject keeps its keys sorted, so the compact text has id, name, username in that order,
    // however the record was filled in.
    EXPECT_TRUE(wrote(signedInKey(), QStringLiteral("{\"id\":%1,\"name\":\"An\",\"username\":\"an\"}").arg(id)));
    EXPECT_EQ(accounts.sessions(), 1);

    EXPECT_FALSE(outcomeOf(state->session().signOut()));
    EXPECT_FALSE(state->user());
    EXPECT_TRUE(state->signInShown());
    EXPECT_EQ(accounts.sessions(), 0);
    EXPECT_TRUE(api->token.isEmpty());
    // Signing out shows in the store's log as a write of an empty value under the token's key.
    EXPECT_TRUE(wrote(sessionKey(), QString()));

    signInTestState(*state, accounts, "an", "pw");
    EXPECT_EQ(state->user()->id, id);
    EXPECT_EQ(accounts.sessions(), 1);
}

TEST_F(SignInTest, SignUpRefusalReachesTheCaller)
{
    accounts.add("an", "pw");
    const std::exception_ptr failure = outcomeOf(state->session().signUp("an", "other", "An", true));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        // The refusal must come through as the server gave it, both status and text, and leave
        // nobody signed in.
        EXPECT_EQ(e.status, 409);
        EXPECT_EQ(e.message, QString::fromUtf8(StandInAccounts::takenUsername));
    } catch (...) {
        ADD_FAILURE() << "not the server's refusal";
    }
    EXPECT_FALSE(state->user());
}

TEST_F(SignInTest, SignOutWithOrWithoutTheServer)
{
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        signInTestState(*state, accounts, "an", "pw");
        // From here the logout request fails. Signing out must still succeed on the device, so the
        // checks below are the same for both rounds.
        if (!reachable)
            server.replace("POST", "/api/v1/logout").reset();
        const int wipes = cache->wipes;
        const int generation = state->generation();
        // Without this, the empty writes of the first round would satisfy the second round's
        // checks.
        store.writes.clear();

        EXPECT_FALSE(outcomeOf(state->session().signOut()));

        EXPECT_TRUE(api->token.isEmpty());
        EXPECT_TRUE(wrote(sessionKey(), QString()));
        EXPECT_TRUE(wrote(signedInKey(), QString()));
        EXPECT_EQ(cache->wipes, wipes + 1);
        EXPECT_EQ(state->generation(), generation + 1);
        EXPECT_TRUE(state->signInShown());
        // signOut() may return while its pending part is still going. It has to end before the
        // logout's answer is changed and the next round signs in.
        EXPECT_TRUE(spinUntil([&] { return state->session().pendingSignOut().isNull(); }));
        server.replace("POST", "/api/v1/logout").json(200, QJsonObject());
    }
}

// The server drops the token while it answers the logout: a request it refuses meanwhile is part
// of this sign-out, not a second one (the cache was wiped and the session moved on twice).
TEST_F(SignInTest, ARequestRefusedWhileSigningOutEndsTheSessionOnce)
{
    signInTestState(*state, accounts, "an", "pw");
    // Holds the logout open, so that the sign-out is caught halfway when the refusal comes in.
    server.replace("POST", "/api/v1/logout").stall();
    const int wipes = cache->wipes;
    const int generation = state->generation();
    bool done = false;
    auto runner = [](AppState &s, bool &d) -> QCoro::Task<> {
        co_await s.session().signOut();
        d = true;
    }(*state, done);
    // The refusal counts as part of the sign-out only once that is under way, so the logout must
    // have reached the server first.
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/logout", 1));
    state->session().onOriginUnauthorized(); // what a refused request calls
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(cache->wipes, wipes + 1);
    EXPECT_EQ(state->generation(), generation + 1);
    server.replace("POST", "/api/v1/logout").json(200, QJsonObject());
}

TEST_F(SignInTest, TeardownMovesTheGenerationOnceAndEndsRequestsInFlight)
{
    signInTestState(*state, accounts, "an", "pw");
    ASSERT_TRUE(server.ws().waitForConnections(1));
    server.replace("GET", "/api/v1/chats").stall();
    auto pending = state->api->chats();
    // The sign-in already asked for the list once, so the second request is the one left hanging
    // here.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats", 2));
    const int before = state->generation();

    // Not waited for on purpose: the checks below show what _forget() has done by the time it
    // hands back its task, before the event loop turns again. Nothing of the old session may still
    // run in that gap.
    auto cleanup = state->session()._forget();

    EXPECT_EQ(state->generation(), before + 1);
    EXPECT_FALSE(state->user());
    EXPECT_FALSE(state->storeBinding().entered());
    EXPECT_FALSE(state->session().updateChecksRunning());
    EXPECT_FALSE(state->session().storagePolling());
    EXPECT_TRUE(state->sync().marks().empty());
    EXPECT_FALSE(state->origins().homeSocket());
    try {
        await(std::move(pending));
        ADD_FAILURE() << "the request went on";
    } catch (const ApiException &e) {
        // Status 0 marks a request that ended without an answer from the server; the stalled reply
        // was never released.
        EXPECT_EQ(e.status, 0);
    }
    await(std::move(cleanup));
    // The rest of the cleanup, run after the first step, must not move the generation again.
    EXPECT_EQ(state->generation(), before + 1);
}

TEST_F(SignInTest, PeriodicChecksBelongToOneSession)
{
    signInTestState(*state, accounts, "an", "pw");
    // Entering the session makes one check and one storage load at once; the timers only add to
    // these.
    EXPECT_EQ(state->home().updateChecks, 1);
    EXPECT_EQ(state->session().storageLoads, 1);
    // Update checks come every 300'000 ms, so the count goes 1, 2, 3 over ten minutes, while the
    // storage count has only reached 2 by then.
    clock.advance(300'000);
    EXPECT_EQ(state->home().updateChecks, 2);
    clock.advance(300'000);
    EXPECT_EQ(state->home().updateChecks, 3);
    EXPECT_EQ(state->session().storageLoads, 2);

    await(state->session().signOut());
    // Long enough for two more update checks and another storage load if a timer had outlived its
    // session.
    clock.advance(600'000);
    EXPECT_EQ(state->home().updateChecks, 3);
    EXPECT_EQ(state->session().storageLoads, 2);

    signInTestState(*state, accounts, "an", "pw");
    // Exactly one more than before: the new session's own first check, with nothing caught up from
    // the time signed out.
    EXPECT_EQ(state->home().updateChecks, 4);
    EXPECT_TRUE(state->session().updateChecksRunning());
    EXPECT_TRUE(state->session().storagePolling());
}

TEST_F(SignInTest, AChatListThatStallsAfterItsHeadersFailsAndTheSessionStillEnters)
{
    accounts.add("an", "pw");
    // The padding makes the body far longer than the part that is sent, so the list cannot be
    // complete when the stall begins.
    server.replace("GET", "/api/v1/chats")
        .stallMidBody(Reply::json(200, QJsonObject{{"chats", QJsonArray()}, {"pad", QString(4000, 'x')}}), 60);
    bool done = false;
    auto runner = [](AppState &s, bool &d) -> QCoro::Task<> {
        try {
            co_await s.session().signIn(QStringLiteral("an"), QStringLiteral("pw"));
        } catch (...) {
        }
        d = true;
    }(*state, done);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats", 1));
    // The headers and the first bytes are in: the body's idle bound and the sync watchdog are
    // armed, and the watchdog's 20 s end the list first.
    ASSERT_TRUE(spinUntil([&] { return clock.armedCount() == 2 && clock.nextDue() - clock.nowMs() == 20'000; }));
    // 19'999 ms must not end the wait; the 1 ms that follows makes it 20'000 and does.
    clock.advance(19'999);
    spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // Losing the chat list is not a failed sign-in: the user is set, and the periodic checks and
    // the live socket start without it.
    ASSERT_TRUE(state->user());
    EXPECT_TRUE(state->session().updateChecksRunning());
    EXPECT_TRUE(server.ws().waitForHandshakes(1)); // the live socket was opened
    server.release();
}

TEST_F(SignInTest, SignOutActionsChainOnThePendingSignOut)
{
    auto gate = std::make_shared<Gate>();
    auto slow = [gate]() -> QCoro::Task<> {
        auto wait = gate->wait();
        co_await wait;
    };
    auto failing = []() -> QCoro::Task<> {
        throw std::runtime_error("refused");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself and not come out of the task.
        co_return;
    };
    // Stays open at the gate, so the next sign-out finds one still pending.
    auto first = state->session()._leave(slow);
    const Pending afterFirst = state->session().pendingSignOut();
    const std::exception_ptr second = outcomeOf(state->session()._leave(failing));
    EXPECT_TRUE(second); // the caller sees its own action's failure at once
    // Taken after the failure was already reported: the caller's answer and the pending chain are
    // separate, and the chain still has the first action to wait for.
    const Pending afterSecond = state->session().pendingSignOut();
    spinOnce();
    EXPECT_FALSE(afterFirst.done());
    EXPECT_FALSE(afterSecond.done()); // it waits for the first one

    gate->open();
    await(std::move(first));
    // The failed action does not block the chain. Once the first one ends, the second counts as
    // done and nothing is left pending.
    EXPECT_TRUE(spinUntil([&] { return afterSecond.done() && state->session().pendingSignOut().isNull(); }));
}

TEST_F(SignInTest, RefusedTokenDuringTheSessionSignsOutOnce)
{
    signInTestState(*state, accounts, "an", "pw");
    // Only the server forgets the session; the client still holds its token and learns of the loss
    // from the next refusal.
    accounts.revoke(state->user()->id);
    const int generation = state->generation();
    const int wipes = cache->wipes;

    // Two requests refused at once start one sign-out.
    auto first = state->chatsState().refreshChats();
    // Started before the event loop runs again, so both requests are out under the revoked token
    // before either refusal is handled.
    auto second = state->preferences().loadPrefs();
    ASSERT_TRUE(spinUntil([&] { return !state->user().has_value(); }));
    // The user is gone before the sign-out has finished, so both marks must clear before the wipes
    // and the generation are counted.
    EXPECT_TRUE(spinUntil(
        [&] { return state->session().pendingSignOut().isNull() && state->session()._unauthorizedSignOut.isNull(); }));

    // Tells a session ended by the server from one the user left, so that the sign-in screen can
    // say so.
    EXPECT_TRUE(state->session().sessionEnded());
    EXPECT_EQ(state->generation(), generation + 1);
    EXPECT_EQ(cache->wipes, wipes + 1);
    EXPECT_TRUE(api->token.isEmpty());
    EXPECT_TRUE(wrote(sessionKey(), QString()));
    EXPECT_TRUE(state->signInShown());

    // A new sign-in clears the note.
    signInTestState(*state, accounts, "an", "pw");
    EXPECT_FALSE(state->session().sessionEnded());
}

} // namespace
} // namespace doz::test
