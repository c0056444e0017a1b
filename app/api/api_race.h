#pragma once

// Races a task against a deadline on the engine clock or against an abort signal. The task keeps
// running after losing the race; its late result is dropped.

#include "engine/clock.h"
#include "api/abort_signal.h"
#include "base/await_gate.h"
#include "base/detach.h"

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz::endpoint {

template<typename T>
struct RaceState {
    Gate gate;
    std::optional<T> value;
    std::exception_ptr error;
    bool settled = false;
};

template<typename T>
QCoro::Task<> feedRace(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state)
{
    try {
        T value = co_await std::move(task);
        state->value.emplace(std::move(value));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->settled = true;
    state->gate.open();
}

// The task's result, or onTimeout() thrown when ms pass first.
template<typename T, typename OnTimeout>
QCoro::Task<T> withDeadline(QCoro::Task<T> task, qint64 ms, OnTimeout onTimeout)
{
    auto state = std::make_shared<RaceState<T>>();
    detach(feedRace(std::move(task), state), "deadline race"); // runs on alone when the deadline wins
    Timer timer;
    if (!state->settled) {
        timer.start(ms, [state] { state->gate.open(); });
        auto waiter = state->gate.wait();
        co_await waiter;
    }
    timer.cancel();
    if (!state->settled)
        throw onTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

// The task's result, or onAbort() thrown as soon as abort fires.
template<typename T, typename OnAbort>
QCoro::Task<T> untilAborted(QCoro::Task<T> task, AbortSignal abort, OnAbort onAbort)
{
    auto state = std::make_shared<RaceState<T>>();
    detach(feedRace(std::move(task), state), "abort race"); // runs on alone when the abort wins
    AbortSignal::Subscription subscription;
    if (!state->settled) {
        subscription = abort.subscribe([state] { state->gate.open(); });
        auto waiter = state->gate.wait();
        co_await waiter;
    }
    subscription.reset();
    if (!state->settled)
        throw onAbort();
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

// Waits ms on the engine clock; throws onAbort() at once when abort fires first.
template<typename OnAbort>
QCoro::Task<> sleepUnlessAborted(qint64 ms, AbortSignal abort, OnAbort onAbort)
{
    auto gate = std::make_shared<Gate>();
    auto fired = std::make_shared<bool>(false);
    Timer timer;
    timer.start(ms, [gate] { gate->open(); });
    auto subscription = abort.subscribe([gate, fired] {
        *fired = true;
        gate->open();
    });
    if (!gate->isOpen()) {
        auto waiter = gate->wait();
        co_await waiter;
    }
    timer.cancel();
    subscription.reset();
    if (*fired)
        throw onAbort();
}

} // namespace doz::endpoint
