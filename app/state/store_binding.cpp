// The state object's side of the device store and the chat snapshot: whether the store is used,
// opening it once per session, the one-second flush, filling the state from the store at start
// and wiping the caches.

#include "state/store_binding.h"

#include "l10n/l10n.h"

#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session.h"
#include "state/store_binding_fields.h"
#include "state/state.h"

#include "api/api.h"
#include "api/api_race.h"
#include "cache/chat_cache_io.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "pins/pins.h"
#include "state/store_binding_util.h"
#include "store/device_store.h"
#include "store/device_store_ops.h"
#include "store/store_sql.h"

#include <QPointer>

#include <cxxabi.h>
#include <cstdlib>

namespace doz {

namespace {

// The recorder's asks: the homes' sync marks, and a flush armed after each op.
class BindingRecorderHost final : public store::StoreRecorderHost {
public:
    // The sync concern is the session's of the moment, asked at each take.
    BindingRecorderHost(StoreBinding &binding, AppState &app) : _binding(binding), _app(app) {}
    std::map<QString, std::optional<store::StoreMark>> currentMarks() const override
    {
        std::map<QString, std::optional<store::StoreMark>> marks;
        for (const auto &[home, mark] : _app.sync().marks())
            marks[home] = StoreBinding::_storeMark(mark);
        return marks;
    }
    void queued() override { _binding._scheduleCacheWrite(); }

private:
    StoreBinding &_binding;
    AppState &_app;
};

} // namespace

namespace {

constexpr qint64 kFlushDelayMs = 1000;
constexpr qint64 kWipeWaitMs = 3000;
constexpr qint64 kBootFileLimit = 52428800; // until the server describes the account

const QString kStoreLimitKey = QStringLiteral("zazazid.device-cache.limit-bytes");

struct CleanupTimedOut : std::runtime_error {
    CleanupTimedOut() : std::runtime_error("TimeoutException") {}
};

QCoro::Task<> applyStoredLimit(LocalStore *local, QPointer<store::DeviceStore> device)
{
    try {
        auto read = local->read(kStoreLimitKey);
        const std::optional<QString> stored = co_await read;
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
    if (known != QString::fromLatin1(typeid(e).name()))
        return known;
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : known;
    std::free(demangled);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

} // namespace binding

StoreBinding::StoreBinding(AppState &app) : StateConcern(app)
{
    // Under the test runner nothing is kept on disk: the store that keeps nothing, a recorder that
    // records nothing and the snapshot cache in memory.
    if (underTestRunner())
        _useStores(std::make_unique<store::NoDeviceStore>(), chatCache());
    else
        _useStores(store::deviceStore(), chatCache());
    // The recorder outlives sessions; the changes it holds were the ended session's.
    connect(&app, &AppState::sessionReplaced, this, [this] { _recorder->reset(); });
}

StoreBinding::~StoreBinding() = default;

void StoreBinding::_listenToOrigins()
{
    OriginsState &origins = _app.origins();
    QObject::connect(&origins, &OriginsState::homeRecorded, this, [this] {
        markHomesDirty();
        _scheduleCacheWrite();
    });
    // The application may be ended from the background without another word.
    QObject::connect(&origins, &OriginsState::paused, this, [this] { detach(_flushNow(), "store flush"); });
}

StoreBinding::Fields &StoreBinding::_s()
{
    return _app.current().part<Fields>();
}

const StoreBinding::Fields &StoreBinding::_s() const
{
    return _app.current().part<Fields>();
}

bool StoreBinding::booted() const
{
    return _s()._storeBooted;
}

bool StoreBinding::opening() const
{
    return _s()._storeOpening;
}

std::optional<QString> StoreBinding::digest() const
{
    return _s()._storeDigest;
}

bool StoreBinding::entered() const
{
    return _s()._entered;
}

void StoreBinding::setEntered(bool entered)
{
    _s()._entered = entered;
}

void StoreBinding::enter()
{
    _s()._entered = true;
    _s()._cacheBound = true;
}

bool StoreBinding::cacheBound() const
{
    return _s()._cacheBound;
}

bool StoreBinding::flushPending() const
{
    return _s()._flushTimer.isActive();
}

const QList<qint64> &StoreBinding::dirtySummaries() const
{
    return _s()._dirtySummaries;
}

void StoreBinding::markHomesDirty()
{
    _s()._homesDirty = true;
}

bool StoreBinding::isDeleted(qint64 chatId, qint64 messageId) const
{
    return _s().deletedPairs.contains({chatId, messageId});
}

const StoreBinding::Keys &StoreBinding::deletedKeys() const
{
    return _s().deletedPairs;
}

void StoreBinding::markDeleted(qint64 chatId, qint64 messageId)
{
    _s().deletedPairs.insert({chatId, messageId});
}

void StoreBinding::forgetDeletedIn(qint64 chatId)
{
    auto &deleted = _s().deletedPairs;
    for (auto it = deleted.begin(); it != deleted.end();) {
        if (it->first == chatId)
            it = deleted.erase(it);
        else
            ++it;
    }
}

bool StoreBinding::isVanishing(qint64 chatId, qint64 messageId) const
{
    return _s()._vanishedKeys.contains({chatId, messageId});
}

const StoreBinding::Keys &StoreBinding::vanishingKeys() const
{
    return _s()._vanishedKeys;
}

void StoreBinding::markVanishing(std::pair<qint64, qint64> key)
{
    _s()._vanishedKeys.insert(key);
}

void StoreBinding::unmarkVanishing(std::pair<qint64, qint64> key)
{
    _s()._vanishedKeys.remove(key);
}

void StoreBinding::_lastFlush()
{
    if (_store && _storeOn())
        _flushStore();
    if (_store)
        _store->disconnect(&_app);
}

void StoreBinding::_useStores(std::unique_ptr<store::DeviceStore> device, std::unique_ptr<ChatCacheIdentity> cache)
{
    if (_store)
        _store->disconnect(&_app);
    _store = std::move(device);
    _chatCache = std::move(cache);
    if (dynamic_cast<store::NoDeviceStore *>(_store.get())) {
        _recorder = std::make_unique<store::NoStoreRecorder>();
    } else {
        _recorder = std::make_unique<store::StoreRecorder>(std::make_unique<BindingRecorderHost>(*this, _app));
    }
    if (_app.hasDeviceCache())
        _app._makeDeviceCache(); // the model follows the store put in
    store::DeviceStore *device_ = _store.get();
    QObject::connect(device_, &store::DeviceStore::diskFullChanged, &_app,
                     [this, device_] { _storeDiskFull(device_->diskFull()); });
    QObject::connect(device_, &store::DeviceStore::evictedChatsChanged, &_app, [this] { _storeEvicted(); });
    // The store is about to close (quit): the last second of changes goes out now.
    QObject::connect(device_, &store::DeviceStore::closing, &_app, [this] {
        if (_storeOn())
            _flushStore();
    });
}

void StoreBinding::_storeDiskFull(bool full)
{
    if (!full || _s()._diskFullTold || _app.disposed())
        return;
    _s()._diskFullTold = true;
    emit _app.warnings(doz::tr("Máy gần hết chỗ trống, tin mới tạm không được lưu."));
}

bool StoreBinding::_storeOn() const
{
    return _store->state() == store::StoreState::open && !_storeOff;
}

void StoreBinding::_sawStoreFlag(const Account &account)
{
    const bool off = account.features.raw.value(QLatin1String("device_store_off")) == QJsonValue(true);
    if (off == _storeOff)
        return;
    _storeOff = off;
    detach(_app._localStore->write(kStoreOffKey, off ? QStringLiteral("1") : QString()), "store flag");
    if (off) {
        _recorder->reset();
        _s()._storeOpening = false;
        _s()._storeBooted = false;
        detach(_store->drop(), "store drop");
        _scheduleCacheWrite();
    } else if (_s()._entered) {
        detach(_openStore(), "store open");
    }
}

QCoro::Task<> StoreBinding::_openStore()
{
    if (_storeOff || _s()._storeOpening || !_app.user())
        co_return;
    _s()._storeOpening = true;
    auto guard = _app.guard();
    const qint64 userId = _app.user()->id;
    // The store imports the snapshot file at its first open, so a snapshot write must end first.
    if (auto pending = _cacheWrite; pending && !pending->done()) {
        auto waiter = SharedOutcome<Done>::wait(pending);
        co_await waiter;
    }
    if (!guard || _storeOff)
        co_return;
    auto open = _store->open(QString::number(userId) + QStringLiteral(".json"), _app.api->origin.toString(), userId);
    const std::optional<store::StoreBoot> boot = co_await open;
    if (!guard || !boot)
        co_return; // a failed open leaves the store out of use for this session
    if (_storeOff) {
        detach(_store->drop(), "store drop");
        co_return;
    }
    _s()._storeBooted = true;
    _recorder->load(boot->chats);
    if (_app.user())
        _bindStore(*_app.user());
    _storeOpened();
}

void StoreBinding::_storeOpened()
{
    detach(applyStoredLimit(_app._localStore, QPointer<store::DeviceStore>(_store.get())), "store limit");
    _scheduleCacheWrite();
}

QCoro::Task<> StoreBinding::_clearDeviceStore()
{
    // Reads that began before now may no longer write; what was recorded goes first.
    _recorder->clearAll();
    _flushStore();
    QPointer<store::DeviceStore> device(_store.get());
    auto clear = device->clearAll();
    co_await clear;
}

QCoro::Task<> StoreBinding::_clearDeviceChat(qint64 chat)
{
    _recorder->wipeChat(chat, true);
    _flushStore();
    co_return;
}

QCoro::Task<> StoreBinding::_rebuildDeviceStore()
{
    _recorder->clearAll();
    _recorder->load({});
    auto guard = _app.guard();
    QPointer<store::DeviceStore> device(_store.get());
    auto reopen = device->reopen();
    const std::optional<store::StoreBoot> boot = co_await reopen;
    // A failed reopen leaves the store unavailable with its reason.
    if (!boot || !guard || !device)
        co_return;
    _s()._storeBooted = true;
    if (_app.user())
        _bindStore(*_app.user());
    _storeOpened();
}

void StoreBinding::_scheduleCacheWrite()
{
    if (!_s()._entered || !_app.user() || _app.disposed() || _s()._flushTimer.isActive())
        return;
    // Later changes within the second do not move it: one flush per burst.
    _s()._flushTimer.start(kFlushDelayMs, [this] { _flushStore(); });
}

void StoreBinding::_flushStore()
{
    if (!_storeOn()) {
        // While the store is still opening everything stays queued for the first batch after it.
        if (_store->state() != store::StoreState::opening || _storeOff) {
            _s()._dirtySummaries.clear();
            _s()._dirtySet.clear();
            _s()._homesDirty = false;
            _recorder->discard();
            detach(flushChatCache(), "cache write");
        }
        return;
    }
    _s()._flushTimer.cancel();
    if (!_s()._entered || !_app.user() || _app.disposed())
        return;
    _bindStore(*_app.user());
    _recordSummaries();
    if (auto batch = _recorder->take(_app.generation()))
        _store->send(std::move(*batch));
}

QCoro::Task<> StoreBinding::_flushNow()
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

void StoreBinding::_storeEvicted()
{
    for (qint64 chat : _store->evictedChats())
        _recorder->fenceChat(chat);
}

QCoro::Task<bool> StoreBinding::_bootStoreFor(qint64 userId, QJsonObject cacheSession)
{
    if (_storeOff)
        co_return false;
    _s()._storeOpening = true;
    auto guard = _app.guard();
    auto open = _store->open(QString::number(userId) + QStringLiteral(".json"), _app.api->origin.toString(), userId);
    const std::optional<store::StoreBoot> boot = co_await open;
    if (!guard || !boot)
        co_return false;
    co_return _bootFromStore(*boot, userId, cacheSession);
}

bool StoreBinding::_bootFromStore(const store::StoreBoot &boot, qint64 userId, const QJsonObject &cacheSession)
{
    QList<ChatSummary> list;
    // One block of the final size: a summary is large, and a list of a thousand grown step by step
    // maps and touches a new block at every step.
    list.reserve(qsizetype(boot.chats.size()));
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
        detach(_store->drop(), "store drop");
        return false;
    }

    _s()._storeBooted = true;
    _recorder->load(boot.chats);
    _storeOpened();
    _s()._entered = true;

    Account account;
    account.id = userId;
    const QJsonValue username = cacheSession.value(QLatin1String("username"));
    const QJsonValue name = cacheSession.value(QLatin1String("name"));
    account.username = username.isString() ? username.toString() : QString();
    account.name = name.isString() ? name.toString() : QString();
    account.limits.fileBytes = kBootFileLimit;
    _app.setUser(account);

    // Replaying the stored rows marks no summary changed and records no row.
    _recorder->setLoading(true);
    for (const ChatSummary &row : std::as_const(list)) {
        _app.chatsState().learnPartner(row.chat);
        _app.chatsState()._sawReads(row.chat.id, row.read);
    }
    // The pins each chat had: the pin bar shows them before the server answers.
    for (const auto &[key, value] : boot.kept) {
        bool isChat = false;
        const qint64 chat = key.startsWith(QLatin1String("pins:")) ? key.mid(5).toLongLong(&isChat) : 0;
        if (isChat && !_app.chatsState().pinSnapshot(chat))
            _app.chatsState().putPins(chat, PinSnapshot::fromJson(value));
    }
    emit keptFromStore(boot.kept);
    _recorder->setLoading(false);

    _app.chatsState().setChats(std::move(list));
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        const auto reaches = boot.reachesStart.find(it.key());
        _app.chatsState().putWindow(it.key(), it.value(), reaches != boot.reachesStart.end() && reaches->second);
    }
    for (const auto &[chat, home] : boot.homes)
        _app.origins().recordHome(chat, home);
    for (const auto &[home, mark] : boot.marks) {
        // A stored mark also says the home offers a difference.
        _app.sync()._syncFor(home).took(SyncMark{mark.epoch, mark.pts});
    }
    emit bootedFromStore();
    _app.notifyListeners();
    return true;
}

QCoro::Task<> StoreBinding::_wipeChatCache()
{
    _s()._entered = false;
    _s()._flushTimer.cancel();
    QPointer<AppState> self(&_app); // the wipe runs to its end whatever the session
    try {
        auto unbind = endpoint::withDeadline(unbindCaches(_app._localStore, _cacheSessionKey(), _cacheWrite),
                                             kWipeWaitMs, [] { return CleanupTimedOut(); });
        co_await unbind;
    } catch (...) {
        debugPrint(QStringLiteral("zazazid: cache binding cleanup failed (")
                   + binding::typeName(std::current_exception()) + QStringLiteral(")"));
    }
    if (!self)
        co_return;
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
    if (storeError)
        std::rethrow_exception(storeError);
    if (cacheError)
        std::rethrow_exception(cacheError);
}

ChatCacheIdentity &StoreBinding::_snapshots()
{
    if (!_chatCache)
        _chatCache = chatCache();
    return *_chatCache;
}

} // namespace doz
