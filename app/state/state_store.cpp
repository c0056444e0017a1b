// The state object's side of the device store and the chat snapshot: whether the store is used,
// opening it once per session, the one-second flush, filling the state from the store at start
// and wiping the caches.

#include "state/state.h"

#include "api/api.h"
#include "api/api_race.h"
#include "cache/chat_cache_io.h"
#include "base/debug_log.h"
#include "keyring/local_store.h"
#include "state/state_store_util.h"
#include "store/device_store.h"
#include "store/device_store_ops.h"
#include "store/store_sql.h"

#include <QPointer>

#include <cxxabi.h>
#include <cstdlib>

namespace doz {

namespace {

// One flush per second at most from the timer: a change at 0 ms arms it, a change at 600 ms joins
// that flush at 1000 ms, and one at 1200 ms arms the next for 2200 ms.
constexpr qint64 kFlushDelayMs = 1000;
constexpr qint64 kWipeWaitMs = 3000;
// 50 * 1024 * 1024 bytes, put into the provisional account that _bootFromStore builds.
constexpr qint64 kBootFileLimit = 52428800; // until the server describes the account

// Holds "1" while the account has the store switched off and an empty string once it is switched
// on again.
const QString kStoreOffKey = QStringLiteral("zazazid.device-store-off");
const QString kStoreLimitKey = QStringLiteral("zazazid.device-cache.limit-bytes");

// Raised by the deadline in _wipeChatCache when unbinding the caches takes longer than
// kWipeWaitMs. It is caught and printed there, so it does not stop the wipe.
struct CleanupTimedOut : std::runtime_error {
    CleanupTimedOut() : std::runtime_error("TimeoutException") {}
};

QCoro::Task<> applyStoredLimit(LocalStore *local, QPointer<store::DeviceStore> device)
{
    try {
        auto read = local->read(kStoreLimitKey);
        const std::optional<QString> stored = co_await read;
        // The store can be replaced or destroyed while the read is suspended, which is why it is
        // held through a QPointer and tested again here.
        if (!device)
            co_return;
        auto set = device->setLimit(store::storeLimitFrom(stored));
        co_await set;
    } catch (...) {
        zlog(QStringLiteral("store limit"), binding::typeName(std::current_exception()));
    }
}

// The record write and the pending snapshot write, as one thing the wipe waits for.
QCoro::Task<Done> unbindCaches(LocalStore *local, QString key, std::shared_ptr<SharedOutcome<Done>> pending)
{
    // The session record is blanked before waiting for the snapshot write, so a slow write cannot
    // hold the blanking back.
    auto blank = local->write(key, QString());
    co_await blank;
    if (pending && !pending->done()) {
        auto waiter = SharedOutcome<Done>::wait(pending);
        co_await waiter;
    }
    co_return Done{};
}

} // namespace

namespace binding {

// Rethrows to get the concrete type back. The pointer must not be null, as rethrowing a null
// exception_ptr is undefined. Anything not derived from std::exception is reported as "Object".
QString typeName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return typeName(e);
    } catch (...) {
        return QStringLiteral("Object");
    }
}

QString typeName(const std::exception &e)
{
    const QString known = store::errorTypeName(e);
    // A result equal to the raw type name means the store has no name of its own for this error.
    // The raw name is then demangled and cut after the last "::", so St13runtime_error becomes
    // std::runtime_error and then runtime_error.
    if (known != QString::fromLatin1(typeid(e).name()))
        return known;
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : known;
    std::free(demangled);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

// Lets a caller start a task without awaiting it: a failure ends up in the log under the given
// area instead of being lost with the task. The task is taken by value, so this coroutine keeps it
// until it ends.
QCoro::Task<> logFailure(QCoro::Task<> task, QString area)
{
    try {
        co_await task;
    } catch (...) {
        zlog(area, typeName(std::current_exception()));
    }
}

} // namespace binding

void AppState::_useStores(std::unique_ptr<store::DeviceStore> device, std::unique_ptr<ChatCacheIdentity> cache)
{
    // The old store is disconnected before the assignment below destroys it, so nothing it emits
    // while going away reaches this object.
    if (_store)
        _store->disconnect(this);
    _store = std::move(device);
    _chatCache = std::move(cache);
    if (dynamic_cast<store::NoDeviceStore *>(_store.get())) {
        _recorder = std::make_unique<store::NoStoreRecorder>();
    } else {
        // The first callback hands the recorder the current sync mark of each home, with homes
        // that have no mark yet kept as empty entries. The second arms the delayed flush.
        _recorder = std::make_unique<store::StoreRecorder>(
            [this] {
                std::map<QString, std::optional<store::StoreMark>> marks;
                for (const auto &[home, sync] : _syncs)
                    marks[home] = _storeMark(sync->mark());
                return marks;
            },
            [this] { _scheduleCacheWrite(); });
    }
    store::DeviceStore *device_ = _store.get();
    connect(device_, &store::DeviceStore::diskFullChanged, this, [this, device_] { _storeDiskFull(device_->diskFull()); });
    connect(device_, &store::DeviceStore::evictedChatsChanged, this, &AppState::_storeEvicted);
    // The store is about to close (quit): the last second of changes goes out now.
    connect(device_, &store::DeviceStore::closing, this, [this] {
        if (_storeOn())
            _flushStore();
    });
}

bool AppState::_storeOn() const
{
    // The flag is tested besides the state because it takes effect at once, while the drop it
    // starts may still be running. _useStores must have run before this is called.
    return _store->state() == store::StoreState::open && !_storeOff;
}

void AppState::_clearMemo()
{
    _memoCache.clear();
}

void AppState::_sawStoreFlag(const Account &account)
{
    // Compared with a JSON true, so a missing field, 1 or "true" leaves the store in use.
    const bool off = account.features.raw.value(QLatin1String("device_store_off")) == QJsonValue(true);
    if (off == _storeOff)
        return;
    _storeOff = off;
    auto write = binding::logFailure(_localStore->write(kStoreOffKey, off ? QStringLiteral("1") : QString()),
        QStringLiteral("store flag"));
    if (off) {
        // Undoes what opening the store set up. _storeBooted has to be false for flushChatCache to
        // write again, so the flush scheduled below goes to the snapshot file. Clearing
        // _storeOpening lets _openStore run if the flag is lifted later.
        _recorder->reset();
        _storeOpening = false;
        _storeBooted = false;
        auto drop = binding::logFailure(_store->drop(), QStringLiteral("store drop"));
        _scheduleCacheWrite();
    } else if (_entered) {
        auto open = _openStore();
    }
}

QCoro::Task<> AppState::_openStore()
{
    // _storeOpening stays set after a successful or failed open, which is what limits a session to
    // one attempt. _sawStoreFlag and _forgetStore clear it.
    if (_storeOff || _storeOpening || !_user)
        co_return;
    _storeOpening = true;
    auto guard = this->guard();
    // Copied before the first suspension, since _user may change while this coroutine waits.
    const qint64 userId = _user->id;
    // The store imports the snapshot file at its first open, so a snapshot write must end first.
    if (auto pending = _cacheWrite; pending && !pending->done()) {
        auto waiter = SharedOutcome<Done>::wait(pending);
        co_await waiter;
    }
    if (!guard || _storeOff)
        co_return;
    auto open = _store->open(QString::number(userId) + QStringLiteral(".json"), api->origin.toString(), userId);
    const std::optional<store::StoreBoot> boot = co_await open;
    if (!guard || !boot)
        co_return; // a failed open leaves the store out of use for this session
    // The flag came on during the open. The drop made by _sawStoreFlag was started before the open
    // had ended, so the store is dropped again here and _storeBooted stays false.
    if (_storeOff) {
        auto drop = binding::logFailure(_store->drop(), QStringLiteral("store drop"));
        co_return;
    }
    // From here on flushChatCache returns without writing. Of the boot data only the chat rows are
    // used, to load the recorder; filling the state is left to _bootFromStore.
    _storeBooted = true;
    _recorder->load(boot->chats);
    if (_user)
        _bindStore(*_user);
    _storeOpened();
}

void AppState::_storeOpened()
{
    auto limit = applyStoredLimit(_localStore, QPointer<store::DeviceStore>(_store.get()));
    // Gets changes queued during the opening sent. Nothing is armed if the session has not been
    // entered yet.
    _scheduleCacheWrite();
}

void AppState::_scheduleCacheWrite()
{
    if (!_entered || !_user || _disposed || _flushTimer.isActive())
        return;
    // Later changes within the second do not move it: one flush per burst.
    _flushTimer.start(kFlushDelayMs, [this] { _flushStore(); });
}

void AppState::_flushStore()
{
    // With the store unusable, the changes queued for it are discarded and the whole state is
    // written as a snapshot instead. flushChatCache itself does nothing if the store was booted in
    // this session.
    if (!_storeOn()) {
        // While the store is still opening everything stays queued for the first batch after it.
        if (_store->state() != store::StoreState::opening || _storeOff) {
            _dirtySummaries.clear();
            _dirtySet.clear();
            _homesDirty = false;
            (void)_recorder->take(_generation);
            auto write = flushChatCache();
        }
        return;
    }
    // A flush can also come from _flushNow or the closing signal, and the timer still pending then
    // would only repeat it.
    _flushTimer.cancel();
    if (!_entered || !_user || _disposed)
        return;
    _bindStore(*_user);
    // Runs before take, so whatever it records belongs to the batch sent now.
    _recordSummaries();
    if (auto batch = _recorder->take(_generation))
        _store->send(std::move(*batch));
}

// Flushes without the one-second delay and returns when the write has been waited for: the
// snapshot write, or a checkpoint after the batch was sent. A failed checkpoint is logged and not
// passed on.
QCoro::Task<> AppState::_flushNow()
{
    if (!_storeOn()) {
        auto write = flushChatCache();
        co_await write;
        co_return;
    }
    _flushStore();
    QPointer<store::DeviceStore> device(_store.get());
    try {
        auto checkpoint = device->checkpoint();
        co_await checkpoint;
    } catch (...) {
        zlog(QStringLiteral("store checkpoint"), binding::typeName(std::current_exception()));
    }
}

void AppState::_storeEvicted()
{
    for (qint64 chat : _store->evictedChats())
        _recorder->fenceChat(chat);
}

// The opening used at start, when the user is known from the cached session and not yet from
// _user. False means the state was not filled from the store. _storeOpening remains set even then,
// so _openStore does not try a second time.
QCoro::Task<bool> AppState::_bootStoreFor(qint64 userId, QJsonObject cacheSession)
{
    if (_storeOff)
        co_return false;
    _storeOpening = true;
    auto guard = this->guard();
    auto open = _store->open(QString::number(userId) + QStringLiteral(".json"), api->origin.toString(), userId);
    const std::optional<store::StoreBoot> boot = co_await open;
    if (!guard || !boot)
        co_return false;
    co_return _bootFromStore(*boot, userId, cacheSession);
}

bool AppState::_bootFromStore(const store::StoreBoot &boot, qint64 userId, const QJsonObject &cacheSession)
{
    // All rows are parsed into locals first. If one of them throws, the store is dropped and false
    // is returned with the state still untouched, so no half-filled chat list can appear.
    QList<ChatSummary> list;
    QHash<qint64, QList<ChatMessage>> windows;
    try {
        for (const store::StoreChat &row : boot.chats) {
            if (!row.summary || row.chat == userId)
                continue; // the Saved chat is not listed
            list.append(ChatSummary::fromJson(*row.summary));
        }
        for (const auto &[chat, messages] : boot.messages) {
            QList<ChatMessage> window;
            window.reserve(messages.size());
            for (const QJsonObject &message : messages)
                window.append(ChatMessage::fromJson(message));
            windows.insert(chat, std::move(window));
        }
    } catch (...) {
        zlog(QStringLiteral("store boot"), binding::typeName(std::current_exception()));
        auto drop = binding::logFailure(_store->drop(), QStringLiteral("store drop"));
        return false;
    }

    _storeBooted = true;
    _recorder->load(boot.chats);
    _storeOpened();
    _entered = true;

    // A provisional account made from the cached session record. A username or name that is
    // missing or not a string becomes an empty string.
    Account account;
    account.id = userId;
    const QJsonValue username = cacheSession.value(QLatin1String("username"));
    const QJsonValue name = cacheSession.value(QLatin1String("name"));
    account.username = username.isString() ? username.toString() : QString();
    account.name = name.isString() ? name.toString() : QString();
    account.limits.fileBytes = kBootFileLimit;
    setUser(account);

    // Replaying the stored rows marks no summary changed and records no row.
    _recorder->setLoading(true);
    for (const ChatSummary &row : std::as_const(list)) {
        // Despite its name, bots receives the chat of every listed row. botChats takes just those
        // that are neither a group, a person nor the Saved chat.
        bots.insert(row.chat.id, row.chat);
        if (!row.chat.isGroup && !row.chat.isPerson && !row.chat.isSaved)
            botChats.insert(row.chat.id);
        _readIds.insert(row.chat.id, row.read.readId);
        _peerReadIds.insert(row.chat.id, row.read.botReadId);
        _unread.insert(row.chat.id, row.read.unread);
    }
    _recorder->setLoading(false);

    // Moves the list away, so the loop over it has to come first.
    setChats(std::move(list));
    _clearMemo();
    for (auto it = windows.begin(); it != windows.end(); ++it)
        _windows.insert(it.key(), it.value());
    for (const auto &[chat, reaches] : boot.reachesStart)
        _atStart.insert(chat, reaches);
    for (const auto &[chat, home] : boot.homes)
        _homes.insert(chat, home);
    for (const auto &[home, mark] : boot.marks) {
        // A stored mark also says the home offers a difference.
        _syncFor(home).took(SyncMark{mark.epoch, mark.pts});
    }
    // Listeners are told last, when chats, windows, homes and marks are all in place.
    booting = false;
    notifyListeners();
    return true;
}

QCoro::Task<> AppState::_wipeChatCache()
{
    // Cleared first: waiting links of the cache-write chain check _entered before they write, and
    // _scheduleCacheWrite arms no new timer without it.
    _entered = false;
    _flushTimer.cancel();
    QPointer<AppState> self(this);
    try {
        // Waits at most 3000 ms. A timeout or a failed write is printed and the wipe goes on.
        auto unbind = endpoint::withDeadline(unbindCaches(_localStore, _cacheSessionKey(), _cacheWrite), kWipeWaitMs,
            [] { return CleanupTimedOut(); });
        co_await unbind;
    } catch (...) {
        debugPrint(QStringLiteral("zazazid: cache binding cleanup failed (")
            + binding::typeName(std::current_exception()) + QStringLiteral(")"));
    }
    if (!self)
        co_return;
    // Errors are kept until the end so that a failed store wipe does not prevent the snapshot
    // wipe. This object may be destroyed during each wait, hence the repeated self checks.
    std::exception_ptr storeError;
    try {
        auto wipe = _store->wipe();
        co_await wipe;
    } catch (...) {
        storeError = std::current_exception();
    }
    if (!self)
        co_return;
    std::exception_ptr cacheError;
    try {
        auto wipe = _snapshots().wipe();
        co_await wipe;
    } catch (...) {
        cacheError = std::current_exception();
    }
    if (!self)
        co_return;
    _cachedUserId.reset();
    // If both wipes failed, the caller gets the store's error and the snapshot's is dropped.
    if (storeError)
        std::rethrow_exception(storeError);
    if (cacheError)
        std::rethrow_exception(cacheError);
}

// Resets what belongs to the ended session in memory; erasing the device's copy is the work of
// _wipeChatCache. The store object, the recorder and the _storeOff flag stay for the next session.
void AppState::_forgetStore()
{
    _entered = false;
    _flushTimer.cancel();
    _recorder->reset();
    _dirtySummaries.clear();
    _dirtySet.clear();
    _homesDirty = false;
    _storeOpening = false;
    _storeBooted = false;
    _diskFullTold = false;
    // _bindStore skips an unchanged digest, so without this reset a next session with the same
    // digest would not get its record written.
    _storeDigest.reset();
    _vanishedKeys.clear();
    _keptOutKeys.clear();
    _multiHome.clear();
    bots.clear();
    botChats.clear();
    _savedInfo.reset();
}

} // namespace doz
