#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz::test {

// Spins the event loop until pred holds or timeoutMs passes; true when it held.
inline bool spinUntil(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Spins the event loop until quietMs pass without count() moving, or timeoutMs passes; true when it
// went quiet. For settling the replies a sign-in sets off when their order cannot be awaited.
inline bool spinUntilQuiet(const std::function<int()> &count, int quietMs, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    int last = count();
    QDeadlineTimer quiet(quietMs);
    while (!quiet.hasExpired()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        if (const int now = count(); now != last) {
            last = now;
            quiet.setRemainingTime(quietMs);
        }
    }
    return true;
}

// Lets queued events run for one pass.
inline void spinOnce()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace detail {
[[noreturn]] inline void stuck(int timeoutMs)
{
    std::fprintf(stderr, "test: a coroutine did not finish within %d ms\n", timeoutMs);
    std::abort(); // the suspended frame still points into this stack; going on would be unsafe
}
} // namespace detail

// Runs a task to its end on the event loop and gives its value, rethrowing what it threw.
// A task that never finishes within the bound ends the test program with a message.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 10000)
{
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto run = [](QCoro::Task<T> t, std::optional<T> &v, std::exception_ptr &f, bool &d) -> QCoro::Task<> {
        try {
            v.emplace(co_await std::move(t));
        } catch (...) {
            f = std::current_exception();
        }
        d = true;
    };
    auto runner = run(std::move(task), value, failure, done);
    if (!spinUntil([&] { return done; }, timeoutMs))
        detail::stuck(timeoutMs);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline void await(QCoro::Task<> task, int timeoutMs = 10000)
{
    std::exception_ptr failure;
    bool done = false;
    auto run = [](QCoro::Task<> t, std::exception_ptr &f, bool &d) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            f = std::current_exception();
        }
        d = true;
    };
    auto runner = run(std::move(task), failure, done);
    if (!spinUntil([&] { return done; }, timeoutMs))
        detail::stuck(timeoutMs);
    if (failure)
        std::rethrow_exception(failure);
}

// Waits for a spy to hold at least count signals, within the bound.
inline bool waitForSignals(QSignalSpy &spy, int count = 1, int timeoutMs = 5000)
{
    return spinUntil([&] { return spy.count() >= count; }, timeoutMs);
}

} // namespace doz::test
