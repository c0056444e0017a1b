/*
 * Turns a callback into something a coroutine can await. The callback and the awaiter share one
 * Given, which holds the first value and the waiting handle; the callback stores the value and
 * queues the resume. If subscribe gives a value at once, await_ready() is already true and the
 * coroutine goes on without suspending.
 */
#include "widgets/controls/answer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <utility>

namespace doz {
namespace {

// The first value given, and the coroutine waiting for it.
template<typename T>
struct Given {
    bool done = false;
    T value{};
    std::coroutine_handle<> waiter;
};

template<typename T>
struct GivenAwaiter {
    std::shared_ptr<Given<T>> state;
    // A caller that drops its task while the dialog is open must not be resumed later.
    ~GivenAwaiter()
    {
        if (state)
            state->waiter = nullptr;
    }
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    T await_resume() const { return state->value; }
};

template<typename T>
QCoro::Task<T> awaitFirst(std::function<void(std::function<void(T)>)> subscribe, std::function<void(T)> onFirst)
{
    auto state = std::make_shared<Given<T>>();
    subscribe([state, onFirst = std::move(onFirst)](T value) {
        if (state->done)
            return;
        state->done = true;
        state->value = std::move(value);
        if (onFirst)
            onFirst(state->value);
        QMetaObject::invokeMethod(
            qApp,
            [state] {
                // Taking the handle out before resuming means it is used once. It is null when the
                // coroutine never suspended or its awaiter is gone.
                if (auto waiter = std::exchange(state->waiter, nullptr))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    });
    // The awaiter lives in the coroutine's frame, so destroying a suspended frame runs its
    // destructor and leaves the queued call nothing to resume.
    GivenAwaiter<T> awaiter{state};
    const T value = co_await awaiter;
    co_return value;
}

} // namespace

QCoro::Task<QVariant> awaitResult(std::function<void(std::function<void(QVariant)>)> subscribe)
{
    return awaitFirst<QVariant>(std::move(subscribe), {});
}

QCoro::Task<bool> awaitAnswer(std::function<void(std::function<void(bool)>)> subscribe,
                              std::function<void(bool)> onFirst)
{
    return awaitFirst<bool>(std::move(subscribe), std::move(onFirst));
}

} // namespace doz
