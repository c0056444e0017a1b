#include "api/ticket_box.h"

#include "engine/clock.h"
#include "api/api_exception.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

using doz::ManualClock;
using doz::ScopedClock;
using doz::TicketBox;

namespace {

// A fetch that answers after 100 ms of the manual clock with a ticket valid for validMs.
struct FakeFetch {
    ManualClock *clock;
    int calls = 0;
    qint64 validMs = 61'000;
    bool fail = false;

    TicketBox::Fetch fn()
    {
        return [this]() -> QCoro::Task<TicketBox::Ticket> {
            const int n = ++calls;
            co_await doz::sleepFor(100, clock);
            if (fail)
                throw doz::ApiException(502, "bad gateway");
            co_return TicketBox::Ticket{QStringLiteral("t%1").arg(n), clock->nowMs() + validMs};
        };
    }
};

QCoro::Task<> collect(QCoro::Task<QString> task, QStringList &out)
{
    try {
        out << co_await std::move(task);
    } catch (const doz::ApiException &e) {
        out << QStringLiteral("failed %1").arg(e.status);
    }
}

} // namespace

TEST(TicketBox, ReusesATicketValidForMoreThanTheSpare)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    FakeFetch fetch{&clock};
    TicketBox box(fetch.fn());
    QStringList got;
    auto first = collect(box.fresh(), got);
    clock.advance(100);
    ASSERT_EQ(got, QStringList{"t1"});

    // Valid 61 s more: reused. Exactly 60 s more: fetched again.
    auto again = collect(box.fresh(), got);
    EXPECT_EQ(got.last(), "t1");
    EXPECT_EQ(fetch.calls, 1);
    clock.advance(1'000);
    auto third = collect(box.fresh(), got);
    EXPECT_EQ(fetch.calls, 2);
    clock.advance(100);
    EXPECT_EQ(got.last(), "t2");
}

// Every call within the ticket's life is answered from the box: handing the ticket out leaves it kept.
TEST(TicketBox, AnswersEveryCallWithinTheTicketsLifeWithoutFetching)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    FakeFetch fetch{&clock, 0, 600'000};
    TicketBox box(fetch.fn());
    QStringList got;
    auto first = collect(box.fresh(), got);
    clock.advance(100);
    for (int i = 0; i < 3; ++i) {
        auto again = collect(box.fresh(), got);
        clock.advance(1'000);
    }
    EXPECT_EQ(got, (QStringList{"t1", "t1", "t1", "t1"}));
    EXPECT_EQ(fetch.calls, 1);
}

TEST(TicketBox, ConcurrentCallersShareOneFetchAndItsFailure)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    FakeFetch fetch{&clock};
    TicketBox box(fetch.fn());
    QStringList got;
    auto a = collect(box.fresh(), got);
    auto b = collect(box.fresh(), got);
    clock.advance(100);
    EXPECT_EQ(fetch.calls, 1);
    EXPECT_EQ(got, (QStringList{"t1", "t1"}));

    // A failed renewal fails every waiter (a renewal joins the pending fetch) and keeps the old ticket.
    fetch.fail = true;
    QStringList failed;
    auto c = collect(box.fresh(120'000), failed);
    auto renew = [](TicketBox &box) -> QCoro::Task<QString> {
        auto task = box.freshUntil(0, true);
        auto t = co_await std::move(task);
        co_return std::move(t.ticket);
    };
    auto d = collect(renew(box), failed);
    clock.advance(100);
    EXPECT_EQ(fetch.calls, 2);
    EXPECT_EQ(failed, (QStringList{"failed 502", "failed 502"}));
    EXPECT_EQ(box.ticket(), "t1");
}
