#pragma once

// The store binding concern: the account's message store on its worker, the recorder that batches
// its writes and the chat snapshot kept while the store is not in use; opening the store once per
// session, the one-second flush, filling the state from the store at start, recording what the
// server told and wiping the caches.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/concern.h"
#include "state/state_guard.h"
#include "store/store_recorder.h"
#include "store/store_window.h"
#include "api/difference.h"
#include "api/sync_mark.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// The local-store key of this computer's "keep no device store" switch.
inline const QString kStoreOffKey = QStringLiteral("zazazid.device-store-off");

// What the device store keeps beside the chats for a start without the server: the folders, and
// each chat's pins.
inline const QString kKeptFoldersKey = QStringLiteral("folders");
inline QString keptPinsKey(qint64 chatId)
{
    return QStringLiteral("pins:") + QString::number(chatId);
}

class ChatCacheIdentity;
struct Account;
using KeptValues = std::map<QString, QJsonObject>;
struct ChatList;
namespace store {
class DeviceStore;
}

class StoreBinding : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit StoreBinding(AppState &app);
    ~StoreBinding() override;

    // The device store, its recorder and the snapshot cache (made on first use when none was put in).
    store::DeviceStore &deviceStore() const { return *_store; }
    store::StoreRecorder &recorder() const { return *_recorder; }
    ChatCacheIdentity &_snapshots();
    // Puts in a device store and a snapshot cache (the constructor; tests hand in their own). The
    // recorder records nothing when the store keeps nothing.
    void _useStores(std::unique_ptr<store::DeviceStore> store, std::unique_ptr<ChatCacheIdentity> cache);

    // Where this session's store stands: an open was started; the store holds the session's data
    // (no snapshot is written); the session digest last written.
    bool opening() const;
    bool booted() const;
    std::optional<QString> digest() const;
    // The signed-in session was entered: cache writes are allowed. enter() also lets this
    // session's chats be written to the device.
    bool entered() const;
    void setEntered(bool entered);
    void enter();
    bool cacheBound() const;
    // A flush is scheduled; the summaries it will record, in the order they changed.
    bool flushPending() const;
    const QList<qint64> &dirtySummaries() const;
    // The chats' homes changed: the next flush records them.
    void markHomesDirty();
    // Follows the origins once they are made: a recorded home is kept, a paused application flushes.
    void _listenToOrigins();

    // (chat, message) pairs known deleted, and pairs being removed with an animation: neither is
    // stored, and a deleted one is not shown again.
    using Keys = QSet<std::pair<qint64, qint64>>;
    bool isDeleted(qint64 chatId, qint64 messageId) const;
    const Keys &deletedKeys() const;
    void markDeleted(qint64 chatId, qint64 messageId);
    void forgetDeletedIn(qint64 chatId);
    bool isVanishing(qint64 chatId, qint64 messageId) const;
    const Keys &vanishingKeys() const;
    void markVanishing(std::pair<qint64, qint64> key);
    void unmarkVanishing(std::pair<qint64, qint64> key);

    // The account has the store switched off; survives teardown.
    bool storeOff() const { return _storeOff; }
    // The user whose chats the device caches hold.
    std::optional<qint64> cachedUserId() const { return _cachedUserId; }

    // The store is open and not switched off.
    bool _storeOn() const;
    // Applies the account's device-store feature (the "device_store_off" server feature).
    void _sawStoreFlag(const Account &account);
    // Opens the device store for the signed-in user, at most once per session; never fails.
    QCoro::Task<> _openStore();
    // A store that opened: applies the stored size limit and schedules a flush.
    void _storeOpened();
    // Arms the one-second flush of recorded changes (or of the chat snapshot).
    void _scheduleCacheWrite();
    void _flushStore();
    // The window went to the background, hid to the tray or the program quits: flush now, then
    // checkpoint the store (or write the snapshot while the store is not in use).
    QCoro::Task<> _flushNow();
    // The device store's disk-full notice: the warning goes out once per session.
    void _storeDiskFull(bool full);
    // Chats the store's eviction emptied: pages read before it are not written.
    void _storeEvicted();
    // At start, before any server request: opens the store for the cached session's user and
    // fills the state from it. False when the store is off, does not open or holds nothing usable;
    // the caller then falls back to the chat snapshot.
    QCoro::Task<bool> _bootStoreFor(qint64 userId, QJsonObject cacheSession);
    bool _bootFromStore(const store::StoreBoot &boot, qint64 userId, const QJsonObject &cacheSession);
    // The device cache model's operations: empty the store (chat rows, homes and marks stay), wipe
    // one chat's messages (not waited for), or delete the store's files and open it afresh.
    QCoro::Task<> _clearDeviceStore();
    QCoro::Task<> _clearDeviceChat(qint64 chat);
    QCoro::Task<> _rebuildDeviceStore();
    // Blanks the cache-session record and wipes the device store and the chat snapshot (bounded).
    QCoro::Task<> _wipeChatCache();
    // Writes the chat snapshot while the store is not in use.
    QCoro::Task<> flushChatCache();
    // "chat-cache-session:" + the home origin, and its record for an account.
    QString _cacheSessionKey() const;
    QCoro::Task<> _keepCacheSession(Account account);
    void _bindStore(const Account &account);
    // A link of the cache-write chain ended: the chain is free unless a later write joined it.
    void _endCacheWrite(const std::shared_ptr<SharedOutcome<Done>> &write);

    // Recording what the server told and reading stored history back.
    bool _keptForStore(const ChatMessage &message) const;
    static std::optional<store::StoreMark> _storeMark(const std::optional<SyncMark> &mark);
    bool _liveMark(const QString &home);
    using StoreRead = std::function<QCoro::Task<std::optional<store::StoreWindow>>(QString home)>;
    QCoro::Task<std::optional<store::StoreWindow>> _readStore(qint64 chat, StoreRead read);
    QList<ChatMessage> _fromStore(qint64 chat, const store::StoreWindow &window) const;
    void _storePage(qint64 chat, const QString &home, store::PageKind kind, qint64 asked, const SessionGuard &session,
                    const QList<ChatMessage> &messages, bool hasNewer, bool hasOlder, std::optional<qint64> after = {},
                    std::optional<qint64> before = {}, bool confirms = false, std::optional<ChatSummary> summary = {},
                    bool usedNow = false);
    void _storeLists(const std::map<QString, std::optional<ChatList>> &lists,
                     const std::map<qint64, QSet<QString>> &listed, const QList<qint64> &removed, bool complete,
                     const QList<ChatSummary> &chats);
    void _recordSummaries();
    void _storeSaved(const QString &home, const std::optional<SavedDiff> &diff);
    void _storeDelete(qint64 chat, qint64 id, std::optional<QString> home = {});
    void _confirmStoreHome(qint64 chat, const QString &home);
    // A chat's summary or read state changed: recorded at the next flush.
    void _summaryChanged(qint64 chat);
    // The chat list's row rebuilt for keeping: kept last message, read records, no room block.
    ChatSummary _keptSummary(const ChatSummary &row) const;
    // The Saved chat's row for the store, with the given last message.
    ChatSummary _savedRow(const std::optional<ChatMessage> &last) const;

    // The state object goes (quit): the last second of changes goes to the store first.
    void _lastFlush();

    // The concern's own data: the concerns use it, and tests arrange it.
    std::unique_ptr<store::DeviceStore> _store;
    std::unique_ptr<store::StoreRecorder> _recorder;
    std::shared_ptr<ChatCacheIdentity> _chatCache;
    bool _storeOff = false;
    std::optional<qint64> _cachedUserId;
    // The running write of the snapshot or of the cache-session record; writes chain on it, across
    // sessions, so that a wipe waits for the last one.
    std::shared_ptr<SharedOutcome<Done>> _cacheWrite;

signals:
    // The values the store kept beside the chats, given to the concerns that own them while the
    // state is filled from the store, before the first change is shown.
    void keptFromStore(const doz::KeptValues &kept);
    // The stored session came back from the device store: the boot is over.
    void bootedFromStore();

private:
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
};

} // namespace doz
