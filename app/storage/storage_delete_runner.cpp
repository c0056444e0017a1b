/*
 * Carries one delete request to the server and passes the result to the view that asked and to the
 * parent screen. start() creates the runner under its owner and detaches _run(), which sends
 * through send(), corrects the parent's freed figure, tells the watcher, awaits both refreshes and
 * then deletes the runner. Both sides are checked again before a callback, since either may vanish
 * during an await.
 */
#include "storage/storage_delete_runner.h"

#include "base/detach.h"

#include <utility>

namespace doz {

namespace {

// Turns exceptions into an outcome kind, so _run() has one path to follow. Both arguments are
// taken by value and stay in the coroutine frame even if the runner is destroyed meanwhile.
QCoro::Task<StorageDeleteOutcome> send(StorageApi api, StorageDeleteRequest request)
{
    StorageDeleteOutcome outcome;
    try {
        StorageDeleteResult result = co_await api.deleteFiles(std::move(request));
        outcome.kind = StorageDeleteOutcome::Kind::done;
        outcome.result = std::move(result);
    } catch (const StorageCountChanged &) {
        outcome.kind = StorageDeleteOutcome::Kind::countChanged;
    } catch (...) {
        outcome.kind = StorageDeleteOutcome::Kind::failed;
    }
    co_return outcome;
}

} // namespace

// _parentGuarded remembers whether a guard was given, since a QPointer that was cleared looks the
// same as one never set.
StorageDeleteRunner::StorageDeleteRunner(QObject *owner, StorageApi api, StorageDeleteRequest request, qint64 bytes,
                                         Parent parent, std::optional<Watcher> watcher)
    : QObject(owner), _api(std::move(api)), _request(std::move(request)), _bytes(bytes), _parent(std::move(parent)),
      _parentGuarded(_parent.guard != nullptr), _watcher(std::move(watcher))
{
}

StorageDeleteRunner *StorageDeleteRunner::start(QObject *owner, StorageApi api, StorageDeleteRequest request,
                                                qint64 bytes, Parent parent, std::optional<Watcher> watcher)
{
    auto *runner = new StorageDeleteRunner(owner, std::move(api), std::move(request), bytes, std::move(parent),
                                           std::move(watcher));
    detach(runner->_run(), "storage delete");
    return runner;
}

QCoro::Task<> StorageDeleteRunner::_run()
{
    QPointer<StorageDeleteRunner> self(this);
    qint64 adjust = _bytes;
    const StorageDeleteOutcome outcome = co_await send(_api, _request);
    if (!self)
        co_return;
    const bool deleted = outcome.kind == StorageDeleteOutcome::Kind::done;
    if (deleted) {
        // The onFreed calls add up to -_bytes: with 100 expected and 70 freed, the parent gets -30
        // here and -70 at the end; after a failed delete it gets -100 once.
        if (outcome.result.freed != _bytes && _parentHere() && _parent.onFreed)
            _parent.onFreed(outcome.result.freed - _bytes);
        adjust = outcome.result.freed;
    }
    if (_watcherHere() && _watcher->answered)
        _watcher->answered(outcome);
    bool applied = false;
    // A reload that throws counts as not applied.
    if (_watcherHere() && _watcher->reload) {
        try {
            auto reload = _watcher->reload();
            applied = co_await std::move(reload);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    if (deleted && _parentHere() && _parent.onChanged) {
        try {
            auto changed = _parent.onChanged();
            co_await std::move(changed);
        } catch (...) {
            // The parent's refresh says nothing of its own failures.
        }
        if (!self)
            co_return;
    }
    if (_parentHere() && _parent.onFreed)
        _parent.onFreed(-adjust);
    if (_watcherHere() && _watcher->ended)
        _watcher->ended(applied, deleted);
    _done = true;
    emit finished();
    deleteLater();
}

} // namespace doz
