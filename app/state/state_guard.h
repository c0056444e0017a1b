#pragma once

// The session guard of AppState's asynchronous steps, and (from base/shared_run.h) the joined run
// that lets concurrent callers share one operation. Every step of the state object that waits uses them:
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

#include "base/shared_run.h"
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

} // namespace doz
