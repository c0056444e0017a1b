// The chat snapshot written while the device store is not in use, and the cache-session record
// that ties whatever the device caches hold to the user and the session token that wrote it.

#include "state/store_binding.h"

#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session.h"
#include "state/store_binding_fields.h"
#include "state/state.h"

#include "api/api.h"
#include "base/detach.h"
#include "cache/chat_cache_io.h"
#include "keyring/local_store.h"
#include "keyring/session_token_store.h"
#include "state/store_binding_util.h"

#include <QPointer>

namespace doz {

namespace {

bool stillEntered(const SessionGuard &session)
{
    return session && session.state()->storeBinding().entered();
}

// One link of the cache-write chain: waits for the link before it, runs its write unless the
// session moved on, swallows failures and hands the chain on (whatever the session: the chain
// belongs to the state object).
QCoro::Task<> cacheWriteStep(QPointer<AppState> self, SessionGuard session,
                             std::shared_ptr<SharedOutcome<Done>> previous, std::shared_ptr<SharedOutcome<Done>> self_,
                             Account account, std::optional<ChatCacheData> data)
{
    if (previous && !previous->done()) {
        try {
            auto waiter = SharedOutcome<Done>::wait(previous);
            co_await waiter;
        } catch (...) {
        }
    }
    try {
        if (stillEntered(session)) {
            auto keep = session.state()->storeBinding()._keepCacheSession(account);
            co_await keep;
            if (data && stillEntered(session)) {
                auto write = session.state()->storeBinding()._snapshots().write(std::move(*data));
                co_await write;
            }
        }
    } catch (...) {
        // The next flush tries again.
    }
    if (self)
        self->storeBinding()._endCacheWrite(self_);
    self_->succeed(Done{});
}

} // namespace

void StoreBinding::_endCacheWrite(const std::shared_ptr<SharedOutcome<Done>> &write)
{
    if (_cacheWrite == write)
        _cacheWrite.reset();
}

QCoro::Task<> StoreBinding::flushChatCache()
{
    _s()._flushTimer.cancel();
    if (!_s()._entered || !_app.user() || _app.disposed() || _s()._storeBooted)
        co_return; // the device store holds this session's data
    auto session = _app.guard();
    const Account account = *_app.user();

    ChatCacheData data;
    data.user = account.id;
    data.origin = _app.api->origin.toString();
    const ChatsState &chats = _app.chatsState();
    for (const ChatSummary &row : chats.chats())
        data.chats.append(_keptSummary(row));
    for (qint64 chat : chats.windowChats()) {
        data.hasOlder.insert(chat, !chats.isAtStart(chat));
        if (chats.hasNewer(chat))
            continue; // a window away from the newest messages would pass for the chat's head
        QList<ChatMessage> kept;
        for (const ChatMessage &message : chats.window(chat)) {
            if (_keptForStore(message))
                kept.append(message);
        }
        data.messages.insert(chat, std::move(kept));
    }
    for (const auto &[home, mark] : _app.sync().marks()) {
        if (mark)
            data.marks.insert(home, SnapshotMark{mark->epoch, mark->pts});
    }
    for (auto it = _app.origins().homes().cbegin(); it != _app.origins().homes().cend(); ++it)
        data.homes.insert(it.key(), it.value());

    _cachedUserId = account.id;
    auto step = std::make_shared<SharedOutcome<Done>>();
    auto previous = std::exchange(_cacheWrite, step);
    detach(cacheWriteStep(QPointer<AppState>(&_app), session, previous, step, account, std::move(data)), "cache write");
    if (!step->done()) {
        auto waiter = SharedOutcome<Done>::wait(step);
        co_await waiter;
    }
}

QString StoreBinding::_cacheSessionKey() const
{
    return QStringLiteral("chat-cache-session:") + _app.api->origin.toString();
}

QCoro::Task<> StoreBinding::_keepCacheSession(Account account)
{
    if (_app.api->token.isEmpty())
        co_return; // nothing to tie the cached chats to: the next start does not trust them
    // Written by hand to keep the record's key order.
    const QString record = QStringLiteral("{\"user\":") + QString::number(account.id) + QStringLiteral(",\"session\":")
                           + QString::fromUtf8(snapshot::compact(sessionDigest(_app.api->token)))
                           + QStringLiteral(",\"username\":") + QString::fromUtf8(snapshot::compact(account.username))
                           + QStringLiteral(",\"name\":") + QString::fromUtf8(snapshot::compact(account.name))
                           + QLatin1Char('}');
    auto write = _app._localStore->write(_cacheSessionKey(), record);
    co_await write;
}

void StoreBinding::_bindStore(const Account &account)
{
    const QString digest = sessionDigest(_app.api->token);
    if (_s()._storeDigest == digest)
        return;
    _s()._storeDigest = digest;
    auto step = std::make_shared<SharedOutcome<Done>>();
    auto previous = std::exchange(_cacheWrite, step);
    detach(cacheWriteStep(QPointer<AppState>(&_app), _app.guard(), previous, step, account, std::nullopt),
           "cache write");
}

} // namespace doz
