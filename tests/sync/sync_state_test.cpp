// The state object's syncs: the watchdog over sync requests, the teardown's cancellation, and the
// operations a sync of the session gets.

#include "session/session_fixture.h"
#include "sync_fixture.h"

#include "base/await_gate.h"
#include "base/detach.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/sync_state.h"

#include <memory>
#include <optional>

namespace doz::test {

namespace {

// Ends with 1 only after the gate opens. The coroutine keeps the raw pointer while suspended, so
// the gate has to outlive the wait.
QCoro::Task<int> hanging(Gate *gate)
{
    auto waiter = gate->wait();
    co_await waiter;
    co_return 1;
}

// Runs a sync request and keeps what became of it.
struct Outcome {
    // Set on success and on failure alike, so done without a value means the request threw.
    bool done = false;
    std::optional<int> value;
    QString error;
};

// Takes the request by value, so the task lives in this coroutine's frame; the outcome is written
// through a pointer and has to stay alive until done is set.
QCoro::Task<> keep(QCoro::Task<int> request, Outcome *outcome)
{
    try {
        outcome->value = co_await request;
    } catch (const std::exception &e) {
        outcome->error = QString::fromUtf8(e.what());
    }
    outcome->done = true;
}

} // namespace

TEST(SyncRequests, AHangingRequestFailsAfter20SecondsAndItsLateAnswerIsDropped)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    StateParts parts;
    Gate never;
    Outcome outcome;
    auto running = keep(parts.state->sync()._syncRequest(hanging(&never)), &outcome);
    EXPECT_EQ(parts.state->sync().syncRequestsInFlight(), 1);
    // 19,999 ms is one short of the limit; the spin gives a timer that fires too early the chance
    // to show. The next 1 ms makes exactly 20,000.
    clock.advance(19'999);
    spinOnce();
    EXPECT_FALSE(outcome.done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, "Sync request timed out");
    EXPECT_EQ(parts.state->sync().syncRequestsInFlight(), 0);
    never.open(); // the late answer
    spinOnce();
    // Once the gate is open, hanging() can return its 1. The value staying empty shows that the
    // result no longer reaches the caller that already got the timeout.
    EXPECT_FALSE(outcome.value);
}

class SessionSyncTest : public SessionTest {
protected:
    void SetUp() override
    {
        signInTestState(*state, accounts, "alice", "password-a");
        // The own socket's first up catches up an origin without difference by refetching its
        // list: let that end before the test drives the sync.
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
        // Counted only once the socket is up, as the baseline that shows whether the refetch is
        // still to come.
        const int lists = requests("GET", "/api/v1/chats");
        // Already asked when it does not come within the limit.
        spinUntil([&] { return requests("GET", "/api/v1/chats") > lists; }, 1000);
        // Under load the refetch may still be on its way: the test's own pass starts after it.
        ASSERT_TRUE(spinUntil([&] { return !state->sync()._syncFor(QString()).running(); }));
        // A finished pass may still have queued steps; a few turns of the event loop let them run
        // before the test body starts.
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }
};

TEST_F(SessionSyncTest, SigningOutMidPassCancelsTheRequestAndAppliesNothing)
{
    Gate never;
    QStringList fetchErrors;
    int applied = 0;
    // Fetches through the concern's watched request, which never answers.
    class Hanging final : public SyncOperations {
    public:
        Hanging(SyncState &syncs, Gate &never, QStringList &fetchErrors, int &applied)
            : _syncs(syncs), _never(never), _fetchErrors(fetchErrors), _applied(applied)
        {
        }
        QCoro::Task<Difference> fetch(SyncMark) override
        {
            // The lambda captures nothing and gets pointers as parameters, because parameters are
            // copied into the coroutine frame. Captures would die with the temporary lambda at the
            // first suspension, and using this would tie the wait to the operations object.
            return [](SyncState *syncs, Gate *gate, QStringList *errors) -> QCoro::Task<Difference> {
                try {
                    auto request = syncs->_syncRequest(hanging(gate));
                    co_await request;
                } catch (const std::exception &e) {
                    errors->append(QString::fromUtf8(e.what()));
                    // Rethrown so that the pass sees the failure too; swallowing it would go on to
                    // return a page and let the pass apply it.
                    throw;
                }
                co_return page("e", 11);
            }(&_syncs, &_never, &_fetchErrors);
        }
        QCoro::Task<> apply(Difference) override
        {
            ++_applied;
            co_return;
        }
        QCoro::Task<> refetch() override { co_return; }
        void onUnsupported() override {}

    private:
        SyncState &_syncs;
        Gate &_never;
        QStringList &_fetchErrors;
        int &_applied;
    };
    auto owned = std::make_unique<ServerSync>(std::make_unique<Hanging>(state->sync(), never, fetchErrors, applied));
    // Taken before the move below hands the sync to the state. It is valid only as long as the
    // state keeps that sync, so it is not used after the sign-out.
    ServerSync &sync = *owned;
    state->sync().putSync(QStringLiteral("https://x.example"), std::move(owned));
    // With a mark the catch-up asks for a difference; without one it would refetch and never reach
    // the hanging fetch.
    sync.took(SyncMark{"e", 10});
    detach(sync.catchUp(), "test");
    ASSERT_TRUE(spinUntil([&] { return state->sync().syncRequestsInFlight() == 1; }));

    await(state->session().signOut());
    spinOnce();
    EXPECT_EQ(fetchErrors, QStringList{"Sync cancelled"});
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(state->sync().marks().empty());
    // Two minutes on the manual clock would let a retry timer left over from the pass fire, which
    // would add a second error.
    clock.advance(120'000);
    spinOnce();
    EXPECT_EQ(fetchErrors.size(), 1) << "no retry of the ended session";
    never.open();
}

TEST_F(SessionSyncTest, AFailedOwnDifferenceRequestBecomesTheDifferenceJob)
{
    server.on("GET", "/api/v1/chats/difference").json(500, QJsonObject{{"error", "busy"}});
    ServerSync &sync = state->sync()._syncFor(QString());
    // A recognisable value: differenceStart() has to give back this 7 once the failed request has
    // become a job.
    state->chatsState()._chatChanges = 7;
    sync.took(SyncMark{"e", 10});
    detach(sync.catchUp(), "test");
    ASSERT_TRUE(spinUntil([&] { return sync.owes("difference"); }));
    EXPECT_TRUE(sync._differenceOwed());
    EXPECT_EQ(state->sync().differenceStart(QString()), 7);
    EXPECT_TRUE(sync.retryArmed());
}

// Relies on SetUp having let the first refetch end; otherwise that request could be counted as the
// one this catch-up makes.
TEST_F(SessionSyncTest, WithoutAMarkTheCatchUpRefetchesTheChatList)
{
    ServerSync &sync = state->sync()._syncFor(QString());
    const int before = requests("GET", "/api/v1/chats");
    detach(sync.catchUp(), "test");
    ASSERT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/chats") == before + 1; }));
    spinOnce();
    EXPECT_FALSE(sync.owes("difference"));
}

TEST_F(SessionSyncTest, TheOwnHelloReachesTheOwnSync)
{
    ServerSync &sync = state->sync()._syncFor(QString());
    sync.took(SyncMark{"e", 10});
    // This hello carries a type and no mark, which is what turns the own sync to unsupported.
    state->live().onEvent(QJsonObject{{"type", "hello"}});
    EXPECT_TRUE(sync.unsupported());
    EXPECT_TRUE(seams(*state).recovery.steps.contains("retryOlder"));
    state->live().onEvent(liveFrame(10), QStringLiteral("https://other.example"));
    // The frame has pts 10 but no epoch, and it leaves the other origin without a mark.
    EXPECT_FALSE(state->sync()._syncFor(QStringLiteral("https://other.example")).mark());
}

} // namespace doz::test
