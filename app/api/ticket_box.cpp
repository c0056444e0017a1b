/*
 * Keeps the last access ticket and fetches a new one when it runs too short. Callers that need a
 * fetch wait on one shared outcome, which a detached coroutine completes. State is held by shared
 * pointer, so a fetch under way can finish after the box is gone.
 */
#include "api/ticket_box.h"

#include "engine/clock.h"
#include "base/await_gate.h"
#include "base/copied.h"

#include <cmath>

namespace doz {

std::optional<qint64> secondsToMs(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    // QDateTime holds about ±292 million years; stay well inside qint64 and that range.
    constexpr double limitMs = 8.64e15; // 100 million days
    const double ms = std::round(seconds * 1000.0);
    // Clamped before the cast, because converting a double outside the range of qint64 is
    // undefined. 1.5 s gives 1500.
    if (ms >= limitMs)
        return qint64(limitMs);
    if (ms <= -limitMs)
        return -qint64(limitMs);
    return qint64(ms);
}

using TicketOutcome = SharedOutcome<TicketBox::Ticket>;

struct TicketBox::State {
    Fetch fetch;
    Ticket last;
    std::shared_ptr<TicketOutcome> pending;
};

namespace {

QCoro::Task<> runFetch(std::shared_ptr<TicketBox::State> state, std::shared_ptr<TicketOutcome> outcome);

} // namespace

TicketBox::TicketBox(Fetch fetch) : _state(std::make_shared<State>())
{
    _state->fetch = std::move(fetch);
}

QString TicketBox::ticket() const
{
    return _state->last.ticket;
}

qint64 TicketBox::expiryMs() const
{
    return _state->last.expiryMs;
}

qint64 TicketBox::now()
{
    return Clock::current().nowMs();
}

namespace {

QCoro::Task<> runFetch(std::shared_ptr<TicketBox::State> state, std::shared_ptr<TicketOutcome> outcome)
{
    try {
        auto task = state->fetch();
        TicketBox::Ticket got = co_await std::move(task);
        state->last = got;
        // The new ticket is stored and the pending slot freed before the waiters hear of it, so
        // one that asks again at once sees the finished state.
        if (state->pending == outcome)
            state->pending.reset();
        outcome->succeed(got);
    } catch (...) {
        if (state->pending == outcome)
            state->pending.reset();
        outcome->fail(std::current_exception());
    }
}

} // namespace

QCoro::Task<TicketBox::Ticket> TicketBox::freshUntil(qint64 spareMs, bool renew)
{
    auto state = _state;
    // The margin is strict: with spareMs 60000, a ticket expiring in exactly 60000 ms is fetched
    // anew.
    if (!renew && !state->last.ticket.isEmpty() && state->last.expiryMs - now() > spareMs)
        co_return copied(state->last);
    auto outcome = state->pending;
    if (!outcome) {
        outcome = std::make_shared<TicketOutcome>();
        // Set before the fetch starts, since a fetch that finishes without waiting clears it
        // again; the local pointer keeps the outcome for the wait below.
        state->pending = outcome;
        runFetch(state, outcome); // runs until its first wait; the outcome carries the result
    }
    auto waiter = TicketOutcome::wait(outcome);
    Ticket ticket = co_await waiter;
    co_return ticket;
}

QCoro::Task<QString> TicketBox::fresh(qint64 spareMs)
{
    auto task = freshUntil(spareMs);
    Ticket ticket = co_await std::move(task);
    co_return std::move(ticket.ticket);
}

} // namespace doz
