/*
 * Plays a device store whose results come from public fields the test sets beforehand and whose
 * calls leave lists and counts the test reads afterwards. open() moves the state through opening
 * to open or unavailable, and with holdOpen set it parks on a gate until letOpen() lets it go on.
 * The four window reads ignore their arguments and answer from the one `window` field.
 */
#pragma once

// A device store the test drives in place of the worker-thread store.

#include "base/await_gate.h"
#include "base/copied.h"
#include "store/device_store.h"
#include "store/store_host.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace doz::test {

// A device store the test drives: opens when told, keeps the batches it was sent.
class FakeDeviceStore : public store::DeviceStore {
public:
    QCoro::Task<std::optional<store::StoreBoot>> open(std::optional<QString> legacy, QString origin,
                                                      qint64 userId) override
    {
        // A null legacy is logged like an empty one: origin "o" and user 7 give " o 7", with the
        // leading space kept.
        opens << QStringLiteral("%1 %2 %3").arg(legacy.value_or(QString()), origin).arg(userId);
        setState(store::StoreState::opening);
        if (holdOpen) {
            // Shared by this coroutine and openGate: letOpen() empties the field, so the local
            // pointer keeps the gate alive until the wait is over.
            auto gate = std::make_shared<Gate>();
            openGate = gate;
            auto wait = gate->wait();
            co_await wait;
        }
        // Read only after the wait, so a test can still set or clear boot while the open is held.
        if (!boot) {
            setState(store::StoreState::unavailable);
            co_return std::nullopt;
        }
        setState(store::StoreState::open);
        co_return copied(boot);
    }
    QCoro::Task<std::optional<store::StoreBoot>> reopen() override { co_return std::nullopt; }
    void send(store::StoreBatch batch) override { batches.push_back(std::move(batch)); }
    QCoro::Task<std::optional<store::StoreWindow>> openNewest(qint64, QString) override { co_return copied(window); }
    QCoro::Task<std::optional<store::StoreWindow>> readBefore(qint64, QString, qint64) override
    {
        co_return copied(window);
    }
    QCoro::Task<std::optional<store::StoreWindow>> readAfter(qint64, QString, qint64) override
    {
        co_return copied(window);
    }
    QCoro::Task<std::optional<store::StoreWindow>> readAround(qint64, QString, qint64) override
    {
        co_return copied(window);
    }
    QCoro::Task<store::StoreStats> stats() override { co_return store::StoreStats{}; }
    QCoro::Task<> setLimit(std::optional<qint64> bytes) override
    {
        limits.push_back(bytes);
        co_return;
    }
    QCoro::Task<> checkpoint() override
    {
        // Counted before the throw, so a failed checkpoint counts too.
        ++checkpoints;
        if (checkpointFails)
            throw store::StoreClosed(); // as the worker store does when it closes under the call
        co_return;
    }
    QCoro::Task<> clearAll() override { co_return; }
    QCoro::Task<> wipe() override
    {
        ++wipes;
        setState(store::StoreState::off);
        co_return;
    }
    QCoro::Task<> drop() override
    {
        ++drops;
        setState(store::StoreState::off);
        co_return;
    }
    void letOpen()
    {
        // The field is emptied before the gate opens, so a second call does nothing, and an open()
        // started by the woken code can store its own gate without losing it.
        if (auto gate = std::exchange(openGate, nullptr))
            gate->open();
    }
    void full() { setDiskFull(true); }
    void evict(QList<qint64> chats) { setEvictedChats(std::move(chats)); }

    // Holds a value from the start, so open() succeeds unless the test resets it; an empty one
    // makes the store unavailable.
    std::optional<store::StoreBoot> boot = store::StoreBoot{};
    std::optional<store::StoreWindow> window;
    bool holdOpen = false;
    std::shared_ptr<Gate> openGate;
    QStringList opens;
    std::vector<store::StoreBatch> batches;
    std::vector<std::optional<qint64>> limits;
    int checkpoints = 0;
    bool checkpointFails = false;
    int wipes = 0;
    int drops = 0;
};

} // namespace doz::test
