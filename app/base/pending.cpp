/*
 * Lets many coroutines wait for the end of one task that yields no value. A detached driver runs
 * the task and stores its success or failure in an outcome that copies of a Pending share. The
 * bounded wait races a plain wait against a timer, and the settled form wraps either one and drops
 * the failure.
 */
#include "base/pending.h"

#include "base/detach.h"
#include "engine/clock.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace doz {

namespace {

// Held by shared_ptr from both sides, because feed may still write here after within has thrown
// and gone.
struct Race {
    Gate gate;
    bool finished = false;
    std::exception_ptr error;
};

QCoro::Task<> feed(Pending pending, std::shared_ptr<Race> race)
{
    try {
        auto waiter = pending.wait();
        co_await waiter;
    } catch (...) {
        race->error = std::current_exception();
    }
    // The timer opens the same gate, so this flag, set before the opening, is what tells within
    // that the task really ended.
    race->finished = true;
    race->gate.open();
}

QString demangled(const char *name)
{
    int status = 0;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString text = QString::fromLatin1(status == 0 && readable ? readable : name);
    // The demangler allocates its result with malloc; fromLatin1 has copied the text by now, and
    // free accepts null.
    std::free(readable);
    return text;
}

} // namespace

Pending Pending::of(QCoro::Task<> task)
{
    Pending pending;
    pending._outcome = std::make_shared<SharedOutcome<Nothing>>();
    // Captures nothing and takes its data as parameters: those are moved into the coroutine frame,
    // while captures would die with the closure at the end of of().
    auto drive = [](QCoro::Task<> work, std::shared_ptr<SharedOutcome<Nothing>> outcome) -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            co_await work;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            outcome->fail(failure);
        else
            outcome->succeed(Nothing{});
    };
    detach(drive(std::move(task), pending._outcome), "pending");
    return pending;
}

Pending Pending::completed()
{
    Pending pending;
    pending._outcome = std::make_shared<SharedOutcome<Nothing>>();
    pending._outcome->succeed(Nothing{});
    return pending;
}

QCoro::Task<> Pending::wait() const
{
    if (!_outcome)
        co_return;
    auto waiter = SharedOutcome<Nothing>::wait(_outcome);
    co_await waiter;
}

QCoro::Task<> Pending::within(qint64 ms) const
{
    auto race = std::make_shared<Race>();
    detach(feed(*this, race), "pending wait"); // runs on alone when the limit wins
    Timer timer;
    if (!race->finished) {
        timer.start(ms, [race] { race->gate.open(); });
        auto waiter = race->gate.wait();
        co_await waiter;
    }
    timer.cancel();
    // With ms = 500 and a task ending at 800, the timer opens the gate at 500 and this throws;
    // feed later fills a race that nobody reads.
    if (!race->finished)
        throw WaitTimedOut();
    if (race->error)
        std::rethrow_exception(race->error);
}

QCoro::Task<> Pending::settled(std::optional<qint64> ms) const
{
    // Swallows the task's own failure and the WaitTimedOut of within alike, so a caller cannot
    // tell the two from success.
    try {
        if (ms) {
            auto bounded = within(*ms);
            co_await bounded;
        } else {
            auto plain = wait();
            co_await plain;
        }
    } catch (...) {
    }
}

QString failureTypeName(const std::exception_ptr &failure)
{
    if (!failure)
        return QStringLiteral("none");
    try {
        // An exception_ptr does not reveal its type, so it is thrown again; typeid on the caught
        // reference then gives the dynamic type, not std::exception.
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return demangled(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace doz
