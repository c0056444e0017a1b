#pragma once

// A ServerSync over recording operations on the manual clock: every difference request is kept
// with the mark it was asked from and answered when the test says so (a page, a failure, or never).

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "support/test_helpers.h"
#include "sync/sync.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace doz::test {

inline QJsonObject liveFrame(qint64 pts, qint64 count = 1)
{
    return QJsonObject{{"type", "message"}, {"pts", pts}, {"pts_count", count}};
}

inline Difference page(const QString &epoch, qint64 pts, bool more = false)
{
    Difference difference;
    difference.mark = SyncMark{epoch, pts};
    difference.more = more;
    return difference;
}

// One difference request in flight.
struct AskedPage {
    SyncMark from;
    Gate gate;
    std::optional<Difference> answer;
    std::exception_ptr error;
    void answerWith(Difference difference)
    {
        answer = std::move(difference);
        gate.open();
    }
    void fail(std::exception_ptr e)
    {
        error = e;
        gate.open();
    }
};

class SyncTest : public ::testing::Test {
protected:
    // Records each ask on the test's fields; a fetch waits until the test answers it.
    class Recording final : public SyncOperations {
    public:
        explicit Recording(SyncTest &test) : _test(test) {}
        QCoro::Task<Difference> fetch(SyncMark from) override
        {
            auto asked = std::make_shared<AskedPage>();
            asked->from = from;
            _test.asked_.append(asked);
            if (_test.failFetches)
                asked->fail(std::make_exception_ptr(ApiException(503, QStringLiteral("busy"))));
            return wait(asked);
        }
        QCoro::Task<> apply(Difference difference) override
        {
            _test.applied.append(difference.mark);
            co_return;
        }
        QCoro::Task<> refetch() override
        {
            ++_test.refetches;
            co_return;
        }
        void onUnsupported() override { ++_test.unsupportedCalls; }

    private:
        SyncTest &_test;
    };
    std::unique_ptr<SyncOperations> recording() { return std::make_unique<Recording>(*this); }

    static QCoro::Task<Difference> wait(std::shared_ptr<AskedPage> asked)
    {
        auto waiter = asked->gate.wait();
        co_await waiter;
        if (asked->error)
            std::rethrow_exception(asked->error);
        co_return std::move(*asked->answer);
    }

    // Requests left unanswered end as failures, so no pass stays suspended past the test.
    void TearDown() override
    {
        for (const auto &asked : asked_) {
            if (!asked->gate.isOpen())
                asked->fail(std::make_exception_ptr(std::runtime_error("test over")));
        }
        settle();
    }

    // Lets the queued catch-up loops and their steps run.
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    QList<std::shared_ptr<AskedPage>> asked_;
    QList<SyncMark> applied;
    int refetches = 0;
    int unsupportedCalls = 0;
    bool failFetches = false;
    ServerSync sync{recording()};
};

} // namespace doz::test
