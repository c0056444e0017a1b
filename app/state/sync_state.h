#pragma once

// The sync concern of the state object: one ServerSync per origin ("" is the account's own), made
// on first use with operations bound to the session it was made in, and the 20 s watchdog over
// every request a sync makes (the difference, the chat list with its mark, the session checks).

#include "base/await_gate.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "state/concern.h"
#include "state/state.h"
#include "api/difference.h"
#include "sync/sync.h"

#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;

class SyncState : public StateConcern {
public:
    explicit SyncState(AppState &app) : StateConcern(app) {}

    static constexpr qint64 kSyncRequestMs = 20'000;

    // The sync of an origin ("" = the account's own), made on first use.
    ServerSync &_syncFor(const QString &origin);
    // A sync request under the 20 s watchdog; fails with SyncTimedOut, or SyncCancelled when the
    // session ends first. A late answer is dropped.
    template<typename T>
    QCoro::Task<T> _syncRequest(QCoro::Task<T> request);
    void _cancelSyncRequests();
    int syncRequestsInFlight() const;
    // The chat change number current when the origin's last difference request started.
    std::optional<qint64> differenceStart(const QString &origin) const;
    void noteDifferenceStart(const QString &origin, qint64 change);
    // The mark the device may keep for each origin ("" = the account's own): its recorded mark;
    // none for a sync without one yet.
    std::map<QString, std::optional<SyncMark>> marks() const;
    // Puts in the sync of an origin, made by the caller with operations of its own.
    void putSync(const QString &origin, std::unique_ptr<ServerSync> sync);
    // The teardown's part: the session's requests in flight fail and its drivers stop before they
    // go with it.
    void _endSyncs();

    // The steps behind a sync's operations: the difference request, the apply of one page and the
    // refetch of the origin's chat list (the chats concern does the last two).
    QCoro::Task<Difference> _differenceRequest(QPointer<Api> api, SyncMark mark);
    QCoro::Task<> _applyDifference(QString origin, Difference difference);
    // Refetches the origin's chat list.
    QCoro::Task<> _fetchAgainOld(QString origin);
    // The origin has no difference: none of the chats stored under it stays live in the store.
    void _clampUnsupported(const QString &origin);

private:
    // The session's part: the syncs of the origins and the requests they have in flight.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    // One origin's operations, answered by this concern while the session lasts.
    class OriginOperations;
    // Registers the cancel action of a watched request; gives its number.
    quint64 _watchRequest(std::function<void()> cancel);
    void _unwatchRequest(quint64 id);
};

namespace detail {

template<typename T>
struct SyncWatch {
    Gate gate;
    bool answered = false;
    int ended = 0; // 1: timed out, 2: cancelled
    std::optional<T> value;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<> feedSyncWatch(QCoro::Task<T> request, std::shared_ptr<SyncWatch<T>> watch)
{
    try {
        T value = co_await request;
        watch->value.emplace(std::move(value));
    } catch (...) {
        watch->error = std::current_exception();
    }
    watch->answered = true;
    watch->gate.open();
}

} // namespace detail

template<typename T>
QCoro::Task<T> SyncState::_syncRequest(QCoro::Task<T> request)
{
    auto watch = std::make_shared<detail::SyncWatch<T>>();
    detach(detail::feedSyncWatch(std::move(request), watch), "sync watch");
    if (!watch->answered) {
        Timer watchdog;
        watchdog.start(kSyncRequestMs, [watch] {
            if (watch->answered || watch->ended)
                return;
            watch->ended = 1;
            watch->gate.open();
        });
        const quint64 id = _watchRequest([watch] {
            if (watch->answered || watch->ended)
                return;
            watch->ended = 2;
            watch->gate.open();
        });
        QPointer<AppState> self(&_app);
        auto waiter = watch->gate.wait();
        co_await waiter;
        watchdog.cancel();
        // A state object being destroyed has let its concerns go already.
        if (self && !self->disposed())
            _unwatchRequest(id);
    }
    if (watch->ended == 1)
        throw SyncTimedOut();
    if (watch->ended == 2)
        throw SyncCancelled();
    if (watch->error)
        std::rethrow_exception(watch->error);
    co_return std::move(*watch->value);
}

} // namespace doz
