/*
 * Keeps a session's links to its servers: the home socket, a client and a live socket for each
 * watched node origin, the known origins and the timer that renews node tickets. The data lives in
 * the session's Fields, looked up through _s() at each use. Watching a node makes its client first
 * and then its socket, whose events come back through guarded callbacks. Frames leave through
 * frameReceived with their origin, except a node's greeting, which goes to that origin's sync.
 * _closeOrigins takes all of this down in a fixed order when the session ends.
 */
#include "state/origins_state.h"

#include "api/api.h"
#include "api/ticket_box.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "api/live_socket.h"
#include "net/live_socket_api.h"
#include "models/chat_summary.h"
#include "state/live_events.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/origins_state_fields.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/sync_state.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace doz {

// Looked up on each call and not cached, because the current session can change. Do not keep the
// reference across a co_await: test the session guard, then call this again.
OriginsState::Fields &OriginsState::_s()
{
    return _app.current().part<Fields>();
}

const OriginsState::Fields &OriginsState::_s() const
{
    return _app.current().part<Fields>();
}

const QStringList &OriginsState::knownOrigins() const
{
    return _s()._knownOrigins;
}

void OriginsState::setKnownOrigins(QStringList origins)
{
    _s()._knownOrigins = std::move(origins);
}

const QHash<qint64, QString> &OriginsState::homes() const
{
    return _s()._homes;
}

void OriginsState::recordHome(qint64 chatId, const QString &origin)
{
    _s()._homes.insert(chatId, origin);
}

const QSet<qint64> &OriginsState::multiHome() const
{
    return _s()._multiHome;
}

void OriginsState::setMultiHome(QSet<qint64> chats)
{
    _s()._multiHome = std::move(chats);
}

void OriginsState::markMultiHome(qint64 chatId)
{
    _s()._multiHome.insert(chatId);
}

LiveSocket *OriginsState::homeSocket() const
{
    return _s()._socket;
}

Timer &OriginsState::typingSweep()
{
    return _s()._typingSweep;
}

bool OriginsState::socketStarted() const
{
    return _s()._socketStarted;
}

void OriginsState::setSocketState(bool started, bool up)
{
    _s()._socketStarted = started;
    _s()._socketUp = up;
}

void OriginsState::setSocketUp(bool up)
{
    _s()._socketUp = up;
}

const QSet<QString> &OriginsState::socketsDown() const
{
    return _s()._socketsDown;
}

bool OriginsState::downSinceKnown(const QString &origin) const
{
    return _s()._downSince.contains(origin);
}

int OriginsState::nodeSocketCount() const
{
    return int(_s()._nodeSockets.size());
}

// Null both for an origin without a socket and for a socket that has already been deleted, since
// the table holds QPointers.
LiveSocket *OriginsState::nodeSocket(const QString &origin) const
{
    return _s()._nodeSockets.value(origin);
}

int OriginsState::nodeApiCount() const
{
    return int(_s()._nodeApis.size());
}

// Uses find and not the index operator, so asking about an unknown origin does not leave an empty
// slot behind. Only _node creates clients.
Api *OriginsState::nodeApi(const QString &origin) const
{
    const auto it = _s()._nodeApis.find(origin);
    return it == _s()._nodeApis.end() ? nullptr : it->second.get();
}

bool OriginsState::ticketsTurning() const
{
    return _s()._ticketTimer.isActive();
}

bool OriginsState::transportFailed() const
{
    return _s()._transportFailed;
}

bool OriginsState::httpDown() const
{
    return _s()._httpDown;
}

bool OriginsState::networkAway() const
{
    return _s()._networkAway;
}

void OriginsState::setNodeAccount(qint64 accountId, bool groupFiles)
{
    // Reaches only the clients that exist now. A slot can be empty because _node inserts it before
    // filling it.
    for (auto &[origin, node] : _s()._nodeApis) {
        if (!node)
            continue;
        node->accountId = accountId;
        node->groupFiles = groupFiles;
    }
}

bool OriginsState::knows(const QString &origin) const
{
    return _s()._knownOrigins.contains(origin);
}

bool OriginsState::socketUp() const
{
    return _s()._socketUp;
}

bool OriginsState::socketWasUp() const
{
    return _s()._socketWasUp;
}

void OriginsState::_openHomeSocket()
{
    // At most one home socket: an older one goes before this session's opens.
    _closeHomeSocket();
    _s()._socketStarted = true;
    // The empty string marks the own origin in frameReceived, as it does in the other signals.
    auto onFrame = _app.guarded([this](const QJsonObject &frame) { emit frameReceived(frame, QString()); });
    auto onState = _app.guarded([this](bool up) { onOriginSocket(up); });
    auto onSuspect = _app.guarded([this](bool suspect) { _socketSuspect(QString(), suspect); });
    _s()._socket = new LiveSocket(socketOriginOf(*_app.api), {}, &_app);
    // The signals are connected before open(), so no early state change or frame is missed.
    QObject::connect(_s()._socket, &LiveSocket::frameArrived, &_app, onFrame);
    QObject::connect(_s()._socket, &LiveSocket::stateChanged, &_app, onState);
    QObject::connect(_s()._socket, &LiveSocket::suspectChanged, &_app, onSuspect);
    _beginSocketOpen(QString());
    _s()._socket->open();
}

void OriginsState::_closeHomeSocket()
{
    if (!_s()._socket)
        return;
    // Deletion is deferred, so a caller still inside one of the socket's own signals does not
    // return into a destroyed object.
    _s()._socket->close();
    _s()._socket->deleteLater();
    // Cleared by hand because the object lives on until the event loop deletes it; homeSocket()
    // gives none from here on, and a second close does nothing.
    _s()._socket = nullptr;
}

void OriginsState::_closeOrigins()
{
    // Not started first: a probe answer arriving while this runs cannot ask again.
    _s()._socketStarted = false;
    _s()._socketUp = false;
    _s()._socketWasUp = false;
    _stopInitialSocketWaits();
    _stopHttpHealth();
    _closeHomeSocket();
    for (QPointer<LiveSocket> &socket : _s()._nodeSockets) {
        if (!socket)
            continue;
        socket->close();
        socket->deleteLater();
    }
    _s()._nodeSockets.clear();
    // Steps of the ended session may still hold a node client: it goes once they have let go.
    for (auto &[origin, node] : _s()._nodeApis) {
        if (!node)
            continue;
        // Requests are aborted while the client is still whole. release() then hands ownership to
        // Qt's deferred deletion, so the clear() below destroys only empty pointers and not a
        // client still in use.
        node->abortRequests();
        node.release()->deleteLater();
    }
    _s()._nodeApis.clear();
    _s()._ticketTimer.cancel();
    // This notifier belongs to the object and not to the session's Fields, so it would carry the
    // old verdict into the next session if it were not reset.
    reconnecting.setValue(false);
}

// The key contains the own origin, so the lists of different home servers are stored apart.
QString OriginsState::_serversKey() const
{
    return QStringLiteral("zazazid.servers.") + _app.api->origin.toString();
}

QCoro::Task<> OriginsState::_restoreServers()
{
    auto check = _app.guard();
    std::optional<QString> stored;
    try {
        auto read = _app._localStore->read(_serversKey());
        stored = co_await read;
    } catch (...) {
        co_return;
    }
    // After the wait _s() may belong to another session, so the guard is tested before the fields
    // are touched.
    if (!check || !stored)
        co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isArray())
        co_return;
    // Adds to the list and does not replace it, so origins already loaded keep their place. With A
    // known and A, an empty string and B stored, the result is A, B.
    for (const QJsonValue &entry : doc.array()) {
        if (entry.isString() && !entry.toString().isEmpty() && !_s()._knownOrigins.contains(entry.toString()))
            _s()._knownOrigins.append(entry.toString());
    }
}

QCoro::Task<> OriginsState::loadServers()
{
    auto check = _app.guard();
    QStringList origins;
    try {
        auto fetch = _app.api->servers();
        origins = co_await fetch;
    } catch (...) {
        co_return;
    }
    if (!check)
        co_return;
    // The service's order is the order chat lists are fetched in; the own origin is never a node.
    QStringList known;
    // Keeps the first of any duplicates and drops empty entries: an answer of B, A, B gives B, A.
    for (const QString &origin : std::as_const(origins)) {
        if (!origin.isEmpty() && !known.contains(origin))
            known.append(origin);
    }
    // Replaces the whole list, so knows() turns false for an origin the service has dropped.
    // Sockets and clients already made are not closed here.
    _s()._knownOrigins = known;
    // The answer is stored as it came, duplicates and empty entries included; _restoreServers
    // filters them when it reads the copy.
    const QString text = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(origins)).toJson(QJsonDocument::Compact));
    detach(_app._localStore->write(_serversKey(), text), "servers write");
}

// --- Node origins ------------------------------------------------------------------------------

Api &OriginsState::_node(const QString &origin)
{
    std::unique_ptr<Api> &slot = _s()._nodeApis[origin];
    if (!slot) {
        slot = _app.api->at(origin);
        // This session hears the node's reports itself, in place of the own client's.
        QObject::disconnect(slot.get(), &Api::transportFailure, _app.api, nullptr);
        QObject::disconnect(slot.get(), &Api::requestResult, _app.api, nullptr);
        // The guard is taken when the client is made. A client that lingers after its session,
        // waiting for its deferred deletion, therefore reports nothing to the next one.
        QObject::connect(slot.get(), &Api::transportFailure, &_app, [this, check = _app.guard()] {
            if (check)
                _onTransportFailure();
        });
        QObject::connect(slot.get(), &Api::requestResult, &_app,
                         [this, check = _app.guard(), origin](bool success, bool degraded) {
                             if (check)
                                 _onNetworkResult(success, degraded, origin);
                         });
    }
    return *slot;
}

QStringList OriginsState::watching() const
{
    return _s()._watched;
}

OriginsState::SocketCallbacks OriginsState::_nodeCallbacks(const QString &origin)
{
    SocketCallbacks callbacks;
    // The origin is captured by value, because the callbacks outlive the reference passed in.
    callbacks.frame = _app.guarded([this, origin](const QJsonObject &frame) { onNodeEvent(frame, origin); });
    callbacks.state = _app.guarded([this, origin](bool up) { onNodeSocket(origin, up); });
    // A suspect link is reported whatever the session: the reconnecting state sorts it out.
    QPointer<AppState> app(&_app);
    callbacks.suspect = [app, origin](bool suspect) {
        if (app)
            app->origins()._socketSuspect(origin, suspect);
    };
    return callbacks;
}

void OriginsState::_watch(const QString &origin)
{
    // Recorded before the check for a signed-in user, so watching() lists the origin even when no
    // socket is made. A later call with a user then opens it without listing it twice.
    if (!_s()._watched.contains(origin))
        _s()._watched.append(origin);
    if (_s()._nodeSockets.contains(origin) || !_app.user())
        return;
    Api &node = _node(origin);
    // A new socket counts as down until it first reports up. No down time is noted, so that first
    // connection does not trigger the refetch for long outages in onNodeSocket.
    _s()._socketsDown.insert(origin);
    // Called before open(), so the matching _endSocketOpen in onNodeSocket cannot come first.
    _beginSocketOpen(origin);
    const SocketCallbacks callbacks = _nodeCallbacks(origin);
    auto *socket = new LiveSocket(socketOriginOf(node), {}, &_app);
    QObject::connect(socket, &LiveSocket::frameArrived, &_app, callbacks.frame);
    QObject::connect(socket, &LiveSocket::stateChanged, &_app, callbacks.state);
    QObject::connect(socket, &LiveSocket::suspectChanged, &_app, callbacks.suspect);
    _s()._nodeSockets.insert(origin, socket);
    socket->open();
    // One timer serves all nodes, so a second watch leaves it running. Rounds come every 180 s and
    // renew what expires within 300 s: a ticket with 400 s left is passed over, has about 220 s
    // left at the next round and is renewed then, before it runs out.
    if (!_s()._ticketTimer.isActive())
        _s()._ticketTimer.startRepeating(kTicketRefreshMs, _app.guarded([this] { _renewTickets(); }));
}

namespace {

// Takes the shared pointer by value, so the box stays alive through the wait even if the node's
// client is deleted meanwhile.
QCoro::Task<> renewTicket(std::shared_ptr<TicketBox> box)
{
    try {
        auto fresh = box->fresh(OriginsState::kTicketSpareMs);
        co_await fresh;
    } catch (...) {
        // The socket fetches its own ticket when it needs one.
    }
}

} // namespace

// Each renewal is detached on its own, so a slow node does not hold up the tickets of the others.
void OriginsState::_renewTickets()
{
    for (const auto &[origin, node] : _s()._nodeApis) {
        if (node && node->tickets)
            detach(renewTicket(node->tickets), "ticket renewal");
    }
}

void OriginsState::onNodeEvent(const QJsonObject &frame, const QString &origin)
{
    // A greeting is used up here and never reaches frameReceived; with nobody signed in it is
    // dropped.
    if (frame.value(QLatin1String("type")).toString() == QLatin1String("hello")) {
        if (!_app.user())
            return;
        // Unlike the own origin's, a node's greeting waits for no drafts.
        detach(_retryOlder(), "older history");
        _app.sync()._syncFor(origin).hello(frame);
        return;
    }
    emit frameReceived(frame, origin);
}

void OriginsState::onNodeSocket(const QString &origin, bool up)
{
    // Either outcome ends the opening phase, so this comes before the two cases part.
    _endSocketOpen(origin);
    if (up) {
        if (_s()._socketsDown.remove(origin))
            _s()._networkAway = false; // a working node proves the network
        detach(_retryFailedHistory(origin), "failed history");
        emit socketCameUp(origin);
        const auto down = _s()._downSince.constFind(origin);
        if (down != _s()._downSince.cend()) {
            // Copied out first, because erasing the entry invalidates the iterator. Erasing it
            // also means that one outage is measured only once.
            const QDateTime since = *down;
            _s()._downSince.erase(down);
            // The limit itself does not count: after exactly 3,600,000 ms down the chats are not
            // fetched again, one millisecond more and they are.
            if (since.msecsTo(_app._clock()) > kLongDownMs)
                detach(_app.chatsState().refreshChats(origin), "node chats");
        }
        ServerSync &sync = _app.sync()._syncFor(origin);
        // A supported origin is driven by the "hello" its socket receives next.
        if (sync.unsupported())
            detach(sync.catchUp(), "node catch-up");
    } else {
        _s()._socketsDown.insert(origin);
        // The next up report measures the outage from this moment.
        _s()._downSince.insert(origin, _app._clock());
    }
    // Comes last, so the verdict is worked out from the sets and flags as both branches have left
    // them.
    _updateReconnecting();
}

} // namespace doz
