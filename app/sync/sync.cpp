/*
 * Moves one origin's mark forward from live events and from fetched pages, and retries work that
 * failed. hello() and event() decide synchronously whether the mark still fits; when it does not,
 * they lead to catchUp(), at once or after a short wait. catchUp() shares one flight among its
 * callers and runs _loop() and _run() from the event loop, and a failed pass becomes a job that
 * the retry timer runs again. Mark changes go through _setMark(), which also prunes the gaps.
 * Queued calls and coroutines hold the _alive flag and must test it after a suspension before
 * touching the object.
 */
#include "sync/sync.h"

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "models/json_read.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QMetaObject>

#include <algorithm>
#include <exception>

namespace doz {

namespace {

// A page that says "more" but does not move past where it was asked from would be asked for
// again without end.
class DifferenceStuck : public std::runtime_error {
public:
    DifferenceStuck() : std::runtime_error("Sync difference did not move past its start") {}
};

} // namespace

QString syncVerdictText(SyncVerdict verdict)
{
    return verdict == SyncVerdict::stale ? QStringLiteral("SyncVerdict.stale") : QStringLiteral("SyncVerdict.fresh");
}

SyncOperations::~SyncOperations() = default;

ServerSync::ServerSync(std::unique_ptr<SyncOperations> operations) : _ops(std::move(operations)) {}

ServerSync::~ServerSync()
{
    *_alive = false;
    // Callers waiting for a catch-up of this sync must not wait for ever.
    if (std::shared_ptr<Flight> flight = std::exchange(_flight, {}))
        flight->succeed(true);
}

void ServerSync::hello(const QJsonObject &frame)
{
    if (_disposed)
        return;
    const QJsonValue sync = frame.value(QLatin1String("sync"));
    const QJsonValue epoch = sync.toObject().value(QLatin1String("epoch"));
    const std::optional<qint64> pts = json::intOrNone(sync.toObject().value(QLatin1String("pts")));
    // Without a usable position the origin counts as unsupported, so the catch-up started here
    // takes the refetch branch of _run() instead of asking for a difference.
    if (!sync.isObject() || !epoch.isString() || !pts) {
        _markUnsupported();
        detach(catchUp(), "sync catch-up");
        return;
    }
    const QString announced = epoch.toString();
    // While an epoch is pending, event() leaves the mark alone, since positions of two epochs
    // cannot be compared. _setMark() clears it once a mark of that epoch arrives.
    if (!_mark || announced == _mark->epoch)
        _pendingEpoch.reset();
    else
        _pendingEpoch = announced;
    if (_mark && !_unsupported && announced == _mark->epoch && *pts == _mark->pts)
        return;
    detach(catchUp(), "sync catch-up");
}

SyncVerdict ServerSync::event(const QJsonObject &frame)
{
    const std::optional<qint64> pts = json::intOrNone(frame.value(QLatin1String("pts")));
    const std::optional<qint64> count = json::intOrNone(frame.value(QLatin1String("pts_count")));
    qint64 start = 0;
    // The event covers the changes after start up to pts: pts 15 with count 2 gives start 13.
    // Missing numbers or an overflowing subtraction leave nothing to judge, so the frame passes as
    // fresh and the mark stays.
    if (!pts || !count || __builtin_sub_overflow(*pts, *count, &start))
        return SyncVerdict::fresh;
    if (_disposed || !_mark || _unsupported || _pendingEpoch)
        return SyncVerdict::fresh;
    if (*pts <= _mark->pts)
        return SyncVerdict::stale;
    // With the mark at 10, an event 13 → 15 is noted as a gap. If 10 → 13 arrives within the wait,
    // the loop below joins both, the mark becomes 15 and no fetch is needed.
    if (start != _mark->pts) {
        _putGap(start, *pts);
        // An active timer is not restarted, so the wait counts from the first gap and a steady
        // stream of events cannot postpone the catch-up.
        if (!_differenceOwed() && !_gapTimer.isActive()) {
            Alive alive = _alive;
            _gapTimer.start(kGapWaitMs, [alive, this] {
                if (!*alive || _differenceOwed())
                    return;
                detach(catchUp(), "sync catch-up");
            });
        }
        return SyncVerdict::fresh;
    }
    // Contiguous: the event and every gap entry that now joins on move the mark.
    qint64 end = *pts;
    // Gaps are kept in arrival order, not sorted, so each round searches from the beginning.
    // Erasing the match ends the loop even for a gap whose start equals its end.
    for (;;) {
        auto next = std::find_if(_gaps.begin(), _gaps.end(), [end](const auto &gap) { return gap.first == end; });
        if (next == _gaps.end())
            break;
        end = next->second;
        _gaps.erase(next);
    }
    // The frame is applied after this verdict: the device keeps the new mark only once it was.
    _setMark(SyncMark{_mark->epoch, end}, false);
    if (_gaps.empty())
        _gapTimer.cancel();
    return SyncVerdict::fresh;
}

void ServerSync::_putGap(qint64 start, qint64 end)
{
    // There is one entry per start; a later event with the same start replaces the end, whether it
    // is higher or lower.
    auto found = std::find_if(_gaps.begin(), _gaps.end(), [start](const auto &gap) { return gap.first == start; });
    if (found != _gaps.end())
        found->second = end;
    else
        _gaps.emplace_back(start, end);
}

void ServerSync::took(const std::optional<SyncMark> &mark)
{
    if (_disposed)
        return;
    if (!mark) {
        _markUnsupported();
        return;
    }
    _unsupported = false;
    // Unlike a page in _run(), a mark taken here replaces the current one even when its position
    // is lower.
    _setMark(*mark);
}

void ServerSync::_setMark(const SyncMark &mark, bool recorded)
{
    // Within one epoch only gaps the mark has passed are dropped: at 12, 10 → 12 goes and 13 → 15
    // stays. A new epoch makes all old positions meaningless.
    if (_mark && _mark->epoch == mark.epoch)
        std::erase_if(_gaps, [&mark](const auto &gap) { return gap.second <= mark.pts; });
    else
        _gaps.clear();
    _mark = mark;
    if (_pendingEpoch && *_pendingEpoch == mark.epoch)
        _pendingEpoch.reset();
    if (recorded) {
        _recorded = mark;
        return;
    }
    // One queued call is enough for several events in the same turn, because it reads _mark when
    // it runs and not when it was queued.
    if (_recordQueued)
        return;
    _recordQueued = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive = _alive, self = this] {
            if (!*alive)
                return;
            self->_recordQueued = false;
            self->_recorded = self->_mark;
        },
        Qt::QueuedConnection);
}

void ServerSync::_markUnsupported()
{
    if (_unsupported)
        return;
    // Set before the owner is told, so a nested call returns at the check above. took() with a
    // mark clears it, after which the owner can be told again.
    _unsupported = true;
    _ops->onUnsupported();
}

bool ServerSync::_differenceOwed() const
{
    // The name alone is not enough: failed() can register a job called "difference" too, and that
    // one says nothing about covering gaps.
    return std::any_of(_jobs.begin(), _jobs.end(),
                       [](const Entry &e) { return e.name == QLatin1String("difference") && e.ownCatchUp; });
}

// --- Catch-up ----------------------------------------------------------------------------------

QCoro::Task<> ServerSync::catchUp()
{
    if (_disposed)
        co_return;
    std::shared_ptr<Flight> flight = _flight;
    if (!flight) {
        flight = std::make_shared<Flight>();
        _flight = flight;
        // The loop starts from the event loop, so callers in the same turn only join it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [alive = _alive, self = this, flight] { _startLoop(alive, self, flight); },
            Qt::QueuedConnection);
    } else if (_running) {
        // A pass under way may already have read past the point this caller cares about, so
        // another must follow. Before the loop has started, joining is enough.
        _runAgain = true;
    }
    // Nothing after this wait touches a member, so the sync may be destroyed while a caller is
    // suspended here.
    auto outcome = Flight::wait(flight);
    co_await outcome;
}

void ServerSync::_startLoop(Alive alive, ServerSync *self, std::shared_ptr<Flight> flight)
{
    if (!*alive) {
        if (!flight->done())
            flight->succeed(true);
        return;
    }
    detach(_loop(std::move(alive), self, std::move(flight)), "sync catch-up");
}

QCoro::Task<> ServerSync::_loop(Alive alive, ServerSync *self, std::shared_ptr<Flight> flight)
{
    self->_running = true;
    std::exception_ptr error;
    try {
        do {
            // Cleared before the pass, so that a request arriving during it is still seen by the
            // loop condition.
            self->_runAgain = false;
            auto pass = _run(alive, self);
            co_await pass;
            if (!*alive)
                break;
        } while (self->_runAgain && !self->_disposed);
    } catch (...) {
        error = std::current_exception();
    }
    // The flight is detached before it completes, so a released caller that calls catchUp() again
    // starts a new one instead of joining a finished one.
    if (*alive) {
        self->_running = false;
        if (self->_flight == flight)
            self->_flight.reset();
    }
    if (flight->done())
        co_return; // the sync went away and released its callers
    if (error)
        flight->fail(error);
    else
        flight->succeed(true);
}

QCoro::Task<> ServerSync::_run(Alive alive, ServerSync *self)
{
    self->_gapTimer.cancel();
    if (self->_disposed)
        co_return;
    bool ok = true;
    try {
        if (!self->_mark || self->_unsupported) {
            auto refetch = self->_ops->refetch();
            co_await refetch;
            if (!*alive)
                co_return;
        } else {
            // The request position is kept apart from _mark, which live events can move while a
            // page is on its way.
            SyncMark from = *self->_mark;
            for (;;) {
                if (self->_disposed)
                    break;
                std::optional<Difference> page;
                // A handler cannot contain co_await, so the 404 is only noted there and the
                // refetch happens after it. Other failures go to the outer handler and become the
                // owed job.
                bool missing = false;
                try {
                    auto fetch = self->_ops->fetch(from);
                    page = co_await fetch;
                } catch (const ApiException &e) {
                    if (e.status != 404)
                        throw;
                    missing = true;
                }
                if (!*alive || self->_disposed)
                    co_return;
                if (missing) {
                    self->_markUnsupported();
                    auto refetch = self->_ops->refetch();
                    co_await refetch;
                    if (!*alive)
                        co_return;
                    break;
                }
                // A page asking for a reset is neither applied nor is its mark taken; the refetch
                // supplies the new state.
                if (page->reset) {
                    auto refetch = self->_ops->refetch();
                    co_await refetch;
                    if (!*alive)
                        co_return;
                    break;
                }
                // The mark moves only after the page is applied, so a failed apply leaves it
                // behind and the retry asks for the same changes again.
                auto apply = self->_ops->apply(*page);
                co_await apply;
                if (!*alive || self->_disposed)
                    co_return;
                const std::optional<SyncMark> &now = self->_mark;
                // Live events may have moved the mark on meanwhile; an older page never moves it back.
                if (!(now && now->epoch == page->mark.epoch && now->pts >= page->mark.pts))
                    self->_setMark(page->mark);
                // Asked from 40, a page that ends at 40 and promises more is stuck; a changed
                // epoch counts as progress at any position.
                if (page->more && page->mark.epoch == from.epoch && page->mark.pts <= from.pts)
                    throw DifferenceStuck();
                from = page->mark;
                if (!page->more)
                    break;
            }
        }
        if (!self->_disposed)
            self->succeeded(QStringLiteral("difference"));
    } catch (...) {
        ok = false;
    }
    if (!ok && *alive)
        self->_keepJob(
            QStringLiteral("difference"), [self] { return self->catchUp(); }, true);
}

// --- Jobs --------------------------------------------------------------------------------------

bool ServerSync::owes(const QString &name) const
{
    return std::any_of(_jobs.begin(), _jobs.end(), [&name](const Entry &e) { return e.name == name; });
}

void ServerSync::failed(const QString &name, Job job)
{
    _keepJob(name, std::move(job), false);
}

void ServerSync::_keepJob(const QString &name, Job job, bool ownCatchUp)
{
    if (_disposed)
        return;
    auto found = std::find_if(_jobs.begin(), _jobs.end(), [&name](const Entry &e) { return e.name == name; });
    if (found != _jobs.end()) {
        // A new serial tells _retryJobs() that the copy it holds of this job is outdated.
        found->serial = ++_serial;
        found->job = std::move(job);
        found->ownCatchUp = ownCatchUp;
    } else {
        _jobs.push_back({name, ++_serial, std::move(job), ownCatchUp});
    }
    _scheduleRetry();
}

void ServerSync::succeeded(const QString &name)
{
    if (_disposed)
        return;
    std::erase_if(_jobs, [&name](const Entry &e) { return e.name == name; });
    // The delay starts over only when nothing is owed; one job's success leaves the timer and step
    // of the others alone.
    if (_jobs.empty()) {
        _retryTimer.cancel();
        _retryStep = 0;
    }
}

void ServerSync::retryNow()
{
    if (_disposed || _retrying || _jobs.empty())
        return;
    _retryTimer.cancel();
    detach(_retryJobs(_alive, this), "sync retry");
}

void ServerSync::dispose()
{
    // The flight is left in place: a running pass stops at its next check of _disposed, and
    // _loop() then releases the callers.
    _disposed = true;
    _runAgain = false;
    _gapTimer.cancel();
    _retryTimer.cancel();
    _gaps.clear();
    _pendingEpoch.reset();
    _jobs.clear();
}

void ServerSync::_scheduleRetry()
{
    if (_disposed || _retryTimer.isActive() || _retrying || _jobs.empty())
        return;
    // All jobs share one step: the waits are 5000, 15000 and then 60000 ms, with the index held at
    // 2.
    const qint64 delay = kRetryDelaysMs[_retryStep];
    if (_retryStep < 2)
        ++_retryStep;
    Alive alive = _alive;
    _retryTimer.start(delay, [this, alive] {
        if (!*alive)
            return;
        detach(_retryJobs(alive, this), "sync retry");
    });
}

QCoro::Task<> ServerSync::_retryJobs(Alive alive, ServerSync *self)
{
    self->_retrying = true;
    // Jobs change _jobs while they run, so the round walks a copy, which also keeps each function
    // alive until its coroutine has finished.
    const std::vector<Entry> jobs = self->_jobs;
    for (const Entry &entry : jobs) {
        if (!*alive || self->_disposed)
            break;
        const bool same = std::any_of(self->_jobs.begin(), self->_jobs.end(), [&entry](const Entry &e) {
            return e.name == entry.name && e.serial == entry.serial;
        });
        // If "chats" was copied with serial 3 and registered again as 4 meanwhile, the old one is
        // skipped and the new one waits for the next round.
        if (!same)
            continue;
        try {
            // Returning without an exception does not remove the entry; only succeeded() does, so
            // a job that never leads to that call is run again.
            auto run = entry.job();
            co_await run;
        } catch (...) {
            // A job that fails again registers itself once more.
        }
    }
    if (!*alive)
        co_return;
    // Must be cleared first, because _scheduleRetry() does nothing while a round is running,
    // including for jobs that failed during it.
    self->_retrying = false;
    self->_scheduleRetry();
}

} // namespace doz
