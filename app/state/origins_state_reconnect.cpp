// The reconnecting verdict that the headers show, the health probe that confirms HTTP works again,
// and what the own socket's coming and going sets off.
//
// The verdict rises with a socket down past its 3 s open grace, a suspect socket, the network
// away, a second transport failure (or a failing probe after one) and a run of two degraded
// answers. It falls only when none of these holds and a successful answer came since it rose.

#include "state/origins_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "api/live_socket.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/origins_state_fields.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/sync_state.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace doz {

void OriginsState::_updateReconnecting()
{
    OriginsState::Fields &s = _s();
    bool trouble = s._networkAway || (s._socketStarted && !s._socketUp && !s._openGrace.contains(QString()))
                   || !s._socketsSuspect.isEmpty();
    for (const QString &origin : std::as_const(s._socketsDown)) {
        if (!s._openGrace.contains(origin))
            trouble = true;
    }
    if (trouble || s._degraded || s._httpDown) {
        if (!reconnecting.value())
            s._httpConfirmed = false;
        reconnecting.setValue(true);
    } else if (s._httpConfirmed) {
        reconnecting.setValue(false);
    }
    // After trouble only a success lets the verdict fall: the probe asks for one while every socket
    // is fine, in front, and the answers are not degraded.
    const OriginsState::Fields &now = _s();
    if ((!reconnecting.value() && !now._transportFailed) || !now._socketStarted || trouble || now._degraded
        || !_inFront)
        _stopHttpHealth();
    else
        _askHttpHealth();
}

void OriginsState::_beginSocketOpen(const QString &origin)
{
    if (const auto old = _s()._openGrace.take(origin))
        old->cancel();
    auto grace = std::make_shared<Timer>();
    grace->start(kOpenGraceMs, [this, origin] {
        _s()._openGrace.remove(origin);
        _updateReconnecting();
    });
    _s()._openGrace.insert(origin, grace);
    _updateReconnecting();
}

void OriginsState::_endSocketOpen(const QString &origin)
{
    if (const auto grace = _s()._openGrace.take(origin))
        grace->cancel();
}

void OriginsState::_stopInitialSocketWaits()
{
    for (const auto &grace : std::as_const(_s()._openGrace))
        grace->cancel();
    _s()._openGrace.clear();
}

void OriginsState::_socketSuspect(const QString &origin, bool suspect)
{
    if (suspect)
        _s()._socketsSuspect.insert(origin);
    else
        _s()._socketsSuspect.remove(origin);
    _updateReconnecting();
}

void OriginsState::_onTransportFailure()
{
    OriginsState::Fields &s = _s();
    // One failure while everything else is fine only starts the probe; a second one (or a failing
    // probe) raises the verdict.
    if (s._transportFailed || !s._socketUp || s._networkAway || !s._socketsDown.isEmpty()
        || !s._socketsSuspect.isEmpty())
        s._httpDown = true;
    s._transportFailed = true;
    s._outageWoken = false;
    _updateReconnecting();
}

void OriginsState::_onNetworkResult(bool success, bool degraded, const QString &home)
{
    OriginsState::Fields &s = _s();
    if (success) {
        // An outage is the verdict (the server unreachable or degraded), not one failed request
        // while the rest answers, and not a socket that is merely down: that one keeps its
        // back-off. A session check that waits for its job (an offline start) counts as one too.
        const bool outage = !s._outageWoken
                            && (s._httpDown || s._degraded
                                || _app.sync()._syncFor(QString()).owes(QStringLiteral("me")));
        s._degraded = false;
        s._httpDown = false;
        s._transportFailed = false;
        s._httpConfirmed = true;
        // The request that made this very answer is reported with it.
        emit serverAnswered(home, _apiAt(home).completing);
        if (outage) {
            s._outageWoken = true;
            _outageEnded(home);
        }
    } else if (degraded) {
        s._outageWoken = false;
        const QDateTime now = _app._clock();
        if (s._degradedAt && s._degradedAt->msecsTo(now) <= kDegradedWindowMs)
            ++s._degradedRun;
        else
            s._degradedRun = 1;
        s._degradedAt = now;
        if (s._degradedRun > 1)
            s._degraded = true;
    } else if (_app.sync()._syncFor(QString()).owes(QStringLiteral("me"))) {
        s._outageWoken = false; // the session check still waits: the next success wakes it again
    }
    _updateReconnecting();
}

void OriginsState::_outageEnded(const QString &home)
{
    // The server answers again: what waits for a job timer or a reconnection delay goes now. The
    // session check ("me") enters the session, which opens the socket and confirms restored texts.
    _app.sync()._syncFor(QString()).retryNow();
    if (!home.isEmpty())
        _app.sync()._syncFor(home).retryNow();
    _wakeSockets(true);
    emit outageEnded(home);
}

void OriginsState::_askHttpHealth()
{
    if (_probeAsking || _probeTimer.isActive())
        return;
    _probeAsking = true;
    _probeAbort = AbortSignal::create();
    detach(_probe(_probeRun, !reconnecting.value(), _probeAbort), "health probe");
}

QCoro::Task<> OriginsState::_probe(quint64 run, bool wasClear, AbortSignal abort)
{
    QPointer<AppState> app(&_app);
    bool failed = false;
    try {
        // The answer reaches _onNetworkResult through the client's listener like any other.
        auto ask = _app.api->webVersion(abort);
        co_await ask;
    } catch (...) {
        failed = true;
    }
    if (!app)
        co_return;
    if (failed && wasClear && run == _probeRun && _s()._transportFailed) {
        _s()._httpDown = true;
        _updateReconnecting();
    }
    if (run != _probeRun)
        co_return;
    _probeAsking = false;
    if (!reconnecting.value())
        co_return;
    const qint64 wait = kProbeWaitsMs[std::clamp(_probeStep, 0, 3)];
    ++_probeStep;
    _probeTimer.start(wait, [this] { _updateReconnecting(); });
}

void OriginsState::_stopHttpHealth()
{
    ++_probeRun;
    AbortSignal abort = std::exchange(_probeAbort, AbortSignal());
    _probeAsking = false;
    _probeStep = 0;
    _probeTimer.cancel();
    // Last: an abort may report its answer at once, and that answer finds the probe stopped.
    if (abort && !abort.fired())
        abort.fire();
}

// --- The own socket ------------------------------------------------------------------------------

void OriginsState::onOriginSocket(bool up)
{
    _endSocketOpen(QString());
    const bool cameUp = up && !_s()._socketUp;
    if (cameUp)
        _s()._networkAway = false;
    emit ownSocketChanged(up);
    const bool firstUp = !_s()._socketWasUp;
    const bool reload = cameUp && (_s()._socketWasUp || !_app.preferences().prefsLoaded());
    _s()._socketWasUp = true;
    _s()._socketUp = up;
    _updateReconnecting();
    if (cameUp)
        _socketUps.setValue(_socketUps.value() + 1);
    _app.notifyListeners();
    if (!up)
        _s()._downSince.insert(QString(), _app._clock());
    if (!cameUp)
        return;
    // Once per link that stays up: a server that greets and closes again and again is not asked
    // for the whole recovery at every attempt.
    if (const LiveSocket *socket = _s()._socket; socket && socket->isReady() && !socket->isNewLink())
        return;

    detach(_retryFailedHistory(QString()), "failed history");
    emit socketCameUp(QString());

    std::optional<QDateTime> downAt;
    if (const auto down = _s()._downSince.constFind(QString()); down != _s()._downSince.cend()) {
        downAt = *down;
        _s()._downSince.erase(down);
    }

    const bool owed = _app.preferences()._holdsOwed();
    if (reload && !owed)
        detach(_app.preferences().loadPrefs(firstUp), "prefs load");
    detach(_afterOwnUp(firstUp, reload, downAt), "reconnect recovery");
}

QCoro::Task<> OriginsState::_afterOwnUp(bool firstUp, bool reload, std::optional<QDateTime> downAt)
{
    auto check = _app.guard(SessionGuard::account);
    if (_app.preferences()._holdsOwed()) {
        auto owed = _app.preferences().sendOwed(true, firstUp);
        co_await owed;
        if (!check)
            co_return;
    }
    const bool longDown = downAt && downAt->msecsTo(_app._clock()) > kLongDownMs;
    if (longDown || (reload && _roomsWantList())) {
        auto list = _app.chatsState().refreshChats(QString());
        co_await list;
        if (!check)
            co_return;
    }
    ServerSync &own = _app.sync()._syncFor(QString());
    if (own.unsupported()) {
        auto catchUp = own.catchUp();
        co_await catchUp;
        if (!check)
            co_return;
    }
    if (!reload || !_app.user())
        co_return;
    auto saved = _app.chatList().loadSaved();
    co_await saved;
    if (!check)
        co_return;
    const qint64 savedId = _app.user()->id;
    if (_app.chatsState().hasWindow(savedId)) {
        auto reopen = _app.chatsState().openChat(savedId, true);
        co_await reopen;
    }
}

} // namespace doz
