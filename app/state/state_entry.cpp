// Entering a signed-in session and what comes with it: the known origins, the account refresh,
// the periodic checks and the home origin's live socket.

#include "state/state.h"

#include "api/api.h"
#include "net/live_socket.h"
#include "net/live_socket_api.h"
#include "keyring/local_store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace doz {

namespace {

constexpr qint64 kUpdateCheckMs = 300'000;
constexpr qint64 kStoragePollMs = 600'000;

// loadServers starts this without awaiting it, so no caller is there to take an exception: a
// failed write is dropped and costs only the stored copy.
QCoro::Task<> writeQuietly(LocalStore *store, QString key, QString value)
{
    try {
        auto write = store->write(std::move(key), std::move(value));
        co_await write;
    } catch (...) {
    }
}

QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
    }
}

} // namespace

QString AppState::_serversKey() const
{
    // The home origin is part of the key, so the lists kept for two different home servers do not
    // mix.
    return QStringLiteral("zazazid.servers.") + api->origin.toString();
}

QCoro::Task<> AppState::_restoreServers()
{
    QPointer<AppState> self(this);
    const int g = _generation;
    std::optional<QString> stored;
    try {
        auto read = _localStore->read(_serversKey());
        stored = co_await read;
    } catch (...) {
        co_return;
    }
    if (!self || _generation != g || !stored)
        co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isArray())
        co_return;
    // Adds to the set instead of replacing it, and skips entries that are not strings. The fetched
    // list in loadServers is the one that replaces the set.
    for (const QJsonValue &entry : doc.array()) {
        if (entry.isString())
            _knownOrigins.insert(entry.toString());
    }
}

QCoro::Task<> AppState::loadServers()
{
    QPointer<AppState> self(this);
    const int g = _generation;
    QStringList origins;
    try {
        auto fetch = api->servers();
        origins = co_await fetch;
    } catch (...) {
        co_return;
    }
    if (!self || _generation != g)
        co_return;
    // The answer replaces what _restoreServers put in, so an origin the server no longer lists
    // goes from memory here and from the stored copy with the write below.
    _knownOrigins = QSet<QString>(origins.cbegin(), origins.cend());
    const QString text = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(origins)).toJson(QJsonDocument::Compact));
    writeQuietly(_localStore, _serversKey(), text);
}

QCoro::Task<> AppState::_enter()
{
    QPointer<AppState> self(this);
    const int g = _generation;
    // Asked again after each wait. The user is part of it because the steps below read _user->id,
    // and _forget leaves no user behind.
    auto live = [&] { return self && !self->_disposed && self->_generation == g && self->_user; };
    if (!live())
        co_return;
    _entered = true;
    _cacheBound = true;
    // _authenticate compares this id with the account the server names, and clears the caches
    // first when the two differ.
    _cachedUserId = _user->id;

    auto store = _openStore();
    co_await store;
    if (!live())
        co_return;
    auto servers = _restoreServers();
    co_await servers;
    if (!live())
        co_return;
    auto texts = _showPendingTexts(_user->id);
    co_await texts;
    if (!live())
        co_return;

    // Neither is awaited, so a slow server list or slow preferences do not hold up the chat list
    // below, and quietly drops their failures.
    quietly(loadServers());
    quietly(loadPrefs());

    auto owed = _sendOwed();
    co_await owed;
    if (!live())
        co_return;
    auto lists = refreshChats();
    co_await lists;
    if (!live())
        co_return;

    startStoragePolling();
    quietly(loadStorage());
    // A timer still running from an earlier entry is kept. 300'000 ms is one check in 5 minutes,
    // and the call below makes the first check at once.
    if (!_updateTimer.isActive())
        _updateTimer.startRepeating(kUpdateCheckMs, [this] { quietly(checkForUpdate()); });
    quietly(checkForUpdate());

    // At most one home socket: an older one goes before this session's opens.
    if (_socket) {
        _socket->close();
        _socket->deleteLater();
    }
    _socketStarted = true;
    auto onFrame = guarded([this](const QJsonObject &frame) { onEvent(frame); });
    auto onState = guarded([this](bool up) { onOriginSocket(QString(), up); });
    auto onSuspect = [self](bool suspect) {
        if (self)
            self->_socketSuspect(QString(), suspect);
    };
    // The empty origin in the callbacks stands for the home server; onOriginSocket ignores frames
    // of state for any other.
    _socket = new LiveSocket(socketOriginOf(*api), onFrame, onState, onSuspect, {}, this);
    _socket->open();
}

QCoro::Task<> AppState::refreshMe()
{
    if (!_user)
        co_return;
    QPointer<AppState> self(this);
    const int g = _generation;
    const qint64 id = _user->id;
    const QString token = api->token;
    // Only the latest refresh may apply its answer. With two calls in flight the runs are 1 and 2;
    // the answer to run 1 finds _meRefreshes at 2 and is dropped.
    const int run = ++_meRefreshes;
    std::optional<Account> answer;
    try {
        auto me = api->me();
        auto watched = _syncRequest(std::move(me));
        answer = co_await watched;
    } catch (...) {
        co_return;
    }
    if (!self || _disposed || _generation != g || run != _meRefreshes || !_user || _user->id != id
        || api->token != token)
        co_return;
    // An answer without an account means the token was refused and ends the session. A request
    // that threw has already returned above and leaves the session as it was.
    if (!answer) {
        onOriginUnauthorized();
        co_return;
    }
    if (answer->id != id)
        co_return;
    setUser(*answer);
    _sawStoreFlag(*answer);
    _keepSignedIn(*answer);
    quietly(_rememberChanged(*answer));
    notifyListeners();
}

QCoro::Task<> AppState::startInDeviceLanguage()
{
    // Until the preferences are loaded, _prefs holds no answer from the server to compare with, so
    // nothing is saved.
    if (!_prefsLoaded || _prefs.settings.language == deviceLanguage())
        co_return;
    QPointer<AppState> self(this);
    auto check = guard(SessionGuard::account);
    auto save = api->saveSettings(QJsonObject{{QStringLiteral("language"), deviceLanguage()}});
    const Prefs prefs = co_await save;
    if (!self || !check)
        co_return;
    setPrefs(prefs);
    notifyListeners();
}

void AppState::startStoragePolling()
{
    if (_storagePoll.isActive())
        return;
    _storagePoll.startRepeating(kStoragePollMs, [this] { quietly(loadStorage()); });
}

} // namespace doz
