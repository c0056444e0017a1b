#pragma once

// Runs one blocking function (file reads and writes) as a job of the global thread pool and resumes
// the waiting coroutine on the UI thread's event loop with its value or its failure:
//
//     auto job = poolJob<QByteArray>([path] { return readWholeFile(path); });
//     const QByteArray bytes = co_await job;
//
// The function gets copies only: it must not touch objects of the UI thread. A job may name a pool
// of its own: Qt's image scaling and conversion split big pictures over the global pool, but only
// when called from outside it, so picture work that scales belongs in another pool.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace doz {

template<typename T>
class PoolJob {
public:
    explicit PoolJob(std::function<T()> work, QThreadPool *pool = nullptr)
        : _work(std::move(work)), _pool(pool ? pool : QThreadPool::globalInstance()), _state(std::make_shared<State>())
    {
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto state = _state;
        state->waiter = handle;
        _pool->start([state, work = std::move(_work)] {
            try {
                state->value.emplace(work());
            } catch (...) {
                state->error = std::current_exception();
            }
            // The job's writes to the state happen before the queued call runs on the UI thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [state] { state->waiter.resume(); }, Qt::QueuedConnection);
        });
    }
    T await_resume()
    {
        if (_state->error)
            std::rethrow_exception(_state->error);
        return std::move(*_state->value);
    }

private:
    struct State {
        std::coroutine_handle<> waiter;
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::function<T()> _work;
    QThreadPool *_pool;
    std::shared_ptr<State> _state;
};

template<typename T>
PoolJob<T> poolJob(std::function<T()> work, QThreadPool *pool = nullptr)
{
    return PoolJob<T>(std::move(work), pool);
}

} // namespace doz
