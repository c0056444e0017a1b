#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace doz {

// A gate that one coroutine waits at until something opens it. Keep the gate (and the awaiter
// from wait()) in named locals of the waiting coroutine.
class Gate {
public:
    struct Awaiter {
        Gate *gate;
        bool await_ready() const noexcept { return gate->_open; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { gate->_waiter = handle; }
        void await_resume() const noexcept {}
    };

    bool isOpen() const { return _open; }
    Awaiter wait() { return Awaiter{this}; }
    // Opens the gate; a waiting coroutine resumes right here.
    void open()
    {
        if (_open)
            return;
        _open = true;
        if (auto waiter = std::exchange(_waiter, {}))
            waiter.resume();
    }

private:
    bool _open = false;
    std::coroutine_handle<> _waiter;
};

// The outcome of one operation that many coroutines may wait for.
template<typename T>
class SharedOutcome {
public:
    struct Awaiter {
        std::shared_ptr<SharedOutcome> outcome;
        bool await_ready() const noexcept { return outcome->_done; }
        void await_suspend(std::coroutine_handle<> handle) { outcome->_waiters.push_back(handle); }
        T await_resume() const
        {
            if (outcome->_error)
                std::rethrow_exception(outcome->_error);
            return *outcome->_value;
        }
    };

    static Awaiter wait(std::shared_ptr<SharedOutcome> outcome) { return Awaiter{std::move(outcome)}; }
    bool done() const { return _done; }

    void succeed(T value)
    {
        _value = std::move(value);
        settle();
    }
    void fail(std::exception_ptr error)
    {
        _error = error;
        settle();
    }

private:
    void settle()
    {
        _done = true;
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (auto waiter : waiters)
            waiter.resume();
    }

    bool _done = false;
    std::optional<T> _value;
    std::exception_ptr _error;
    std::vector<std::coroutine_handle<>> _waiters;
};

} // namespace doz
