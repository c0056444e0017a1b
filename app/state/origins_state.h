#pragma once

// The origins concern: the known origins, one sync driver per origin, the sync-request watchdog,
// and the home origin's live socket with its reconnecting verdict.

#include "base/await_gate.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "state/concern.h"
#include "state/state.h"
#include "sync/sync.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct OriginsFields;

class OriginsState : public StateConcern {
    // The concerns reach each other's private parts; screens and other features do not.
    friend class AppState;
    friend class SessionState;
    friend class AccountsState;
    friend class StoreBinding;
    friend class PrefsState;
    friend class HomeState;
    friend class ChatsState;
    friend class BlocksState;

public:
    explicit OriginsState(AppState &app) : StateConcern(app) {}

    static constexpr qint64 kSyncRequestMs = 20'000;

    // The reconnecting state that the home and chat headers show.
    ValueNotifier<bool> reconnecting{false};
    // Counts home-socket connections; message searches listen to it.
    ValueNotifier<int> _socketUps{0};
    // Bumped when typing indicators change; the chat list listens to it.
    ValueNotifier<int> typingChanged{0};

    // The sync of an origin ("" = the account's own), made on first use.
    ServerSync &_syncFor(const QString &origin);
    // A sync request under the 20 s watchdog; fails with SyncTimedOut, or SyncCancelled when the
    // session ends first. A late answer is dropped.
    template<typename T>
    QCoro::Task<T> _syncRequest(QCoro::Task<T> request);
    void _cancelSyncRequests();

    // The known origins: from the server, and the device copy.
    QCoro::Task<> loadServers();
    QCoro::Task<> _restoreServers();
    QString _serversKey() const;
    bool knows(const QString &origin) const;

    void onEvent(const QJsonObject &frame);
    void onOriginSocket(const QString &origin, bool up);
    void _socketSuspect(const QString &origin, bool suspect);
    // The home socket of this session: made by entering it, closed by the teardown.
    void _openHomeSocket();
    void _closeHomeSocket();
    // The teardown's part: sync drivers disposed, the home socket closed, not reconnecting.
    void _forgetOrigins();
    bool socketUp() const;

private:
    OriginsFields &_s();
    const OriginsFields &_s() const;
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
QCoro::Task<T> OriginsState::_syncRequest(QCoro::Task<T> request)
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
        if (self)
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
