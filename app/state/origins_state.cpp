#include "state/origins_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "net/live_socket.h"
#include "net/live_socket_api.h"
#include "state/session_data.h"
#include "state/session_state.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace doz {

OriginsFields &OriginsState::_s()
{
    return _app._session().origins;
}

const OriginsFields &OriginsState::_s() const
{
    return _app.sessionData().origins;
}

bool OriginsState::knows(const QString &origin) const
{
    return _s()._knownOrigins.contains(origin);
}

bool OriginsState::socketUp() const
{
    return _s()._socketUp;
}

quint64 OriginsState::_watchRequest(std::function<void()> cancel)
{
    const quint64 id = ++_s()._syncRequestSerial;
    _s()._syncRequests.actions.insert(id, std::move(cancel));
    return id;
}

void OriginsState::_unwatchRequest(quint64 id)
{
    _s()._syncRequests.actions.remove(id);
}

void OriginsState::_openHomeSocket()
{
    // At most one home socket: an older one goes before this session's opens.
    _closeHomeSocket();
    _s()._socketStarted = true;
    auto onFrame = _app.guarded([this](const QJsonObject &frame) { onEvent(frame); });
    auto onState = _app.guarded([this](bool up) { onOriginSocket(QString(), up); });
    auto onSuspect = _app.guarded([this](bool suspect) { _socketSuspect(QString(), suspect); });
    _s()._socket = new LiveSocket(socketOriginOf(*_app.api), onFrame, onState, onSuspect, {}, &_app);
    _s()._socket->open();
}

void OriginsState::_closeHomeSocket()
{
    if (!_s()._socket)
        return;
    _s()._socket->close();
    _s()._socket->deleteLater();
    _s()._socket = nullptr;
}

void OriginsState::_forgetOrigins()
{
    _cancelSyncRequests();
    for (auto &[origin, sync] : _s()._syncs)
        sync->dispose();
    _closeHomeSocket();
    reconnecting.setValue(false);
}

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
    if (!check || !stored)
        co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isArray())
        co_return;
    for (const QJsonValue &entry : doc.array()) {
        if (entry.isString())
            _s()._knownOrigins.insert(entry.toString());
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
    _s()._knownOrigins = QSet<QString>(origins.cbegin(), origins.cend());
    const QString text = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(origins)).toJson(QJsonDocument::Compact));
    detach(_app._localStore->write(_serversKey(), text), "servers write");
}

void OriginsState::onEvent(const QJsonObject &) {}

void OriginsState::onOriginSocket(const QString &origin, bool up)
{
    if (!origin.isEmpty())
        return;
    _s()._socketUp = up;
    if (up)
        _s()._socketWasUp = true;
}

void OriginsState::_socketSuspect(const QString &origin, bool suspect)
{
    if (suspect)
        _s()._socketsSuspect.insert(origin);
    else
        _s()._socketsSuspect.remove(origin);
}

ServerSync &OriginsState::_syncFor(const QString &origin)
{
    std::unique_ptr<ServerSync> &slot = _s()._syncs[origin];
    if (!slot)
        slot = std::make_unique<ServerSync>();
    return *slot;
}

void OriginsState::_cancelSyncRequests()
{
    // Each cancel resumes a waiting step, which may start another request: take the list first.
    const QList<std::function<void()>> cancels = _s()._syncRequests.actions.values();
    _s()._syncRequests.actions.clear();
    for (const auto &cancel : cancels)
        cancel();
}

} // namespace doz
