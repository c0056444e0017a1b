#pragma once

// One run of an operation that concurrent callers join instead of starting a second one; below the
// state object, so that features fetching on their own (TURN tickets) share it.

#include "base/await_gate.h"
#include "base/detach.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// One run of an operation that concurrent callers join instead of starting a second one. With
// `once`, the first run is the only one: later callers get its outcome (the boot); otherwise a
// caller after the end starts a new run (a fetch in progress, shared by its callers).
template<typename T>
class SharedRun {
public:
    explicit SharedRun(bool once = false) : _once(once) {}

    // Joins the run in progress, or starts one with start.
    QCoro::Task<T> join(std::function<QCoro::Task<T>()> start)
    {
        auto outcome = _slot->current;
        if (!outcome) {
            outcome = std::make_shared<SharedOutcome<T>>();
            _slot->current = outcome;
            _slot->started++;
            detach(drive(_slot, outcome, std::move(start), _once), "shared run");
        }
        auto waiter = SharedOutcome<T>::wait(outcome);
        T value = co_await waiter;
        co_return value;
    }

    bool running() const { return _slot->current && !_slot->current->done(); }
    // Runs compare by how far they went: a fresh one has started nothing.
    bool operator==(const SharedRun &other) const { return runs() == other.runs() && running() == other.running(); }
    bool started() const { return _slot->started > 0; }
    // How many runs were started (tests, diagnostics).
    int runs() const { return _slot->started; }

private:
    struct Slot {
        std::shared_ptr<SharedOutcome<T>> current;
        int started = 0;
    };

    static QCoro::Task<> drive(std::shared_ptr<Slot> slot, std::shared_ptr<SharedOutcome<T>> outcome,
                               std::function<QCoro::Task<T>()> start, bool once)
    {
        std::exception_ptr failure;
        std::optional<T> value;
        try {
            auto task = start();
            value.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the waiters resume, so one of them may start the next run at once.
        if (!once && slot->current == outcome)
            slot->current.reset();
        if (failure)
            outcome->fail(failure);
        else
            outcome->succeed(std::move(*value));
    }

    std::shared_ptr<Slot> _slot = std::make_shared<Slot>();
    bool _once;
};

// The value of a run that gives nothing.
struct Done {};

} // namespace doz
