#include "sync/sync.h"

#include "base/detach.h"

#include <algorithm>

namespace doz {

ServerSync::ServerSync(std::function<void()> onUnsupported) : _onUnsupported(std::move(onUnsupported)) {}

ServerSync::~ServerSync()
{
    *_alive = false;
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
    _setMark(*mark);
}

void ServerSync::_setMark(const SyncMark &mark)
{
    _mark = mark;
}

void ServerSync::_markUnsupported()
{
    if (_unsupported)
        return;
    _unsupported = true;
    if (_onUnsupported)
        _onUnsupported();
}

bool ServerSync::owes(const QString &name) const
{
    return std::any_of(_jobs.begin(), _jobs.end(), [&name](const Entry &e) { return e.name == name; });
}

void ServerSync::failed(const QString &name, Job job)
{
    if (_disposed)
        return;
    auto found = std::find_if(_jobs.begin(), _jobs.end(), [&name](const Entry &e) { return e.name == name; });
    if (found != _jobs.end()) {
        found->serial = ++_serial;
        found->job = std::move(job);
    } else {
        _jobs.push_back({name, ++_serial, std::move(job)});
    }
    _scheduleRetry();
}

void ServerSync::succeeded(const QString &name)
{
    if (_disposed)
        return;
    std::erase_if(_jobs, [&name](const Entry &e) { return e.name == name; });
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
    _disposed = true;
    _retryTimer.cancel();
    _jobs.clear();
}

void ServerSync::_scheduleRetry()
{
    if (_disposed || _retryTimer.isActive() || _retrying || _jobs.empty())
        return;
    const qint64 delay = kRetryDelaysMs[_retryStep];
    if (_retryStep < 2)
        ++_retryStep;
    std::shared_ptr<bool> alive = _alive;
    _retryTimer.start(delay, [this, alive] {
        if (!*alive)
            return;
        detach(_retryJobs(alive, this), "sync retry");
    });
}

QCoro::Task<> ServerSync::_retryJobs(std::shared_ptr<bool> alive, ServerSync *self)
{
    self->_retrying = true;
    const std::vector<Entry> jobs = self->_jobs;
    for (const Entry &entry : jobs) {
        if (!*alive || self->_disposed)
            break;
        const bool same = std::any_of(self->_jobs.begin(), self->_jobs.end(), [&entry](const Entry &e) {
            return e.name == entry.name && e.serial == entry.serial;
        });
        if (!same)
            continue;
        try {
            auto run = entry.job();
            co_await run;
        } catch (...) {
            // A job that fails again registers itself once more.
        }
    }
    if (!*alive)
        co_return;
    self->_retrying = false;
    self->_scheduleRetry();
}

} // namespace doz
