#pragma once

// The session guard of AppState's asynchronous steps, and the joined run that lets concurrent
// callers share one operation. Every step of the state object that waits uses them:
//
//     QCoro::Task<> loadSomething(AppState &state)
//     {
//         auto guard = state.guard(SessionGuard::account); // before the first wait
//         auto task = state.api->something();
//         auto answer = co_await task;
//         if (!guard)
//             co_return;                                      // an ended session: no effect, no signal
//         ...
//     }
//
// Sends end with SendCancelled instead: `guard.orCancel();` after each wait.

#include "base/await_gate.h"
#include "base/detach.h"
#include "net/send_errors.h"

#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class Session;

// What a step captured of the session before its first wait: the running Session. It stays live
// while the state object exists, that Session has not ended and, for account steps, the same
// account (and with accountToken the same session token) is signed in.
class SessionGuard {
public:
    enum Need {
        session,      // the Session only
        account,      // also the signed-in account's id (dead at once when nobody is signed in)
        accountToken, // also the home client's token
    };

    SessionGuard(AppState &state, Need need);
    // A guard of no session: never live.
    SessionGuard() = default;

    bool live() const;
    explicit operator bool() const { return live(); }
    // For sends: throws SendCancelled when the session ended.
    void orCancel() const
    {
        if (!live())
            throw SendCancelled();
    }

    std::optional<qint64> userId() const { return _userId; }
    // The state object while the guard is live, else null.
    AppState *state() const { return live() ? _state.data() : nullptr; }

private:
    QPointer<AppState> _state;
    QPointer<Session> _session;
    Need _need = session;
    std::optional<qint64> _userId;
    QString _token;
};

// One run of an operation that concurrent callers join instead of starting a second one. With
// `once`, the first run is the only one: later callers get its outcome (the boot); otherwise a
// caller after the end starts a new run (a fetch in progress, shared by its callers).
template<typename T>
class SharedRun {
public:
    explicit SharedRun(bool once = false) : _once(once) {}

    // Joins the run in progress, or starts one with start.
    QCoro::Task<T> join(std::function<QCoro::Task<T>()> start)
    {
        auto outcome = _slot->current;
        if (!outcome) {
            outcome = std::make_shared<SharedOutcome<T>>();
            _slot->current = outcome;
            _slot->started++;
            detach(drive(_slot, outcome, std::move(start), _once), "shared run");
        }
        auto waiter = SharedOutcome<T>::wait(outcome);
        T value = co_await waiter;
        co_return value;
    }

    bool running() const { return _slot->current && !_slot->current->done(); }
    // Runs compare by how far they went: a fresh one has started nothing.
    bool operator==(const SharedRun &other) const { return runs() == other.runs() && running() == other.running(); }
    bool started() const { return _slot->started > 0; }
    // How many runs were started (tests, diagnostics).
    int runs() const { return _slot->started; }

private:
    struct Slot {
        std::shared_ptr<SharedOutcome<T>> current;
        int started = 0;
    };

    static QCoro::Task<> drive(std::shared_ptr<Slot> slot, std::shared_ptr<SharedOutcome<T>> outcome,
                               std::function<QCoro::Task<T>()> start, bool once)
    {
        std::exception_ptr failure;
        std::optional<T> value;
        try {
            auto task = start();
            value.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the waiters resume, so one of them may start the next run at once.
        if (!once && slot->current == outcome)
            slot->current.reset();
        if (failure)
            outcome->fail(failure);
        else
            outcome->succeed(std::move(*value));
    }

    std::shared_ptr<Slot> _slot = std::make_shared<Slot>();
    bool _once;
};

// The value of a run that gives nothing.
struct Done {};

} // namespace doz
