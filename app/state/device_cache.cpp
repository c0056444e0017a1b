/*
 * Loads and saves the user's size limit for stored messages, and answers questions about their
 * size and requests to delete them. The base class holds the limit in force, an outcome that
 * completes when the stored limit was read, and the tail of a chain of writes. A model's
 * constructor starts the load; a new limit takes effect in memory at once, joins the write chain,
 * and then goes to the model's own hook. One model answers with nothing; the other asks the device
 * store and runs the operations it was given.
 */
#include "state/device_cache.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "state/store_binding_util.h"
#include "store/device_store.h"
#include "store/device_store_ops.h"

#include <exception>
#include <utility>

namespace doz {

namespace {

const QString kLimitKey = QStringLiteral("zazazid.device-cache.limit-bytes");

// Already completed, so the first write in the chain has nothing to wait for.
std::shared_ptr<SharedOutcome<Done>> doneOutcome()
{
    auto outcome = std::make_shared<SharedOutcome<Done>>();
    outcome->succeed(Done{});
    return outcome;
}

// The store takes the new limit without the caller waiting; a failure is only reported.
QCoro::Task<> tellStore(QPointer<store::DeviceStore> device, std::optional<qint64> bytes)
{
    if (!device)
        co_return;
    try {
        auto set = device->setLimit(bytes);
        co_await set;
    } catch (...) {
        zlog(QStringLiteral("store limit"), binding::typeName(std::current_exception()));
    }
}

} // namespace

DeviceCacheLimitError::DeviceCacheLimitError(std::optional<qint64> value)
    : std::invalid_argument("Expected 100 MB, 200 MB, 500 MB, 1 GB, or null"), value(value)
{
}

const QList<std::optional<qint64>> &DeviceCache::allowedLimits()
{
    static const QList<std::optional<qint64>> limits{104'857'600, 209'715'200, 524'288'000, 1'073'741'824,
                                                     std::nullopt};
    return limits;
}

DeviceCache::DeviceCache(LocalStore *local, QObject *parent)
    : QObject(parent), _local(local), _ready(std::make_shared<SharedOutcome<Done>>()), _writes(doneOutcome())
{
}

DeviceCache::~DeviceCache()
{
    // Waiters of a load that can no longer finish are let go.
    if (!_ready->done())
        _ready->succeed(Done{});
}

// The load is detached, so a constructor returns while the default limit is still in force.
void DeviceCache::_start()
{
    detach(_loadLimit(), "device cache limit");
}

QCoro::Task<> DeviceCache::_loadLimit()
{
    // The model may be deleted during the read. The guard covers its fields, and the separate
    // reference keeps the outcome alive for its waiters.
    QPointer<DeviceCache> self(this);
    const std::shared_ptr<SharedOutcome<Done>> ready = _ready;
    try {
        LocalStore *local = _local;
        auto read = local->read(kLimitKey);
        const std::optional<QString> stored = co_await read;
        // A limit chosen while the read was pending wins: if 524288000 is set before a stored
        // 209715200 arrives, 524288000 stays.
        if (self && !_userSet)
            _limit = store::storeLimitFrom(stored);
    } catch (...) {
        // The limit stays as it is.
    }
    // The destructor may have completed the outcome already.
    if (!ready->done())
        ready->succeed(Done{});
}

QCoro::Task<> DeviceCache::ready()
{
    const std::shared_ptr<SharedOutcome<Done>> ready = _ready;
    co_await SharedOutcome<Done>::wait(ready);
}

// True once the read has ended, even if it failed and left the limit as it was.
bool DeviceCache::isReady() const
{
    return _ready->done();
}

void DeviceCache::setLimitBytes(std::optional<qint64> bytes)
{
    // Checked before anything changes, so a refused value leaves the limit, the write chain and
    // the store untouched.
    if (!allowedLimits().contains(bytes))
        throw DeviceCacheLimitError(bytes);
    _userSet = true;
    _limit = bytes;
    auto mine = std::make_shared<SharedOutcome<Done>>();
    // The new outcome becomes the tail and this write waits for the old one. Of two quick calls,
    // the second is therefore written last and its value stays. No limit is written as "0", a
    // value that callers themselves may not pass.
    detach(_write(_local, std::exchange(_writes, mine), mine, QString::number(bytes.value_or(0))),
           "device cache limit");
    _limitSet(bytes);
}

QCoro::Task<> DeviceCache::_write(LocalStore *local, std::shared_ptr<SharedOutcome<Done>> previous,
                                  std::shared_ptr<SharedOutcome<Done>> mine, QString text)
{
    co_await SharedOutcome<Done>::wait(previous);
    try {
        // The key-value store outlives the model (both belong to the process); a failed write is
        // dropped and the chain goes on.
        auto write = local->write(kLimitKey, text);
        co_await write;
    } catch (...) {
    }
    // Completed after a failed write too; otherwise later writes and written() would wait forever.
    mine->succeed(Done{});
}

QCoro::Task<> DeviceCache::written()
{
    // Each write waits for the one before, so the tail stands for all earlier ones. Writes asked
    // after this point are not waited for.
    const std::shared_ptr<SharedOutcome<Done>> last = _writes;
    co_await SharedOutcome<Done>::wait(last);
}

// ---- The model that keeps nothing ----

NoDeviceCache::NoDeviceCache(LocalStore *local, QObject *parent) : DeviceCache(local, parent)
{
    // The limit is still loaded and saved here, but the inherited hook tells no store.
    _start();
}

QCoro::Task<qint64> NoDeviceCache::messagesBytes()
{
    co_return 0;
}

QCoro::Task<QList<store::StoreChatSize>> NoDeviceCache::chatSizes()
{
    co_return QList<store::StoreChatSize>();
}

QCoro::Task<> NoDeviceCache::clear()
{
    co_return;
}

QCoro::Task<> NoDeviceCache::clearChat(qint64)
{
    co_return;
}

QCoro::Task<> NoDeviceCache::rebuild()
{
    co_return;
}

// ---- The model over the device store ----

StoreDeviceCache::StoreDeviceCache(LocalStore *local, store::DeviceStore *store, Operations operations, QObject *parent)
    : DeviceCache(local, parent), _store(store), _operations(std::move(operations)), _lastState(store->state())
{
    _start();
    _listener = connect(store, &store::DeviceStore::stateChanged, this, [this] { _stateChanged(); });
}

StoreDeviceCache::~StoreDeviceCache()
{
    dispose();
}

store::DeviceStore *StoreDeviceCache::store() const
{
    return _store.data();
}

void StoreDeviceCache::dispose()
{
    disconnect(_listener);
    disconnect(this, &DeviceCache::changed, nullptr, nullptr);
}

void StoreDeviceCache::_stateChanged()
{
    // A signal that repeats the last seen state is dropped, so listeners hear only real changes.
    if (!_store || _store->state() == _lastState)
        return;
    _lastState = _store->state();
    emit changed();
}

void StoreDeviceCache::_limitSet(std::optional<qint64> bytes)
{
    detach(tellStore(_store, bytes), "store limit");
}

QCoro::Task<qint64> StoreDeviceCache::messagesBytes()
{
    QPointer<store::DeviceStore> device = _store;
    // A store that is already gone counts as 0 bytes.
    if (!device)
        co_return 0;
    auto stats = device->stats();
    const store::StoreStats figures = co_await stats;
    co_return figures.bytes; // co_return-ok: a const value copies
}

QCoro::Task<QList<store::StoreChatSize>> StoreDeviceCache::chatSizes()
{
    QPointer<store::DeviceStore> device = _store;
    if (!device)
        co_return QList<store::StoreChatSize>();
    auto stats = device->stats();
    const store::StoreStats figures = co_await stats;
    co_return figures.chats; // co_return-ok: a const value copies
}

QCoro::Task<> StoreDeviceCache::clear()
{
    // Unlike a failed limit update, an exception from the operation reaches the caller. An unset
    // callback throws std::bad_function_call.
    auto run = _operations.clear();
    co_await std::move(run);
}

QCoro::Task<> StoreDeviceCache::clearChat(qint64 chatId)
{
    auto run = _operations.clearChat(chatId);
    co_await std::move(run);
}

QCoro::Task<> StoreDeviceCache::rebuild()
{
    auto run = _operations.rebuild();
    co_await std::move(run);
}

} // namespace doz
