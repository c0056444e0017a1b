#pragma once

// The sync of one server origin: its position in the origin's numbering of changes and the
// origin's failed background jobs ("me", "chats", "difference"), each retried on a growing delay
// (5 s, 15 s, then every 60 s) until it succeeds.

#include "engine/clock.h"
#include "sync/sync_mark.h"

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

// A sync request that got no answer within its 20 s watchdog.
class SyncTimedOut : public std::runtime_error {
public:
    SyncTimedOut() : std::runtime_error("Sync request timed out") {}
};

// A sync request of a session that ended.
class SyncCancelled : public std::logic_error {
public:
    SyncCancelled() : std::logic_error("Sync cancelled") {}
};

class ServerSync {
public:
    using Job = std::function<QCoro::Task<>()>;
    static constexpr qint64 kRetryDelaysMs[3] = {5'000, 15'000, 60'000};

    // onUnsupported: told once when the origin turns out to offer no difference.
    explicit ServerSync(std::function<void()> onUnsupported = {});
    ~ServerSync();
    ServerSync(const ServerSync &) = delete;
    ServerSync &operator=(const ServerSync &) = delete;

    const std::optional<SyncMark> &mark() const { return _mark; }
    bool unsupported() const { return _unsupported; }
    bool disposed() const { return _disposed; }

    // A mark learnt elsewhere (a chat list, the device at start); none marks the origin unsupported.
    void took(const std::optional<SyncMark> &mark);

    // Keeps job under name (replacing an earlier one) and arms the retry.
    void failed(const QString &name, Job job);
    void succeeded(const QString &name);
    // Runs the owed jobs now (network back).
    void retryNow();
    // Final: every later call does nothing; the mark stays readable.
    void dispose();

    bool owes(const QString &name) const;
    int retryStep() const { return _retryStep; }
    bool retryArmed() const { return _retryTimer.isActive(); }

    void _setMark(const SyncMark &mark);
    void _markUnsupported();

private:
    struct Entry {
        QString name;
        quint64 serial;
        Job job;
    };
    void _scheduleRetry();
    static QCoro::Task<> _retryJobs(std::shared_ptr<bool> alive, ServerSync *self);

    std::function<void()> _onUnsupported;
    std::optional<SyncMark> _mark;
    bool _unsupported = false;
    bool _disposed = false;
    std::vector<Entry> _jobs; // in insertion order
    quint64 _serial = 0;
    Timer _retryTimer;
    bool _retrying = false;
    int _retryStep = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace doz
