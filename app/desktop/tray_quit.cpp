#include "desktop/tray_quit.h"

#include "base/debug_log.h"
#include "desktop/desktop_presence.h"

namespace doz {

namespace {

// The host's answer, with a failure of the call itself taken as nothing running.
template<typename Ask>
Pending askQuitHost(QuitHost *host, Ask ask)
{
    if (!host)
        return {};
    try {
        return (host->*ask)();
    } catch (...) {
        return {};
    }
}

QCoro::Task<> settleHangUp(Pending pending)
{
    auto settled = pending.settled();
    co_await settled;
}

} // namespace

QuitHost::~QuitHost() = default;
QuitSteps::~QuitSteps() = default;

void WindowQuitSteps::hideWindow()
{
    if (_manager)
        _manager->hideWindow();
    DesktopPresence::shared().hiddenByProgram();
}

void WindowQuitSteps::showWindow()
{
    bringWindowForward(_manager, DesktopPresence::shared());
}

QCoro::Task<> WindowQuitSteps::removeIcon()
{
    co_return; // no icon to remove
}

QCoro::Task<> WindowQuitSteps::quit()
{
    if (_manager)
        _manager->requestTerminate();
    co_return;
}

OrderedQuit &OrderedQuit::shared()
{
    static OrderedQuit *quit = new OrderedQuit; // lives as long as the process
    return *quit;
}

std::optional<QCoro::Task<>> OrderedQuit::hangUpNow()
{
    Pending call = askQuitHost(_host, &QuitHost::hangUp);
    if (call.isNull())
        return std::nullopt;
    return settleHangUp(call);
}

QCoro::Task<> OrderedQuit::quit(QuitSteps *steps)
{
    Pending running = _inFlight;
    if (running.isNull()) {
        const quint64 attempt = ++_attempts;
        running = Pending::of(_run(steps, attempt));
        // A body that failed before it ever waited has cleared itself already.
        if (_failedAttempt != attempt)
            _inFlight = running;
    }
    auto waiting = running.wait();
    co_await waiting;
}

QCoro::Task<> OrderedQuit::_run(QuitSteps *steps, quint64 attempt)
{
    try {
        auto body = _quitOnce(steps);
        co_await body;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        zlog(QStringLiteral("quit failed"), failureTypeName(failure));
        // Nothing of the quit is left hanging: a later quit starts afresh, the call's exit mark
        // goes, and the user gets the window back instead of a process with neither window nor tray.
        _failedAttempt = attempt;
        _inFlight = Pending();
        _quitting = false;
        try {
            if (_host)
                _host->quitFailed();
        } catch (...) {
        }
        try {
            steps->showWindow();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> OrderedQuit::_quitOnce(QuitSteps *steps)
{
    _quitting = true;
    const Pending hangUp = askQuitHost(_host, &QuitHost::hangUp);
    const Pending signOut = askQuitHost(_host, &QuitHost::pendingSignOut);
    if (!hangUp.isNull() || !signOut.isNull()) {
        // The user sees the client go at once while the call and the sign-out finish.
        try {
            steps->hideWindow();
        } catch (...) {
        }
        Pending removal;
        try {
            removal = Pending::of(steps->removeIcon());
        } catch (...) {
        }
        auto iconGone = removal.settled(iconWaitMs);
        co_await iconGone;
        if (!signOut.isNull()) {
            auto signedOut = signOut.settled(cleanupLimitMs);
            co_await signedOut;
        }
        if (!hangUp.isNull()) {
            // The controller's own hang-up answers within 1 s.
            auto hungUp = hangUp.settled();
            co_await hungUp;
        }
    }
    auto terminate = steps->quit();
    co_await terminate;
}

} // namespace doz
