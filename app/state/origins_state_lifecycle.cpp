// The host's network events, the application's lifecycle and the main window's activity: each
// wakes the sockets and refreshes what may have gone stale while the client could not hear.

#include "state/origins_state.h"

#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "api/live_socket.h"
#include "net/network_back_io.h"
#include "state/notify_state.h"
#include "state/origins_state_fields.h"
#include "state/session.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/sync_state.h"

namespace doz {

void OriginsState::_watchNetwork()
{
    if (_networkWatched)
        return;
    _networkWatched = true;
    if (!_networkChanges)
        _networkChanges = networkChanges(&_app);
    QObject::connect(_networkChanges, &NetworkEvents::changed, &_app, [this](bool back) { _networkEvent(back); });
}

void OriginsState::_networkEvent(bool back)
{
    if (!_app.user())
        return;
    _s()._networkAway = !back;
    if (back)
        _networkCameBack();
    _updateReconnecting();
}

void OriginsState::_networkCameBack()
{
    // Every report, even one too soon after the last for the wake below.
    _noteRecovery(QStringLiteral("networkCameBack"));
    emit networkCameBack();
    const QDateTime now = _app._clock();
    // At most one wake per 2 s; a clock set back does not hold the next one off.
    if (_lastNetworkBack && now >= *_lastNetworkBack && _lastNetworkBack->msecsTo(now) < kNetworkBackSpacingMs)
        return;
    _lastNetworkBack = now;
    _app.sync()._syncFor(QString()).retryNow();
    _wakeSockets();
}

void OriginsState::_wakeSockets(bool downOnly)
{
    const auto wake = [downOnly](LiveSocket *socket) {
        if (socket && !(downOnly && socket->isReady()))
            socket->wake();
    };
    wake(_s()._socket);
    for (const QPointer<LiveSocket> &socket : std::as_const(_s()._nodeSockets))
        wake(socket);
}

void OriginsState::_watchLifecycle()
{
    _watchNetwork();
    if (_lifecycleWatched)
        return;
    _lifecycleWatched = true;
    LifecycleEvents &source = _lifecycleSource ? *_lifecycleSource : LifecycleEvents::shared();
    const std::optional<LifecycleState> current = source.current();
    _inFront = !current || *current == LifecycleState::resumed || *current == LifecycleState::inactive;
    QObject::connect(&source, &LifecycleEvents::changed, &_app,
                     [this](LifecycleState state) { _lifecycleChanged(state); });
}

void OriginsState::_lifecycleChanged(LifecycleState state)
{
    const bool inFront = state == LifecycleState::resumed || (state == LifecycleState::inactive && _inFront);
    if (state == LifecycleState::paused)
        emit paused();
    if (inFront == _inFront)
        return;
    _inFront = inFront;
    emit frontChanged(inFront);
    _updateReconnecting();
    if (!inFront)
        return;
    // Back in front: whatever went quiet in the background is proved now, without a rate limit.
    emit cameToFront();
    _badgeTouched();
    _wakeSockets();
}

void OriginsState::windowActivityChanged()
{
    if (pageActive()) {
        emit pageActivated();
        // The user may have changed the permission in the desktop's settings meanwhile; it is read
        // again only once something has read it.
        NotifyState &notifications = _app.notifications();
        if (notifications.permissionStatus())
            detach(notifications.refreshNotifyStatus(), "notification permission");
    }
    _app.notifyListeners();
}

} // namespace doz
