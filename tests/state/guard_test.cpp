// The session guard: a step of an ended session stops without effect and without a signal.

#include "state_fixture.h"

#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "state/prefs_state.h"
#include "state/session_state.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

class GuardTest : public ::testing::Test, public StateFixture {
protected:
    void SetUp() override { setAppLanguage(QStringLiteral("vi")); }
    void TearDown() override { setAppLanguage(QStringLiteral("vi")); }
};

struct GuardCase {
    const char *name;
    std::function<void(AppState &, Api &)> change;
    bool sessionLive;
    bool accountLive;
    bool tokenLive;
};

TEST_F(GuardTest, WhatEndsEachKindOfGuard)
{
    const GuardCase cases[] = {
        {"nothing", [](AppState &, Api &) {}, true, true, true},
        {"teardown", [](AppState &s, Api &) { await(s.session()._forget()); }, false, false, false},
        {"teardown and the same account again",
         [](AppState &s, Api &) {
             await(s.session()._forget());
             s.setUser(account(7));
         },
         false, false, false},
        {"another account", [](AppState &s, Api &) { s.setUser(account(8)); }, true, false, false},
        {"signed out without teardown", [](AppState &s, Api &) { s.setUser(std::nullopt); }, true, false, false},
        {"new token", [](AppState &, Api &a) { a.token = QStringLiteral("t2"); }, true, true, false},
    };
    for (const auto &c : cases) {
        StateFixture f;
        f.state->setUser(account(7));
        f.api->token = QStringLiteral("t1");
        const SessionGuard session = f.state->guard();
        const SessionGuard forAccount = f.state->guard(SessionGuard::account);
        const SessionGuard forToken = f.state->guard(SessionGuard::accountToken);
        c.change(*f.state, *f.api);
        EXPECT_EQ(session.live(), c.sessionLive) << c.name;
        EXPECT_EQ(forAccount.live(), c.accountLive) << c.name;
        EXPECT_EQ(forToken.live(), c.tokenLive) << c.name;
    }
}

TEST_F(GuardTest, AccountGuardMadeWhileSignedOutIsDead)
{
    EXPECT_FALSE(state->guard(SessionGuard::account).live());
    EXPECT_TRUE(state->guard().live());
}

TEST_F(GuardTest, StepResumedAfterTeardownAndSameAccountSignInDoesNothing)
{
    state->setUser(account(7));
    store.put(QStringLiteral("zazazid.language.7"), QStringLiteral("en"));
    store.holdReads = true;
    auto step = state->preferences()._restoreLanguage(7);

    await(state->session()._forget());
    state->setUser(account(7));
    QSignalSpy spy(state.get(), &AppState::changed);
    store.release();
    await(std::move(step));

    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(state->preferences().languageCopy().has_value());
    EXPECT_EQ(appLanguage(), QStringLiteral("vi"));
}

TEST_F(GuardTest, LateResultAfterPreferencesChangesNothing)
{
    state->setUser(account(7));
    store.put(QStringLiteral("zazazid.language.7"), QStringLiteral("en"));
    store.holdReads = true;
    auto step = state->preferences()._restoreLanguage(7);
    state->preferences().setPrefsLoaded(true); // the server's preferences came first

    QSignalSpy spy(state.get(), &AppState::changed);
    store.release();
    await(std::move(step));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(state->preferences().languageCopy().has_value());
}

TEST_F(GuardTest, StepOfTheSameSessionApplies)
{
    state->setUser(account(7));
    store.put(QStringLiteral("zazazid.language.7"), QStringLiteral("en"));
    store.holdReads = true;
    auto step = state->preferences()._restoreLanguage(7);
    QSignalSpy spy(state.get(), &AppState::changed);
    store.release();
    await(std::move(step));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(appLanguage(), QStringLiteral("en"));
}

TEST_F(GuardTest, StepResumingAfterTheStateIsGoneStops)
{
    state->setUser(account(7));
    store.holdReads = true;
    auto step = state->preferences()._restoreLanguage(7);
    state.reset();
    store.release(); // must not touch the freed object
    await(std::move(step));
    SUCCEED();
}

// A send as the senders write it: the guard after every wait, SendCancelled when stale.
QCoro::Task<QString> sendLike(AppState &state, TestKeyring &store)
{
    auto check = state.guard(SessionGuard::account);
    check.orCancel();
    auto read = store.read(QStringLiteral("k"));
    co_await read;
    check.orCancel();
    co_return QStringLiteral("sent");
}

TEST_F(GuardTest, SendOfAnEndedSessionEndsWithSendCancelled)
{
    state->setUser(account(7));
    store.holdReads = true;
    auto send = sendLike(*state, store);
    await(state->session()._forget());
    state->setUser(account(7));
    store.release();
    EXPECT_THROW(await(std::move(send)), SendCancelled);

    auto sameSession = sendLike(*state, store);
    store.release();
    EXPECT_EQ(await(std::move(sameSession)), QStringLiteral("sent"));
}

TEST_F(GuardTest, GuardedCallbackIgnoresCallsAfterTeardown)
{
    int calls = 0;
    auto callback = state->guarded([&calls](int n) { calls += n; });
    callback(2);
    await(state->session()._forget());
    callback(5);
    EXPECT_EQ(calls, 2);
}

// A run that waits at a gate, counting its starts.
struct GatedRun {
    std::shared_ptr<doz::Gate> gate = std::make_shared<doz::Gate>();
    int starts = 0;
    bool fail = false;
    std::function<QCoro::Task<int>()> start()
    {
        return [this]() -> QCoro::Task<int> {
            ++starts;
            auto g = gate;
            auto wait = g->wait();
            co_await wait;
            if (fail)
                throw std::runtime_error("boom");
            co_return 41 + starts;
        };
    }
};

TEST_F(GuardTest, ConcurrentCallersJoinOneRun)
{
    SharedRun<int> shared;
    GatedRun run;
    auto a = shared.join(run.start());
    auto b = shared.join(run.start());
    auto c = shared.join(run.start());
    EXPECT_TRUE(shared.running());
    run.gate->open();
    EXPECT_EQ(await(std::move(a)), 42);
    EXPECT_EQ(await(std::move(b)), 42);
    EXPECT_EQ(await(std::move(c)), 42);
    EXPECT_EQ(run.starts, 1);
    EXPECT_FALSE(shared.running());

    // After the end, the next caller starts a fresh run.
    run.gate = std::make_shared<doz::Gate>();
    auto d = shared.join(run.start());
    run.gate->open();
    EXPECT_EQ(await(std::move(d)), 43);
    EXPECT_EQ(shared.runs(), 2);
}

TEST_F(GuardTest, FailureReachesEveryJoinedCaller)
{
    SharedRun<int> shared;
    GatedRun run;
    run.fail = true;
    auto a = shared.join(run.start());
    auto b = shared.join(run.start());
    run.gate->open();
    EXPECT_THROW(await(std::move(a)), std::runtime_error);
    EXPECT_THROW(await(std::move(b)), std::runtime_error);
}

TEST_F(GuardTest, OnceRunGivesItsOutcomeToLaterCallers)
{
    SharedRun<int> shared(true);
    GatedRun run;
    run.gate->open();
    EXPECT_EQ(await(shared.join(run.start())), 42);
    EXPECT_EQ(await(shared.join(run.start())), 42);
    EXPECT_EQ(run.starts, 1);
}

TEST_F(GuardTest, BootRunsOnceForEveryCaller)
{
    // What one boot alone tells its listeners ...
    StateFixture alone;
    QSignalSpy aloneSpy(alone.state.get(), &AppState::changed);
    await(alone.state->session().boot());
    ASSERT_GT(aloneSpy.count(), 0);

    // ... is all that three callers, two of them overlapping, get together.
    QSignalSpy spy(state.get(), &AppState::changed);
    auto first = state->session().boot();
    auto second = state->session().boot();
    await(std::move(first));
    await(std::move(second));
    await(state->session().boot());
    EXPECT_FALSE(state->session().booting);
    EXPECT_EQ(spy.count(), aloneSpy.count());
}

} // namespace
} // namespace doz::test
