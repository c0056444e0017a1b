#pragma once

// The orderly quit: a running call is hung up and a running sign-out is given time before the
// application is asked to terminate. The tray runs it from its menu and the close button; without a
// tray the close button runs it through the window manager alone.

#include "base/pending.h"
#include "desktop/mac_bridge.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class WindowManagerPort;

// What the quit waits for. The program's entry gives one once the state exists; an answer of a
// null Pending has nothing running.
class QuitHost {
public:
    virtual ~QuitHost();
    virtual Pending hangUp() = 0;         // hangs up a running call before the exit
    virtual Pending pendingSignOut() = 0; // the sign-out still talking to the server
    virtual void quitFailed() = 0;        // undoes the hang-up's exit mark
};

// How a quit is carried out on the desktop.
class QuitSteps {
public:
    virtual ~QuitSteps();
    virtual void hideWindow() = 0;
    virtual void showWindow() = 0;
    // Removes the tray icon; only the first call does anything.
    virtual QCoro::Task<> removeIcon() = 0;
    // The icon goes (a failure of that is ignored), then the application is asked to terminate,
    // which starts the host's quit handshake. Fails when that request fails.
    virtual QCoro::Task<> quit() = 0;
};

// The window manager's part of a quit, for a desktop without a tray.
class WindowQuitSteps : public QuitSteps {
public:
    explicit WindowQuitSteps(WindowManagerPort *manager) : _manager(manager) {}
    void hideWindow() override;
    void showWindow() override;
    QCoro::Task<> removeIcon() override;
    QCoro::Task<> quit() override;

private:
    WindowManagerPort *_manager;
};

class OrderedQuit {
public:
    static constexpr qint64 iconWaitMs = 1'000;
    // Three sign-out requests of 3 s each, plus 5 s for the rest of the teardown.
    static constexpr qint64 cleanupLimitMs = 14'000;

    // The one quit of the process, shared by the tray and the close button.
    static OrderedQuit &shared();

    // None: nothing to wait for. Outlives the quits it serves.
    void setHost(QuitHost *host) { _host = host; }

    // A quit has begun (cleared only when the termination request failed).
    bool quitting() const { return _quitting; }
    bool inFlight() const { return !_inFlight.isNull(); }

    // Starts the quit, or joins the one in flight. Fails only when the termination request failed;
    // then the quit-failed hook has run, the window is back and a later quit starts afresh.
    // The steps outlive the quit.
    QCoro::Task<> quit(QuitSteps *steps);

    // The hang-up that the host's "beforeQuit" waits for; none when no call runs.
    std::optional<QCoro::Task<>> hangUpNow();

private:
    QCoro::Task<> _run(QuitSteps *steps, quint64 attempt);
    QCoro::Task<> _quitOnce(QuitSteps *steps);

    QuitHost *_host = nullptr;
    bool _quitting = false;
    Pending _inFlight;
    quint64 _attempts = 0;
    quint64 _failedAttempt = 0;
};

// The host's "beforeQuit" hangs up a running call through the shared quit's host.
class HangUpBeforeQuit : public QuitHold {
public:
    explicit HangUpBeforeQuit(OrderedQuit &quit) : _quit(quit) {}
    std::optional<QCoro::Task<>> beforeQuit() override { return _quit.hangUpNow(); }

private:
    OrderedQuit &_quit;
};

} // namespace doz
