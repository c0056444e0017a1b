// Judging live events against the mark, gaps, "hello", catch-up passes and the retried jobs.

#include "sync_fixture.h"

#include <limits>

namespace doz::test {

namespace {

const SyncMark e10{QStringLiteral("e"), 10};

} // namespace

TEST_F(SyncTest, EventsMoveTheMarkAndAFilledGapFetchesNothing)
{
    sync.took(e10);
    struct Step {
        QJsonObject frame;
        SyncVerdict verdict;
        qint64 mark;
        bool gap;
    };
    const QList<Step> steps = {
        {liveFrame(10), SyncVerdict::stale, 10, false},
        {liveFrame(11), SyncVerdict::fresh, 11, false},
        {liveFrame(13), SyncVerdict::fresh, 11, true},
        {liveFrame(12), SyncVerdict::fresh, 13, false},
        {liveFrame(11), SyncVerdict::stale, 13, false},
        {QJsonObject{{"type", "typing"}}, SyncVerdict::fresh, 13, false},
        {QJsonObject{{"type", "message"}, {"pts", 14.5}, {"pts_count", 1}}, SyncVerdict::fresh, 13, false},
        {QJsonObject{{"pts", std::numeric_limits<qint64>::min()}, {"pts_count", 1}}, SyncVerdict::fresh, 13, false},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(syncVerdictText(sync.event(step.frame)), syncVerdictText(step.verdict))
            << step.frame.value("pts").toVariant().toString().toStdString();
        EXPECT_EQ(sync.mark()->pts, step.mark);
        EXPECT_EQ(sync.gapArmed(), step.gap);
        if (step.gap) {
            EXPECT_EQ(sync.gaps(), (std::vector<std::pair<qint64, qint64>>{{12, 13}}));
        }
    }
    EXPECT_TRUE(sync.gaps().empty());
    clock.advance(1000);
    settle();
    EXPECT_TRUE(asked_.isEmpty()) << "a filled gap asks for nothing";
}

TEST_F(SyncTest, OutOfOrderEventsSettleWithoutAFetch)
{
    sync.took(SyncMark{"e", 11});
    for (qint64 pts : {13, 15, 14, 12})
        EXPECT_EQ(sync.event(liveFrame(pts)), SyncVerdict::fresh);
    EXPECT_EQ(sync.mark()->pts, 15);
    EXPECT_FALSE(sync.gapArmed());
    clock.advance(1000);
    settle();
    EXPECT_TRUE(asked_.isEmpty());
}

TEST_F(SyncTest, TheDeviceKeepsALiveEventsMarkOnlyAfterItsFrameWasApplied)
{
    sync.took(e10);
    EXPECT_EQ(sync.recordedMark()->pts, 10) << "a mark learnt elsewhere is kept at once";
    // The owner applies a frame right after its verdict, in the same turn: until the turn is over
    // its rows may not be recorded yet, so the device's mark stays behind.
    sync.event(liveFrame(11));
    sync.event(liveFrame(12));
    EXPECT_EQ(sync.mark()->pts, 12);
    EXPECT_EQ(sync.recordedMark()->pts, 10);
    settle();
    EXPECT_EQ(sync.recordedMark()->pts, 12);
    sync.took(SyncMark{"f", 3});
    EXPECT_EQ(*sync.recordedMark(), (SyncMark{"f", 3}));
}

TEST_F(SyncTest, MissingPositionsAreFetchedOnceAfterTheGapWait)
{
    sync.took(SyncMark{"e", 11});
    sync.event(liveFrame(13));
    clock.advance(399);
    sync.event(liveFrame(15));
    settle();
    EXPECT_TRUE(asked_.isEmpty());
    clock.advance(1);
    settle();
    ASSERT_EQ(asked_.size(), 1);
    EXPECT_EQ(asked_[0]->from, (SyncMark{"e", 11}));
    asked_[0]->answerWith(page("e", 15));
    settle();
    EXPECT_EQ(sync.mark(), (SyncMark{"e", 15}));
    EXPECT_TRUE(sync.gaps().empty());
    clock.advance(5000);
    settle();
    EXPECT_EQ(asked_.size(), 1) << "one fetch, not two";
}

TEST_F(SyncTest, WhileTheDifferenceIsOwedAGapIsKeptButArmsNoTimer)
{
    sync.took(SyncMark{"e", 11});
    failFetches = true;
    detach(sync.catchUp(), "test");
    settle();
    ASSERT_TRUE(sync._differenceOwed());
    sync.event(liveFrame(13));
    EXPECT_EQ(sync.gaps().size(), 1u);
    EXPECT_FALSE(sync.gapArmed());
    // Another job of the same name is not this sync's catch-up: the gap waits as usual.
    sync.failed("difference", []() -> QCoro::Task<> { co_return; });
    sync.event(liveFrame(16));
    EXPECT_TRUE(sync.gapArmed());
}

TEST_F(SyncTest, HelloWithTheOwnMarkDoesNothing)
{
    sync.took(e10);
    sync.hello(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", "e"}, {"pts", 10}}}});
    settle();
    EXPECT_TRUE(asked_.isEmpty());
    EXPECT_EQ(refetches, 0);
    sync.hello(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", "e"}, {"pts", 12}}}});
    settle();
    ASSERT_EQ(asked_.size(), 1);
    EXPECT_EQ(asked_[0]->from, e10);
}

TEST_F(SyncTest, HelloWithoutSyncMarksTheOriginUnsupportedAndRefetches)
{
    sync.took(e10);
    sync.hello(QJsonObject{{"type", "hello"}});
    settle();
    EXPECT_TRUE(sync.unsupported());
    EXPECT_EQ(unsupportedCalls, 1);
    EXPECT_EQ(refetches, 1);
    EXPECT_TRUE(asked_.isEmpty());
    EXPECT_EQ(sync.event(liveFrame(10)), SyncVerdict::fresh) << "unsupported: every event is fresh";
}

TEST_F(SyncTest, AnotherEpochMakesEveryEventFreshUntilItsMarkIsSet)
{
    sync.took(e10);
    sync.hello(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", "f"}, {"pts", 3}}}});
    EXPECT_TRUE(sync.pendingEpoch() == QStringLiteral("f"));
    EXPECT_EQ(sync.event(liveFrame(9)), SyncVerdict::fresh);
    EXPECT_EQ(sync.event(liveFrame(20)), SyncVerdict::fresh);
    EXPECT_TRUE(sync.gaps().empty());
    EXPECT_FALSE(sync.gapArmed());
    settle();
    ASSERT_EQ(asked_.size(), 1);
    asked_[0]->answerWith(page("f", 3));
    settle();
    EXPECT_EQ(sync.mark(), (SyncMark{"f", 3}));
    EXPECT_FALSE(sync.pendingEpoch());
    EXPECT_EQ(sync.event(liveFrame(3)), SyncVerdict::stale);
}

TEST_F(SyncTest, MorePagesAskFromTheirOwnMarkAndNeverMoveTheMarkBack)
{
    sync.took(e10);
    detach(sync.catchUp(), "test");
    settle();
    ASSERT_EQ(asked_.size(), 1);
    sync.event(liveFrame(25, 15)); // live events moved the mark meanwhile
    ASSERT_EQ(sync.mark()->pts, 25);
    asked_[0]->answerWith(page("e", 20, true));
    settle();
    ASSERT_EQ(asked_.size(), 2);
    EXPECT_EQ(asked_[1]->from, (SyncMark{"e", 20}));
    EXPECT_EQ(sync.mark()->pts, 25);
    asked_[1]->answerWith(page("e", 18)); // older than the mark
    settle();
    EXPECT_EQ(sync.mark()->pts, 25);
    EXPECT_EQ(applied, (QList<SyncMark>{{"e", 20}, {"e", 18}}));
    EXPECT_FALSE(sync.owes("difference"));
}

TEST_F(SyncTest, AMorePageThatDoesNotMoveOnEndsThePassAsAFailure)
{
    sync.took(e10);
    detach(sync.catchUp(), "test");
    settle();
    asked_[0]->answerWith(page("e", 10, true));
    settle();
    EXPECT_EQ(asked_.size(), 1) << "the same page is not asked for again";
    EXPECT_TRUE(sync._differenceOwed());
    EXPECT_TRUE(sync.retryArmed());
}

TEST_F(SyncTest, CatchUpsDuringARunMakeExactlyOneMoreRunAndEveryCallerCompletes)
{
    sync.took(e10);
    int done = 0;
    auto caller = [](ServerSync &s, int &count) -> QCoro::Task<> {
        auto run = s.catchUp();
        co_await run;
        ++count;
    };
    auto first = caller(sync, done);
    settle();
    ASSERT_EQ(asked_.size(), 1);
    auto a = caller(sync, done);
    auto b = caller(sync, done);
    auto c = caller(sync, done);
    asked_[0]->answerWith(page("e", 10));
    settle();
    ASSERT_EQ(asked_.size(), 2) << "one more run";
    asked_[1]->answerWith(page("e", 10));
    settle();
    EXPECT_EQ(asked_.size(), 2);
    EXPECT_EQ(done, 4);
}

TEST_F(SyncTest, NotFoundMarksUnsupportedOnceAndLaterCatchUpsRefetchUntilAMarkArrives)
{
    sync.took(e10);
    detach(sync.catchUp(), "test");
    settle();
    asked_[0]->fail(std::make_exception_ptr(ApiException(404, QStringLiteral("not found"))));
    settle();
    EXPECT_TRUE(sync.unsupported());
    EXPECT_EQ(unsupportedCalls, 1);
    EXPECT_EQ(refetches, 1);
    EXPECT_FALSE(sync.owes("difference"));
    for (int i = 0; i < 2; ++i) {
        detach(sync.catchUp(), "test");
        settle();
    }
    EXPECT_EQ(refetches, 3);
    EXPECT_EQ(asked_.size(), 1);
    EXPECT_EQ(unsupportedCalls, 1);
    sync.took(SyncMark{"e", 30});
    EXPECT_FALSE(sync.unsupported());
    detach(sync.catchUp(), "test");
    settle();
    ASSERT_EQ(asked_.size(), 2);
    EXPECT_EQ(asked_[1]->from, (SyncMark{"e", 30}));
}

TEST_F(SyncTest, AResetRefetchesInsteadOfApplying)
{
    sync.took(e10);
    detach(sync.catchUp(), "test");
    settle();
    Difference reset = page("e", 11);
    reset.reset = true;
    asked_[0]->answerWith(reset);
    settle();
    EXPECT_EQ(refetches, 1);
    EXPECT_TRUE(applied.isEmpty());
    EXPECT_FALSE(sync.unsupported());
}

TEST_F(SyncTest, AFailingCatchUpIsRetriedAfter5Then15ThenEvery60Seconds)
{
    sync.took(e10);
    failFetches = true;
    detach(sync.catchUp(), "test");
    settle();
    ASSERT_EQ(asked_.size(), 1);
    EXPECT_TRUE(sync.owes("difference"));
    qsizetype before = asked_.size();
    for (qint64 delay : {5'000, 15'000, 60'000, 60'000}) {
        clock.advance(delay - 1);
        settle();
        EXPECT_EQ(asked_.size(), before) << "not before " << delay;
        clock.advance(1);
        settle();
        EXPECT_EQ(asked_.size(), before + 1) << "at " << delay;
        before = asked_.size();
    }
}

TEST_F(SyncTest, TwoJobsRunPerPassAndAfterBothSucceededTheNextFailureWaits5Seconds)
{
    int me = 0;
    int chats = 0;
    bool fail = true;
    auto job = [&fail](int &runs, ServerSync &s, QString name) -> ServerSync::Job {
        return [&fail, &runs, &s, name]() -> QCoro::Task<> {
            ++runs;
            if (fail)
                throw std::runtime_error("down");
            s.succeeded(name);
            co_return;
        };
    };
    sync.failed("me", job(me, sync, "me"));
    sync.failed("chats", job(chats, sync, "chats"));
    clock.advance(5'000);
    settle();
    EXPECT_EQ(std::pair(me, chats), std::pair(1, 1));
    clock.advance(15'000);
    settle();
    EXPECT_EQ(std::pair(me, chats), std::pair(2, 2));
    fail = false;
    clock.advance(60'000);
    settle();
    EXPECT_EQ(std::pair(me, chats), std::pair(3, 3));
    EXPECT_FALSE(sync.retryArmed());
    EXPECT_EQ(sync.retryStep(), 0);
    fail = true;
    sync.failed("me", job(me, sync, "me"));
    clock.advance(5'000);
    settle();
    EXPECT_EQ(me, 4);
}

TEST_F(SyncTest, RetryNowRunsTheJobsAtOnceAndTheDelaysGoOn)
{
    sync.retryNow(); // nothing owed: nothing to do
    int runs = 0;
    ServerSync::Job job = [&runs]() -> QCoro::Task<> {
        ++runs;
        co_return;
    };
    sync.failed("me", job);
    clock.advance(5'000);
    settle();
    ASSERT_EQ(runs, 1);
    ASSERT_TRUE(sync.retryArmed()); // the next wait was 15 s
    sync.retryNow();
    settle();
    EXPECT_EQ(runs, 2);
    clock.advance(59'999); // and goes on from there

    settle();
    EXPECT_EQ(runs, 2);
    clock.advance(1);
    settle();
    EXPECT_EQ(runs, 3);
}

TEST_F(SyncTest, ADisposedSyncKeepsItsMarkAndDoesNothingMore)
{
    sync.took(e10);
    sync.event(liveFrame(13));
    failFetches = true;
    sync.failed("me", []() -> QCoro::Task<> { co_return; });
    sync.dispose();
    EXPECT_EQ(sync.mark(), e10);
    EXPECT_TRUE(sync.gaps().empty());
    EXPECT_FALSE(sync.gapArmed());
    EXPECT_FALSE(sync.retryArmed());
    EXPECT_EQ(sync.event(liveFrame(10)), SyncVerdict::fresh);
    await(sync.catchUp());
    sync.hello(QJsonObject{{"type", "hello"}});
    settle();
    EXPECT_TRUE(asked_.isEmpty());
    EXPECT_EQ(refetches, 0);
    EXPECT_EQ(clock.armedCount(), 0);
}

} // namespace doz::test
