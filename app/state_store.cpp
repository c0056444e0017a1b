// The state object's side of the device store and the chat snapshot: whether the store is used,
// opening it once per session, the one-second flush, the cache-session record and wiping the
// caches.
//
// The device store itself is not bound yet: these are the entry points the session code calls,
// doing the least until the store binding lands.

#include "state.h"

#include "api.h"
#include "net/chat_cache_io.h"
#include "net/debug_log.h"
#include "net/local_store.h"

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
    QPointer<AppState> self(this);
    _entered = false;
    _flushTimer.cancel();
    const Pending blank = Pending::of(_localStore->write(_cacheSessionKey(), QString()));
    try {
        auto bounded = blank.within(kAccountRecordWaitMs);
        co_await bounded;
    } catch (...) {
        debugPrint(QStringLiteral("zazazid: cache binding cleanup failed (") + failureTypeName(std::current_exception())
                   + QStringLiteral(")"));
    }
    if (!self)
        co_return;
    auto wipe = _snapshots().wipe();
    co_await wipe;
    if (self)
        _cachedUserId.reset();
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
