// The session's storage summary: loaded on entry, refreshed every 600 s while the application is
// in front, and never carried from one session into the next.
#include "session/session_fixture.h"

#include "net/lifecycle_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "storage/storage_api.h"
#include "support/stand_in_storage.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

// Adds one stored file and a lifecycle the test controls to the session fixture. The manual clock
// stands in for the 600 s wait, and the server's request count shows which ticks led to a load.
class StoragePollTest : public SessionTest {
protected:
    StoragePollTest()
    {
        // Set before any sign-in, so that polling asks this source whether the application is in
        // front.
        state->origins()._lifecycleSource = &lifecycle;
        storage.add({.id = "f1", .chat = 200, .category = "photo", .name = "a.jpg", .size = 2048, .date = 1});
    }

    // A running total for the whole test, as is the count given to settle(): the load made on
    // entry is always number 1.
    int loads() const { return requests("GET", "/api/v1/storage"); }
    // The summary the session holds once every answer asked for so far has come in.
    void settle(int count) { ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/storage", count)); }

    LifecycleEvents lifecycle;
    StandInStorage storage{server};
};

} // namespace

// Starting the polling again while it runs must not add a timer. One interval after entry the
// total is 2; two further timers would have made it 4.
TEST_F(StoragePollTest, EntryLoadsOnceAndStartsOneTimer)
{
    signInTestState(*state, accounts, "an", "pw");
    settle(1);
    // The request reaching the server does not mean that its answer has been read, so the summary
    // is waited for separately.
    ASSERT_TRUE(spinUntil([&] { return state->session().storageSummary().has_value(); }));
    EXPECT_EQ(state->session().storageSummary()->used, 2048);

    state->session().startStoragePolling();
    state->session().startStoragePolling();
    clock.advance(SessionState::kStoragePollMs);
    settle(2);
    // One more turn of the loop, so that a surplus load would be counted.
    spinOnce();
    EXPECT_EQ(loads(), 2);
}

// The timer keeps running in the background, but its tick is skipped and not made up for on
// return. The next full interval loads again.
TEST_F(StoragePollTest, ATickInTheBackgroundDoesNothingAndComingBackDoesNotLoad)
{
    signInTestState(*state, accounts, "an", "pw");
    settle(1);
    lifecycle.set(LifecycleState::paused);
    clock.advance(SessionState::kStoragePollMs);
    lifecycle.set(LifecycleState::resumed);
    spinOnce();
    EXPECT_EQ(loads(), 1);
    clock.advance(SessionState::kStoragePollMs);
    settle(2);
}

// A load is left hanging while the user signs out. Its late answer belongs to the ended session
// and must neither bring the summary back nor signal a change.
TEST_F(StoragePollTest, ASummaryOfAnEndedSessionIsDroppedUnannounced)
{
    signInTestState(*state, accounts, "an", "pw");
    settle(1);
    ASSERT_TRUE(spinUntil([&] { return state->session().storageSummary().has_value(); }));

    server.replace("GET", "/api/v1/storage").stall();
    bool done = false;
    // The coroutine takes its objects as parameters and captures nothing: the lambda is gone at
    // the end of this statement, while the frame goes on until the answer comes.
    auto load = [](SessionState &session, bool &finished) -> QCoro::Task<> {
        co_await session.loadStorage();
        finished = true;
    }(state->session(), done);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/storage", 2));
    await(state->session().signOut());
    EXPECT_FALSE(state->session().storageSummary().has_value());

    // Attached after the sign-out, so that only a signal caused by the late answer would count.
    QSignalSpy changes(&state->session(), &SessionState::storageChanged);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(changes.count(), 0);
    EXPECT_FALSE(state->session().storageSummary().has_value());

    // The old session's timer went with it; the next sign-in starts its own.
    server.replace("GET", "/api/v1/storage").handle([this](const RecordedRequest &r) { return storage.answer(r); });
    // A full interval with no one signed in must leave the total at 2.
    clock.advance(SessionState::kStoragePollMs);
    spinOnce();
    EXPECT_EQ(loads(), 2);
    signInTestState(*state, accounts, "an", "pw");
    // The new entry makes load 3 and its timer load 4.
    settle(3);
    clock.advance(SessionState::kStoragePollMs);
    settle(4);
    ASSERT_TRUE(spinUntil([&] { return state->session().storageSummary().has_value(); }));
}

TEST_F(StoragePollTest, ASummaryThatArrivesAfterDisposalIsDropped)
{
    signInTestState(*state, accounts, "an", "pw");
    settle(1);
    server.replace("GET", "/api/v1/storage").stall();
    bool done = false;
    auto load = [](SessionState &session, bool &finished) -> QCoro::Task<> {
        co_await session.loadStorage();
        finished = true;
    }(state->session(), done);
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/storage", 2));
    // From here the frame's session reference is dead; after its co_await the lambda touches only
    // the flag, which lives in the test.
    state.reset();
    server.release();
    // The frame outlives the state object: it resumes, finds it gone and ends quietly.
    EXPECT_TRUE(spinUntil([&] { return done; }));
}
