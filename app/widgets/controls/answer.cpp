#include "widgets/controls/answer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <utility>

namespace doz {
namespace {

struct AnswerState {
    bool done = false;
    bool answer = false;
    std::coroutine_handle<> waiter;
};

struct AnswerAwaiter {
    std::shared_ptr<AnswerState> state;
    // A caller that drops its task while the dialog is open must not be resumed later.
    ~AnswerAwaiter()
    {
        if (state)
            state->waiter = nullptr;
    }
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    bool await_resume() const noexcept { return state->answer; }
};

struct ResultState {
    bool done = false;
    QVariant value;
    std::coroutine_handle<> waiter;
};

struct ResultAwaiter {
    std::shared_ptr<ResultState> state;
    ~ResultAwaiter()
    {
        if (state)
            state->waiter = nullptr;
    }
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    QVariant await_resume() const { return state->value; }
};

} // namespace

QCoro::Task<QVariant> awaitResult(std::function<void(std::function<void(QVariant)>)> subscribe)
{
    auto state = std::make_shared<ResultState>();
    subscribe([state](QVariant value) {
        if (state->done)
            return;
        state->done = true;
        state->value = std::move(value);
        QMetaObject::invokeMethod(
            qApp,
            [state] {
                if (auto waiter = std::exchange(state->waiter, nullptr))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    });
    ResultAwaiter awaiter{state};
    const QVariant value = co_await awaiter;
    co_return value;
}

QCoro::Task<bool> awaitAnswer(std::function<void(std::function<void(bool)>)> subscribe,
                              std::function<void(bool)> onFirst)
{
    auto state = std::make_shared<AnswerState>();
    subscribe([state, onFirst = std::move(onFirst)](bool answer) {
        if (state->done)
            return;
        state->done = true;
        state->answer = answer;
        if (onFirst)
            onFirst(answer);
        QMetaObject::invokeMethod(
            qApp,
            [state] {
                if (auto waiter = std::exchange(state->waiter, nullptr))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    });
    AnswerAwaiter awaiter{state};
    const bool answer = co_await awaiter;
    co_return answer;
}

} // namespace doz
