#pragma once

// What this device keeps of the account's messages, as the settings see it: the bytes the stored
// messages take, how they divide among chats, the size limit the user chose (persisted under
// "zazazid.device-cache.limit-bytes", which the state also reads when it opens the store) and the
// three destructive operations on the store. The state object makes one model for the life of
// the process: NoDeviceCache when the device keeps nothing, else StoreDeviceCache.
//
//   DeviceCache &cache = app.deviceCache();
//   co_await cache.ready();
//   const qint64 bytes = co_await cache.messagesBytes();
//   cache.setLimitBytes(524288000); // persisted, and the store evicts against it

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>

#include "store/store_stats.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;
template<typename T>
class SharedOutcome;
struct Done;
namespace store {
class DeviceStore;
enum class StoreState;
} // namespace store

// A limit that is not one of the offered ones.
class DeviceCacheLimitError : public std::invalid_argument {
public:
    explicit DeviceCacheLimitError(std::optional<qint64> value);
    QString name() const { return QStringLiteral("limitBytes"); }
    std::optional<qint64> value;
};

class DeviceCache : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultLimit = 209'715'200;
    // The offered limits in the order the screens show them; none is no limit.
    static const QList<std::optional<qint64>> &allowedLimits();

    ~DeviceCache() override;

    // Completes once the stored limit was read (at once afterwards); never fails.
    QCoro::Task<> ready();
    bool isReady() const;
    // The limit in force: 200 MiB until the stored one is read; none is no limit.
    std::optional<qint64> limitBytes() const { return _limit; }
    // Throws DeviceCacheLimitError for anything but the offered values (0 included: none means no
    // limit). Persists in call order; the store model also hands it to the store.
    void setLimitBytes(std::optional<qint64> bytes);
    // Completes when every limit write asked so far is done.
    QCoro::Task<> written();

    // Only the store model notifies (changed), and only when the store's state changes.
    virtual bool observable() const { return false; }
    // The store the figures come from; none for the model that keeps nothing.
    virtual store::DeviceStore *store() const { return nullptr; }
    virtual QCoro::Task<qint64> messagesBytes() = 0;
    virtual QCoro::Task<QList<store::StoreChatSize>> chatSizes() = 0;
    virtual QCoro::Task<> clear() = 0;
    virtual QCoro::Task<> clearChat(qint64 chatId) = 0;
    virtual QCoro::Task<> rebuild() = 0;
    virtual void dispose() {}

signals:
    void changed();

protected:
    DeviceCache(LocalStore *local, QObject *parent);
    // Starts the limit load; called by the constructors of the models.
    void _start();
    virtual void _limitSet(std::optional<qint64>) {}

private:
    QCoro::Task<> _loadLimit();
    static QCoro::Task<> _write(LocalStore *local, std::shared_ptr<SharedOutcome<Done>> previous,
                                std::shared_ptr<SharedOutcome<Done>> mine, QString text);

    LocalStore *_local;
    std::optional<qint64> _limit = kDefaultLimit;
    bool _userSet = false;
    std::shared_ptr<SharedOutcome<Done>> _ready;
    std::shared_ptr<SharedOutcome<Done>> _writes;
};

// Keeps nothing: 0 bytes, no chats, operations without effect, never a notification.
class NoDeviceCache final : public DeviceCache {
    Q_OBJECT
public:
    explicit NoDeviceCache(LocalStore *local, QObject *parent = nullptr);
    QCoro::Task<qint64> messagesBytes() override;
    QCoro::Task<QList<store::StoreChatSize>> chatSizes() override;
    QCoro::Task<> clear() override;
    QCoro::Task<> clearChat(qint64 chatId) override;
    QCoro::Task<> rebuild() override;
};

// Over the device store: fresh stats on every ask, the state's callbacks for the operations, and a
// notification whenever the store's state changes (open, unavailable ...).
class StoreDeviceCache final : public DeviceCache {
    Q_OBJECT
public:
    struct Operations {
        std::function<QCoro::Task<>()> clear;
        std::function<QCoro::Task<>(qint64 chatId)> clearChat;
        std::function<QCoro::Task<>()> rebuild;
    };

    StoreDeviceCache(LocalStore *local, store::DeviceStore *store, Operations operations, QObject *parent = nullptr);
    ~StoreDeviceCache() override;

    bool observable() const override { return true; }
    store::DeviceStore *store() const override;
    QCoro::Task<qint64> messagesBytes() override;
    QCoro::Task<QList<store::StoreChatSize>> chatSizes() override;
    QCoro::Task<> clear() override;
    QCoro::Task<> clearChat(qint64 chatId) override;
    QCoro::Task<> rebuild() override;
    void dispose() override;
    // Puts other operations in (tests).
    void _setOperations(Operations operations) { _operations = std::move(operations); }

protected:
    void _limitSet(std::optional<qint64> bytes) override;

private:
    void _stateChanged();

    QPointer<store::DeviceStore> _store;
    Operations _operations;
    store::StoreState _lastState;
    QMetaObject::Connection _listener;
};

} // namespace doz
