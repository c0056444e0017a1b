#pragma once

// The sync of one server origin. Every live event carries the position it brings the account to
// ("pts") and how many changes it holds ("pts_count"); the sync keeps the origin's mark, judges
// every event against it, notes gaps, and catches up by fetching the difference since the mark,
// page after page. An origin without a difference falls back to refetching its chat list. The
// origin's failed background jobs ("me", "chats", "difference") are kept by name and retried on a
// growing delay (5 s, 15 s, then every 60 s) until they succeed.
//
//     ServerSync sync(std::make_unique<OriginOperations>(origin)); // fetch, apply, refetch, onUnsupported
//     sync.took(mark);                      // from the chat list or the device
//     if (sync.event(frame) == SyncVerdict::stale) ...
//     sync.hello(helloFrame);               // the socket greeted us: catch up when behind

#include "engine/clock.h"
#include "api/difference.h"
#include "api/sync_mark.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

template<typename T>
class SharedOutcome;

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

// The judgement of one live event against its origin's mark.
enum class SyncVerdict { fresh, stale };
// "SyncVerdict.fresh", "SyncVerdict.stale".
QString syncVerdictText(SyncVerdict verdict);

// What a sync asks of its owner; it calls them and never looks inside.
class SyncOperations {
public:
    virtual ~SyncOperations();
    // The difference since a mark, or a failure (an ApiException with status 404: no difference here).
    virtual QCoro::Task<Difference> fetch(SyncMark mark) = 0;
    // Applies one page to the state.
    virtual QCoro::Task<> apply(Difference difference) = 0;
    // Refetches the origin's chat list; its mark comes back through took().
    virtual QCoro::Task<> refetch() = 0;
    // Told once, synchronously, when the origin turns out to offer no difference.
    virtual void onUnsupported() = 0;
};

class ServerSync {
public:
    using Job = std::function<QCoro::Task<>()>;
    static constexpr qint64 kGapWaitMs = 400;
    static constexpr qint64 kRetryDelaysMs[3] = {5'000, 15'000, 60'000};

    explicit ServerSync(std::unique_ptr<SyncOperations> operations);
    ~ServerSync();
    ServerSync(const ServerSync &) = delete;
    ServerSync &operator=(const ServerSync &) = delete;

    const std::optional<SyncMark> &mark() const { return _mark; }
    // The mark the device may keep: every change up to it has been recorded. A live event moves
    // mark() before its frame is applied; this follows once that turn of the event loop is over
    // (the frame's rows are recorded by then). Every other move reaches it at once.
    const std::optional<SyncMark> &recordedMark() const { return _recorded; }
    bool unsupported() const { return _unsupported; }
    bool disposed() const { return _disposed; }
    const std::optional<QString> &pendingEpoch() const { return _pendingEpoch; }
    // Received events that cover start → end while positions up to start are missing, in order.
    const std::vector<std::pair<qint64, qint64>> &gaps() const { return _gaps; }
    bool gapArmed() const { return _gapTimer.isActive(); }

    // The origin's socket greeted the client with its "hello" frame.
    void hello(const QJsonObject &frame);
    // Judges one live event; moves the mark or notes a gap.
    SyncVerdict event(const QJsonObject &frame);
    // A mark learnt elsewhere (a chat list, the device at start); none marks the origin unsupported.
    void took(const std::optional<SyncMark> &mark);
    // Catches up; one pass at a time, a call during a pass asks for one more. Completes when the
    // catch-up it joined is over; its failures become the job "difference" and never reach here.
    QCoro::Task<> catchUp();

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
    // A pass is running.
    bool running() const { return _running; }

    void _setMark(const SyncMark &mark, bool recorded = true);
    void _markUnsupported();
    // Sets the unsupported flag again after a refetch took a mark, without telling the owner.
    void _keepUnsupported()
    {
        if (!_disposed)
            _unsupported = true;
    }
    // The owed "difference" job is this sync's own catch-up: the retry will cover new gaps.
    bool _differenceOwed() const;

private:
    struct Entry {
        QString name;
        quint64 serial;
        Job job;
        bool ownCatchUp = false;
    };
    using Flight = SharedOutcome<bool>;
    using Alive = std::shared_ptr<bool>;

    void _keepJob(const QString &name, Job job, bool ownCatchUp);
    void _putGap(qint64 start, qint64 end);
    void _scheduleRetry();
    static void _startLoop(Alive alive, ServerSync *self, std::shared_ptr<Flight> flight);
    static QCoro::Task<> _loop(Alive alive, ServerSync *self, std::shared_ptr<Flight> flight);
    static QCoro::Task<> _run(Alive alive, ServerSync *self);
    static QCoro::Task<> _retryJobs(Alive alive, ServerSync *self);

    std::unique_ptr<SyncOperations> _ops;
    std::optional<SyncMark> _mark;
    std::optional<SyncMark> _recorded;
    bool _recordQueued = false;
    bool _unsupported = false;
    bool _disposed = false;
    std::optional<QString> _pendingEpoch;
    std::vector<std::pair<qint64, qint64>> _gaps; // in insertion order
    Timer _gapTimer;
    std::shared_ptr<Flight> _flight; // the catch-up in progress
    bool _running = false;
    bool _runAgain = false;
    std::vector<Entry> _jobs; // in insertion order
    quint64 _serial = 0;
    Timer _retryTimer;
    bool _retrying = false;
    int _retryStep = 0;
    Alive _alive = std::make_shared<bool>(true);
};

} // namespace doz
