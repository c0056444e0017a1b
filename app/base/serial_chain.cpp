/*
 * Builds ordered waiting from one-shot gates: a turn waits on the gate of the turn before it, and
 * a generation waiter gets a gate of its own that opens when the count arrives. Nothing locks, so
 * one thread has to drive them.
 */
#include "base/serial_chain.h"

#include <QCoreApplication>

namespace doz {

void ChainGate::open()
{
    if (_open)
        return;
    _open = true;
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto h : waiters) {
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [h] { h.resume(); }, Qt::QueuedConnection);
        else
            h.resume();
    }
}

SerialChain::Turn SerialChain::take()
{
    auto mine = std::make_shared<ChainGate>();
    // On the first take the tail is null, and a null gate counts as open, so that turn starts at
    // once.
    auto previous = std::exchange(_tail, mine);
    return Turn(std::move(previous), std::move(mine));
}

ChainGate::Awaiter GenerationGates::waitFor(quint64 generation)
{
    if (generation <= _reached)
        return {nullptr};
    auto gate = std::make_shared<ChainGate>();
    _waiting.emplace_back(generation, gate);
    return {gate};
}

void GenerationGates::reach(quint64 generation)
{
    _reached = generation;
    for (auto it = _waiting.begin(); it != _waiting.end();) {
        if (it->first <= _reached) {
            // With waiters for 3 and 5, reach(4) opens the first and keeps the second.
            it->second->open();
            it = _waiting.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace doz
