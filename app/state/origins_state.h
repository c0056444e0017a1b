#pragma once

// The origins concern: the known origins, the client and live socket of every node origin (another
// server of the service that is home to some of the account's chats), their tickets, and the home
// origin's live socket with its reconnecting verdict. The syncs of the origins are the sync concern's.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "api/abort_signal.h"
#include "api/api_exception.h"
#include "base/pending.h"
#include "net/lifecycle_events.h"
#include "engine/clock.h"
#include "state/chats_state.h"
#include "state/concern.h"
#include "state/seam_recorder.h"
#include "state/state.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class NetworkEvents;
class LiveSocket;

class OriginsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit OriginsState(AppState &app) : StateConcern(app) {}

    static constexpr qint64 kTicketRefreshMs = 180'000;
    static constexpr qint64 kTicketSpareMs = 300'000;
    static constexpr qint64 kLongDownMs = 3'600'000; // a node down longer refetches its chats

    // The reconnecting state that the home and chat headers show.
    ValueNotifier<bool> reconnecting{false};
    // Counts home-socket connections; message searches listen to it.
    ValueNotifier<int> _socketUps{0};
    // Bumped when typing indicators change; the chat list listens to it.
    ValueNotifier<int> typingChanged{0};
    // Hears the recovery steps asked of other parts; none by default.
    void setSeamRecorder(SeamRecorder *recorder) { _seams = recorder; }
    // Set by the group call rooms while they exist: whether a reconnect fetches the own chat list
    // again for their room states (a question, so no signal).
    std::function<bool()> roomsWantList;

    // The known origins: from the server, and the device copy.
    QCoro::Task<> loadServers();
    QCoro::Task<> _restoreServers();
    QString _serversKey() const;
    bool knows(const QString &origin) const;

    // The client of a node origin, made on first use: tickets from the own client, no sign-out on
    // its 401s.
    Api &_node(const QString &origin);
    // The client of a chat's home.
    Api &apiFor(qint64 chatId);
    // Makes sure a node origin is watched by a live socket (in a session; recorded in any case).
    void _watch(const QString &origin);
    // The watched node origins, in the order of their first watch.
    QStringList watching() const;

    // ---- Homes of chats and routing (origins_state_routing.cpp) ----
    // The origin a chat lives on: "" for the Saved chat; else the recorded home, else its record's
    // home, else ""; an origin the service no longer lists counts as "".
    QString _homeOf(qint64 chatId) const;
    void _setHome(qint64 chatId, const QString &origin);
    // The client of an origin ("" = the own one).
    Api &_apiAt(const QString &origin);
    // The origin whose client this is ("" = the own one): the home of what it sent and made.
    QString _originOf(const Api &api) const;
    // The answer says the chat left the node that was asked (a 421 naming an origin the service
    // does not list, or a 404 "bot_not_here").
    bool _leftFor(const ApiException &error) const;
    // Runs a request about a chat on its home's client and gives the origin that served it. A
    // chat that left its node is retried on the own origin; a 421 naming another known origin
    // moves the chat there and is retried once there.
    template<typename T>
    QCoro::Task<std::pair<T, QString>> _routedAt(qint64 chatId, std::function<QCoro::Task<T>(Api &)> call);
    template<typename T>
    QCoro::Task<T> _routed(qint64 chatId, std::function<QCoro::Task<T>(Api &)> call);
    // Whether an origin may change a chat: a group or the Saved chat only from the own origin, a
    // chat with no home and no row from any origin, any other chat only from its home.
    bool _owns(qint64 chatId, const QString &origin) const;
    // Frames of node sockets; those of the own socket go straight to the live events.
    void onNodeEvent(const QJsonObject &frame, const QString &origin);
    // A node socket came up or went down.
    void onNodeSocket(const QString &origin, bool up);
    // The callbacks a node socket of this session gets: they do nothing once the session ended.
    struct SocketCallbacks {
        std::function<void(const QJsonObject &)> frame;
        std::function<void(bool)> state;
        std::function<void(bool)> suspect;
    };
    SocketCallbacks _nodeCallbacks(const QString &origin);
    // Renews every node ticket that expires within 300 s; failures are ignored.
    void _renewTickets();

    // The own socket came up or went down: the verdict, and after a reconnection the recovery work.
    void onOriginSocket(bool up);
    void _socketSuspect(const QString &origin, bool suspect);
    // The home socket of this session: made by entering it, closed by the teardown.
    void _openHomeSocket();
    void _closeHomeSocket();
    // The teardown's part: the probe stops, the session's sockets close and its node clients go once
    // the steps that hold them let go (the rest of its fields go with the session).
    void _closeOrigins();
    bool socketUp() const;
    // The own socket has been up in this session.
    bool socketWasUp() const;

    // Node origins in the service's order (never ""); a test or a restore may set them.
    const QStringList &knownOrigins() const;
    void setKnownOrigins(QStringList origins);
    // The chats' recorded homes ("" is the home origin); recordHome only records, unlike _setHome.
    const QHash<qint64, QString> &homes() const;
    void recordHome(qint64 chatId, const QString &origin);
    // Chats that more than one home lists.
    const QSet<qint64> &multiHome() const;
    void setMultiHome(QSet<qint64> chats);
    void markMultiHome(qint64 chatId);
    // The home origin's live socket (none while not opened) and the typing sweep that runs with it.
    LiveSocket *homeSocket() const;
    Timer &typingSweep();
    // Whether the home socket was started; setting the socket state stands in for a real socket.
    bool socketStarted() const;
    void setSocketState(bool started, bool up);
    void setSocketUp(bool up);
    // Node origins whose socket is down, and whether the origin's down time is known.
    const QSet<QString> &socketsDown() const;
    bool downSinceKnown(const QString &origin) const;
    // The node clients and sockets of this session.
    int nodeSocketCount() const;
    LiveSocket *nodeSocket(const QString &origin) const;
    int nodeApiCount() const;
    // The signed-in account as every node client tells its servers.
    void setNodeAccount(qint64 accountId, bool groupFiles);
    Api *nodeApi(const QString &origin) const;
    // The ticket renewal runs.
    bool ticketsTurning() const;
    // The reconnecting verdict's inputs: a request failed to reach its server since the last
    // success; the HTTP side is down; the network went away.
    bool transportFailed() const;
    bool httpDown() const;
    bool networkAway() const;

    // ---- The reconnecting verdict and the health probe (origins_state_reconnect.cpp) ----
    static constexpr qint64 kOpenGraceMs = 3'000;
    static constexpr qint64 kDegradedWindowMs = 30'000;
    static constexpr qint64 kProbeWaitsMs[4] = {2'000, 5'000, 10'000, 30'000};
    static constexpr qint64 kNetworkBackSpacingMs = 2'000;

    // Recomputes the verdict from the sockets, the network and the answers, and starts the health
    // probe while it is needed (in front, own socket started, every socket fine, not degraded) or
    // stops it.
    void _updateReconnecting();
    // A socket started opening: while its 3 s grace runs, its being down does not count.
    void _beginSocketOpen(const QString &origin);
    void _endSocketOpen(const QString &origin);
    // The transport-failure and request-result listeners of the own client and of every node's.
    void _onTransportFailure();
    void _onNetworkResult(bool success, bool degraded, const QString &home);
    void _askHttpHealth();
    void _stopHttpHealth();
    void _stopInitialSocketWaits();
    bool probing() const { return _probeAsking || _probeTimer.isActive(); }
    bool probeWaiting() const { return _probeTimer.isActive(); }

    // ---- Network, lifecycle and window activity (origins_state_lifecycle.cpp) ----
    // The host's network events; the reachability report when nothing else was given before the
    // watch starts.
    NetworkEvents *_networkChanges = nullptr;
    // The lifecycle source; the process-wide one when none was given before the watch starts.
    LifecycleEvents *_lifecycleSource = nullptr;
    bool inFront() const { return _inFront; }
    void _watchNetwork();
    void _watchLifecycle();
    void _networkEvent(bool back);
    void _networkCameBack();
    void _lifecycleChanged(LifecycleState state);
    // The main window's visibility or focus changed.
    void windowActivityChanged();
    // Proves or restarts the own socket and every node socket now; with downOnly, only those not
    // ready (a reconnection wait is cut short, a ready link is left alone).
    void _wakeSockets(bool downOnly = false);
    // The first successful answer after requests failed to reach a server (or while the session
    // check waits for its job): the session's waiting jobs, the sockets and outageEnded go at once.
    void _outageEnded(const QString &home);

    // ---- Steps of the recovery (origins_state_seams.cpp): each notes that it was asked ----
    QCoro::Task<> _retryOlder();
    QCoro::Task<> _retryFailedHistory(QString origin);
    void _badgeTouched();
    // Group calls are present and a group chat is on screen or some room is live.
    bool _roomsWantList() const;
    void _noteRecovery(const QString &step);

signals:
    // The application came back to the front: whatever went quiet in the background is proved.
    void cameToFront();
    // The main window became visible and focused.
    void pageActivated();
    // A live socket's frame, from the origin that delivered it ("" = the own origin).
    void frameReceived(const QJsonObject &frame, const QString &origin);
    // A new link of a live socket came up (origin "" = the own one): the server can be reached
    // again, so what waits for it may go at once.
    void socketCameUp(const QString &origin);
    // A request to a server succeeded (origin "" = the own one); completing: the abort handle of
    // the request whose answer is being reported.
    void serverAnswered(const QString &origin, const doz::AbortSignal &completing);
    // The own socket's link went up or down.
    void ownSocketChanged(bool up);
    // The host reported the network back.
    void networkCameBack();
    // The application went to the front or left it.
    void frontChanged(bool inFront);
    // The application was paused: it may be ended without another word.
    void paused();
    // A chat's home origin was recorded.
    void homeRecorded(qint64 chatId);
    // A server answered again after an outage (home: the origin that answered, "" = the own one).
    // Work that waits on its own timer for the server to come back (the confirmation of restored
    // texts, paused retries) may start now.
    void outageEnded(const QString &home);

private:
    SeamRecorder *_seams = nullptr;
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    QString _recordedHome(qint64 chatId) const;
    QCoro::Task<> _probe(quint64 run, bool wasClear, AbortSignal abort);
    // The recovery after the own socket came back that waits: owed drafts, the own list, the
    // catch-up of an origin without difference, the Saved chat.
    QCoro::Task<> _afterOwnUp(bool firstUp, bool reload, std::optional<QDateTime> downAt);

    // What outlives sessions: the probe's runs (an answer of an older run is dropped), the
    // foreground flag, the watches and the last network-back wake.
    Timer _probeTimer;
    bool _probeAsking = false;
    AbortSignal _probeAbort;
    quint64 _probeRun = 0;
    int _probeStep = 0;
    bool _inFront = true;
    bool _networkWatched = false;
    bool _lifecycleWatched = false;
    std::optional<QDateTime> _lastNetworkBack;
};

template<typename T>
QCoro::Task<std::pair<T, QString>> OriginsState::_routedAt(qint64 chatId, std::function<QCoro::Task<T>(Api &)> call)
{
    if (_app.chatsState().isSaved(chatId)) {
        auto task = call(_apiAt(QString()));
        T value = co_await task;
        co_return std::pair<T, QString>(std::move(value), QString());
    }
    const QString home = _homeOf(chatId);
    std::optional<ApiException> error;
    try {
        auto task = call(_apiAt(home));
        T value = co_await task;
        if (!home.isEmpty())
            _setHome(chatId, home);
        co_return std::pair<T, QString>(std::move(value), home);
    } catch (const ApiException &e) {
        error = e;
    }
    if (!home.isEmpty() && _leftFor(*error)) {
        _setHome(chatId, QString());
        auto again = _routedAt(chatId, call);
        std::pair<T, QString> result = co_await again;
        co_return result;
    }
    const QString named = error->home;
    if (error->status == 421 && knows(named) && _recordedHome(chatId) != named) {
        _setHome(chatId, named);
        auto task = call(_apiAt(named));
        T value = co_await task;
        co_return std::pair<T, QString>(std::move(value), named);
    }
    throw *error;
}

template<typename T>
QCoro::Task<T> OriginsState::_routed(qint64 chatId, std::function<QCoro::Task<T>(Api &)> call)
{
    auto routed = _routedAt<T>(chatId, std::move(call));
    std::pair<T, QString> result = co_await routed;
    co_return std::move(result.first);
}

} // namespace doz
