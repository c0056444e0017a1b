// The state object's side of the device store and the chat snapshot: whether the store is used,
// opening it once per session, the one-second flush, the cache-session record and wiping the
// caches.
//
// The device store itself is not bound yet: these are the entry points the session code calls,
// doing the least until the store binding lands.

#include "state.h"

#include "api.h"

namespace doz {

void AppState::_sawStoreFlag(const Account &)
{
}

QCoro::Task<> AppState::_openStore()
{
    co_return;
}

void AppState::_scheduleCacheWrite()
{
}

void AppState::_flushStore()
{
}

QCoro::Task<> AppState::_flushNow()
{
    co_return;
}

QCoro::Task<bool> AppState::_bootStoreFor(qint64, QJsonObject)
{
    co_return false;
}

QCoro::Task<> AppState::_wipeChatCache()
{
    _entered = false;
    _flushTimer.cancel();
    _cachedUserId.reset();
    co_return;
}

QCoro::Task<> AppState::flushChatCache()
{
    co_return;
}

QString AppState::_cacheSessionKey() const
{
    return QStringLiteral("chat-cache-session:") + api->origin.toString();
}

QCoro::Task<> AppState::_keepCacheSession(const Account &)
{
    co_return;
}

void AppState::_bindStore(const Account &)
{
}

} // namespace doz
