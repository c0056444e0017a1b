#pragma once

#include <QtGlobal>

#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

namespace doz {

// A one-shot gate: coroutines wait on it until it opens. Waiters are resumed through the event
// loop, so the code that opens a gate never runs the next waiter inside its own frame.
class ChainGate {
public:
    bool isOpen() const { return _open; }
    void open();

    struct Awaiter {
        std::shared_ptr<ChainGate> gate;
        bool await_ready() const noexcept { return !gate || gate->_open; }
        void await_suspend(std::coroutine_handle<> h) { gate->_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

private:
    bool _open = false;
    std::vector<std::coroutine_handle<>> _waiters;
};

// Waiters on a count that only grows, such as the newest write that reached the disk: each one
// resumes once the count reaches the number it waits for.
class GenerationGates {
public:
    quint64 reached() const { return _reached; }
    ChainGate::Awaiter waitFor(quint64 generation);
    void reach(quint64 generation);

private:
    quint64 _reached = 0;
    std::vector<std::pair<quint64, std::shared_ptr<ChainGate>>> _waiting;
};

// Runs steps one at a time in the order they asked for a turn. A step that fails or returns early
// still ends its turn (the turn ends when it goes out of scope), so the chain never stops.
class SerialChain {
public:
    class Turn {
    public:
        Turn(std::shared_ptr<ChainGate> previous, std::shared_ptr<ChainGate> mine)
            : _previous(std::move(previous)), _mine(std::move(mine))
        {
        }
        Turn(Turn &&other) noexcept = default;
        Turn &operator=(Turn &&) = delete;
        Turn(const Turn &) = delete;
        ~Turn() { end(); }

        // Waits until every turn taken before this one has ended. Bind it to a local, then co_await.
        ChainGate::Awaiter wait() const { return {_previous}; }
        void end()
        {
            if (_mine)
                _mine->open();
            _mine.reset();
        }

    private:
        std::shared_ptr<ChainGate> _previous;
        std::shared_ptr<ChainGate> _mine;
    };

    // The next turn, after every turn taken so far.
    Turn take();
    // Waits for the steps queued up to now (not for those queued later).
    ChainGate::Awaiter idle() const { return {_tail}; }

private:
    std::shared_ptr<ChainGate> _tail;
};

} // namespace doz
