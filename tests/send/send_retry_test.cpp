// The retry driver on the manual clock: the pause ladder and Retry-After, which failures are
// repeated for which operations, the time limit, cancel and the returning connection.

#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "engine/clock.h"
#include "net/send_retry.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace doz::test {
namespace {

// An operation that fails with the scripted failures in turn, then answers its call count; a
// held step waits for its gate.
struct Script {
    std::vector<std::exception_ptr> failures;
    int calls = 0;
    std::shared_ptr<ChainGate> hold; // the next call waits for it when set
};

// Calls are counted from 1, so a script with two failures throws twice and the third call answers
// 3.
QCoro::Task<int> scripted(std::shared_ptr<Script> script)
{
    const int call = ++script->calls;
    // The exchange empties hold before the wait, so a later call does not stop at the same gate.
    if (auto gate = std::exchange(script->hold, nullptr)) {
        ChainGate::Awaiter held{gate};
        co_await held;
    }
    // The number taken at entry is used, not script->calls, which other attempts may have raised
    // while this one was held.
    if (call <= int(script->failures.size()))
        std::rethrow_exception(script->failures[call - 1]);
    co_return call;
}

struct Outcome {
    bool done = false;
    std::optional<int> value;
    std::exception_ptr error;
};

// Stores the failure instead of letting it escape, because the detached task has no caller to
// receive it.
QCoro::Task<> drive(QCoro::Task<int> task, std::shared_ptr<Outcome> out)
{
    try {
        int v = co_await task;
        out->value = v;
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template<typename E>
bool failedWith(const Outcome &out)
{
    // std::rethrow_exception needs a non-null pointer, so this may be asked only of a run that has
    // failed.
    try {
        std::rethrow_exception(out.error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// With rejected set, the failure says that the server wrote nothing. The tests below expect it to
// be repeated even for an operation that is not idempotent, provided the status is a temporary
// one.
ApiException api(int status, bool rejected = false, std::optional<QString> retryAfter = std::nullopt)
{
    return ApiException(status, QStringLiteral("x"), QString(), QString(), retryAfter, rejected);
}

QString httpDate(qint64 ms, const QString &format)
{
    // The C locale and UTC keep the English day and month names that HTTP dates need on whatever
    // machine runs the tests.
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), format);
}

class SendRetryTest : public ::testing::Test {
protected:
    // Lets the run get as far as it can while the clock stands still, so callers can look at the
    // call count, the pause or the outcome straight away.
    std::shared_ptr<Outcome> start(std::shared_ptr<Script> script, bool idempotent,
                                   SendRetry::Options<int> options = {})
    {
        auto out = std::make_shared<Outcome>();
        // The driver gets a factory, not a task: a coroutine runs once, so a repeat needs a new
        // one.
        auto task = retry->run<int>([script] { return scripted(script); }, idempotent, std::move(options));
        detach(drive(std::move(task), out), "test run");
        settle();
        return out;
    }
    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            spinOnce();
    }
    // In small steps: a pause is armed only once the failure before it has been handled.
    void advance(qint64 ms)
    {
        for (qint64 done = 0; done < ms; done += 100) {
            clock.advance(std::min<qint64>(100, ms - done));
            settle();
        }
    }

    // Declared first and so destroyed last, because scoped and retry are both built on it.
    ManualClock clock;
    ScopedClock scoped{clock};
    std::shared_ptr<SendRetry> retry = SendRetry::make(&clock, 7);
};

TEST_F(SendRetryTest, PausesFollowTheLadderAndRetryAfterLengthensThemUpToAMinute)
{
    const qint64 now = clock.nowMs();
    struct Row {
        std::exception_ptr failure;
        int failedSoFar;
        qint64 expectedMs;
    };
    const auto with = [](const QString &after) { return std::make_exception_ptr(api(503, true, after)); };
    // The ladder is 3, 10, 30 and then 60 s. Retry-After can lengthen a step but not shorten it:
    // "1" leaves the 3 s and "600" is cut to 60 s. A number too long for 64 bits still means a
    // long wait, while a past date, "soon" and "-5" leave the ladder as it was.
    const std::vector<Row> rows{
        {std::make_exception_ptr(api(0)), 0, 3'000},
        {std::make_exception_ptr(api(0)), 1, 10'000},
        {std::make_exception_ptr(api(0)), 2, 30'000},
        {std::make_exception_ptr(api(0)), 3, 60'000},
        {std::make_exception_ptr(api(0)), 4, 60'000},
        {std::make_exception_ptr(TransportError::aborted()), 9, 60'000},
        {with("20"), 0, 20'000},
        {with(" 20 "), 0, 20'000},
        {with("1"), 0, 3'000},
        {with("600"), 0, 60'000},
        {with("1234567890123456789012345"), 0, 60'000},
        {with(httpDate(now + 90'000, "ddd, dd MMM yyyy HH:mm:ss 'GMT'")), 0, 60'000},
        {with(httpDate(now + 20'000, "ddd, dd MMM yyyy HH:mm:ss 'GMT'")), 0, 20'000},
        {with(httpDate(now + 20'000, "dddd, dd-MMM-yy HH:mm:ss 'GMT'")), 0, 20'000},
        {with(httpDate(now + 20'000, "ddd MMM d HH:mm:ss yyyy").replace(QRegularExpression(" (\\d) "), "  \\1 ")), 0,
         20'000},
        {with(httpDate(now - 90'000, "ddd, dd MMM yyyy HH:mm:ss 'GMT'")), 1, 10'000},
        {with("soon"), 2, 30'000},
        {with("-5"), 0, 3'000},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // The pause varies by up to 250 ms above its step, so a single draw could pass by luck.
        // The extra comes on top of the one-minute cut, which makes 60'250 the longest pause.
        for (int draw = 0; draw < 20; ++draw) {
            const qint64 pause = retry->pauseFor(rows[i].failure, rows[i].failedSoFar);
            EXPECT_GE(pause, rows[i].expectedMs) << "row " << i;
            EXPECT_LE(pause, rows[i].expectedMs + 250) << "row " << i;
            EXPECT_LE(pause, 60'250);
        }
    }
    // The asctime form pads a one-digit day with a space.
    EXPECT_EQ(SendRetry::retryAfterMs("Sun Nov  6 08:49:37 1994",
                                      QDateTime(QDate(1994, 11, 6), QTime(8, 49, 17), Qt::UTC).toMSecsSinceEpoch()),
              20'000);
}

TEST_F(SendRetryTest, OnlyTemporaryFailuresAreRepeatedAndAmbiguousOnesOnlyForIdempotentOperations)
{
    struct Row {
        const char *what;
        std::exception_ptr failure;
        bool idempotent;
        bool idempotentWhen;
        bool retried;
    };
    const auto e = [](auto failure) { return std::make_exception_ptr(failure); };
    // A rejected temporary failure is repeated for both kinds of operation. Where the server may
    // have written, the row needs idempotent or idempotentWhen to be true. 400, 409 and 500 end
    // the run even for an idempotent operation.
    const std::vector<Row> rows{
        {"502 rejected, idempotent", e(api(502, true)), true, false, true},
        {"502 rejected, other", e(api(502, true)), false, false, true},
        {"521 rejected, other", e(api(521, true)), false, false, true},
        {"502 may have written, idempotent", e(api(502)), true, false, true},
        {"502 may have written, other", e(api(502)), false, false, false},
        {"0 may have written, known to keep ids", e(api(0)), false, true, true},
        {"527 may have written, other", e(api(527)), false, false, false},
        {"transport, idempotent", e(TransportError::aborted()), true, false, true},
        {"transport, other", e(TransportError::aborted()), false, false, false},
        {"time-out, idempotent", e(WaitTimedOut()), true, false, true},
        {"time-out, other", e(WaitTimedOut()), false, false, false},
        {"400, idempotent", e(api(400, true)), true, false, false},
        {"409, idempotent", e(api(409)), true, true, false},
        {"500, idempotent", e(api(500)), true, false, false},
        {"other error, idempotent", e(std::runtime_error("x")), true, false, false},
    };
    for (const Row &row : rows) {
        retry = SendRetry::make(&clock, 3);
        auto script = std::make_shared<Script>();
        script->failures = {row.failure};
        const bool when = row.idempotentWhen;
        auto out = start(script, row.idempotent, {.idempotentWhen = [when] { return when; }});
        // Just past the first pause of at most 3'250 ms: a repeated row has made its second call,
        // which succeeds, and is done.
        advance(3'300);
        ASSERT_TRUE(out->done) << row.what;
        EXPECT_EQ(script->calls, row.retried ? 2 : 1) << row.what;
        EXPECT_EQ(out->value.has_value(), row.retried) << row.what;
    }
    EXPECT_TRUE(temporarySendFailure(std::make_exception_ptr(SendRetryExpired())));
    EXPECT_FALSE(temporarySendFailure(std::make_exception_ptr(SendCancelled())));
}

TEST_F(SendRetryTest, ALimitOfZeroExpiresBeforeTheOperationAndTheLimitEndsAPausedRun)
{
    auto script = std::make_shared<Script>();
    auto out = start(script, true, {.timeLimitMs = 0});
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(failedWith<SendRetryExpired>(*out));
    // The script has no failures, so a single call would have succeeded; zero calls shows that the
    // limit is checked first.
    EXPECT_EQ(script->calls, 0);

    retry = SendRetry::make(&clock, 1);
    // The same script goes on from zero calls. It holds more failures than the run can use up, so
    // success cannot end it, and they are rejected ones, which are repeated although the operation
    // is not idempotent.
    script->failures.assign(100, std::make_exception_ptr(api(521, true)));
    out = start(script, false, {.timeLimitMs = 20'000});
    advance(13'600); // attempts at 0, 3 and 13 s (each pause plus at most 250 ms)
    EXPECT_FALSE(out->done);
    // This passes 20 s, while the third pause would last until about 43 s: the limit cuts a pause
    // short and does not wait for its end.
    advance(6'500);
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(failedWith<SendRetryExpired>(*out));
    EXPECT_EQ(script->calls, 3);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(SendRetryTest, AnAttemptThatOutlivesTheDeadlineReachesLateSuccessButNeverAfterCancel)
{
    auto script = std::make_shared<Script>();
    script->hold = std::make_shared<ChainGate>();
    auto held = script->hold;
    std::optional<int> late;
    auto out = start(script, false, {.onLateSuccess = [&late](int v) { late = v; }, .timeLimitMs = 5'000});
    // The limit ends the run for its caller but not the attempt in flight, whose answer 1 goes to
    // onLateSuccess once the gate opens.
    advance(5'000);
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(failedWith<SendRetryExpired>(*out));
    held->open();
    settle();
    EXPECT_EQ(late, 1);

    late.reset();
    retry = SendRetry::make(&clock, 2);
    script->hold = std::make_shared<ChainGate>();
    held = script->hold;
    out = start(script, false, {.onLateSuccess = [&late](int v) { late = v; }});
    // No time limit this time: the cancel ends the run, and the answer that follows must be
    // dropped.
    retry->cancel();
    settle();
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(failedWith<SendCancelled>(*out));
    held->open();
    settle();
    EXPECT_FALSE(late);
}

TEST_F(SendRetryTest, CancelDuringAPauseEndsTheRunAtOnce)
{
    auto script = std::make_shared<Script>();
    script->failures = {std::make_exception_ptr(api(0)), std::make_exception_ptr(api(0))};
    auto out = start(script, true);
    EXPECT_TRUE(retry->pausing());
    retry->cancel();
    settle(); // no time passes
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(failedWith<SendCancelled>(*out));
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(clock.armedCount(), 0);
    // A cancelled driver runs nothing more.
    out = start(script, true);
    EXPECT_TRUE(failedWith<SendCancelled>(*out));
    EXPECT_EQ(script->calls, 1);
}

TEST_F(SendRetryTest, AReturningConnectionEndsOnlyAPauseAfterAConnectionFailure)
{
    struct Row {
        const char *what;
        std::exception_ptr failure;
        bool wakes;
    };
    // Status 0, a transport error and 522 count as a failed connection, so its return is a reason
    // to try at once. The 503 is not counted so, and the last row waits because the server named a
    // time; both pauses run on.
    const std::vector<Row> rows{
        {"status 0", std::make_exception_ptr(api(0)), true},
        {"transport", std::make_exception_ptr(TransportError::aborted()), true},
        {"522", std::make_exception_ptr(api(522, true)), true},
        {"503", std::make_exception_ptr(api(503, true)), false},
        {"502 with Retry-After", std::make_exception_ptr(api(502, true, QStringLiteral("2"))), false},
    };
    for (const Row &row : rows) {
        retry = SendRetry::make(&clock, 5);
        auto script = std::make_shared<Script>();
        script->failures = {row.failure};
        auto out = start(script, true);
        ASSERT_EQ(script->calls, 1) << row.what;
        retry->wakeOnConnection();
        settle(); // no time passes
        EXPECT_EQ(script->calls, row.wakes ? 2 : 1) << row.what;
        EXPECT_EQ(out->done, row.wakes) << row.what;
        // The rows that were not woken finish here: a Retry-After of 2 s is below the 3 s step, so
        // both pause at most 3'250 ms.
        advance(3'300);
        EXPECT_TRUE(out->done) << row.what;
    }
    // Without a run in progress, progress changes nothing.
    retry = SendRetry::make(&clock, 5);
    retry->madeProgress();
    EXPECT_EQ(clock.armedCount(), 0);
}

} // namespace
} // namespace doz::test
