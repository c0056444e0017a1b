// The chat snapshot written while the device store is not in use, and the cache-session record
// that ties whatever the device caches hold to the user and the session token that wrote it.

#include "state/state.h"

#include "api/api.h"
#include "cache/chat_cache_io.h"
#include "keyring/local_store.h"
#include "state/state_store_util.h"

#include <QPointer>

namespace doz {

namespace {

bool stillEntered(const QPointer<AppState> &self, int generation)
{
    return self && !self->disposed() && self->generation() == generation && self->_entered;
}

// One link of the cache-write chain: waits for the link before it, runs its write unless the
// session moved on, swallows failures and hands the chain on.
QCoro::Task<> cacheWriteStep(QPointer<AppState> self, std::shared_ptr<SharedOutcome<Done>> previous,
    std::shared_ptr<SharedOutcome<Done>> self_, int generation, Account account, std::optional<ChatCacheData> data)
{
    if (previous && !previous->done()) {
        try {
            auto waiter = SharedOutcome<Done>::wait(previous);
            co_await waiter;
        } catch (...) {
        }
    }
    try {
        if (stillEntered(self, generation)) {
            auto keep = self->_keepCacheSession(account);
            co_await keep;
            if (data && stillEntered(self, generation)) {
                auto write = self->_snapshots().write(std::move(*data));
                co_await write;
            }
        }
    } catch (...) {
        // The next flush tries again.
    }
    if (self && self->_cacheWrite == self_)
        self->_cacheWrite.reset();
    self_->succeed(Done{});
}

} // namespace

QCoro::Task<> AppState::flushChatCache()
{
    _flushTimer.cancel();
    if (!_entered || !_user || _disposed || _storeBooted)
        co_return; // the device store holds this session's data
    const int generation = _generation;
    const Account account = *_user;

    ChatCacheData data;
    data.user = account.id;
    data.origin = api->origin.toString();
    for (const ChatSummary &row : std::as_const(_chats))
        data.chats.append(_keptSummary(row));
    for (auto it = _windows.cbegin(); it != _windows.cend(); ++it) {
        const qint64 chat = it.key();
        data.hasOlder.insert(chat, !_atStart.value(chat, false));
        if (_hasNewer.value(chat, false))
            continue; // a window away from the newest messages would pass for the chat's head
        QList<ChatMessage> kept;
        for (const ChatMessage &message : it.value()) {
            if (_keptForStore(message))
                kept.append(message);
        }
        data.messages.insert(chat, std::move(kept));
    }
    for (const auto &[home, sync] : _syncs) {
        if (const std::optional<SyncMark> &mark = sync->mark())
            data.marks.insert(home, SnapshotMark{mark->epoch, mark->pts});
    }
    for (auto it = _homes.cbegin(); it != _homes.cend(); ++it)
        data.homes.insert(it.key(), it.value());

    _cachedUserId = account.id;
    auto step = std::make_shared<SharedOutcome<Done>>();
    auto previous = std::exchange(_cacheWrite, step);
    auto run = cacheWriteStep(QPointer<AppState>(this), previous, step, generation, account, std::move(data));
    if (!step->done()) {
        auto waiter = SharedOutcome<Done>::wait(step);
        co_await waiter;
    }
}

QString AppState::_cacheSessionKey() const
{
    return QStringLiteral("chat-cache-session:") + api->origin.toString();
}

QCoro::Task<> AppState::_keepCacheSession(const Account &account)
{
    if (api->token.isEmpty())
        co_return; // nothing to tie the cached chats to: the next start does not trust them
    // Written by hand to keep the record's key order.
    const QString record = QStringLiteral("{\"user\":") + QString::number(account.id)
        + QStringLiteral(",\"session\":") + QString::fromUtf8(snapshot::compact(_sessionDigest()))
        + QStringLiteral(",\"username\":") + QString::fromUtf8(snapshot::compact(account.username))
        + QStringLiteral(",\"name\":") + QString::fromUtf8(snapshot::compact(account.name)) + QLatin1Char('}');
    auto write = _localStore->write(_cacheSessionKey(), record);
    co_await write;
}

void AppState::_bindStore(const Account &account)
{
    const QString digest = _sessionDigest();
    if (_storeDigest == digest)
        return;
    _storeDigest = digest;
    auto step = std::make_shared<SharedOutcome<Done>>();
    auto previous = std::exchange(_cacheWrite, step);
    auto run = cacheWriteStep(QPointer<AppState>(this), previous, step, _generation, account, std::nullopt);
}

} // namespace doz
