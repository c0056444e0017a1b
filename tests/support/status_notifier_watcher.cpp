#include "support/status_notifier_watcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QSemaphore>
#include <QThread>

namespace doz::test {

namespace {

// The watcher's D-Bus face: the methods and properties a tray item and a panel use.
class WatcherObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit WatcherObject(std::shared_ptr<StatusNotifierWatcher::State> state) : _state(std::move(state)) {}

    QStringList registeredItems() const
    {
        QMutexLocker lock(&_state->mutex);
        return _state->items;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &serviceOrPath, const QDBusMessage &message)
    {
        // An item names its bus name, or only its path (then the sender is the bus name).
        const QString item = serviceOrPath.startsWith(QLatin1Char('/')) ? message.service() + serviceOrPath
                                                                        : serviceOrPath;
        {
            QMutexLocker lock(&_state->mutex);
            if (!_state->items.contains(item))
                _state->items.append(item);
        }
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString &) { emit StatusNotifierHostRegistered(); }

signals:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    std::shared_ptr<StatusNotifierWatcher::State> _state;
};

// Serves the watcher on a connection of its own until asked to quit.
class WatcherThread : public QThread {
public:
    WatcherThread(std::shared_ptr<StatusNotifierWatcher::State> state, QString name)
        : _state(std::move(state)), _name(std::move(name))
    {
    }
    QSemaphore ready;
    bool owned = false;

protected:
    void run() override
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, _name);
        WatcherObject watcher(_state);
        owned = bus.isConnected()
                && bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                          | QDBusConnection::ExportAllSignals)
                && bus.registerService(StatusNotifierWatcher::service);
        const bool serve = owned;
        ready.release();
        if (serve)
            exec();
        bus.unregisterService(StatusNotifierWatcher::service);
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

private:
    std::shared_ptr<StatusNotifierWatcher::State> _state;
    QString _name;
};

} // namespace

StatusNotifierWatcher::StatusNotifierWatcher()
    : _connectionName(QStringLiteral("doz-test-watcher-%1").arg(quintptr(this), 0, 16))
{
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    auto *thread = new WatcherThread(_state, _connectionName);
    _thread = thread;
    thread->start();
    thread->ready.acquire();
    _running = thread->owned;
}

StatusNotifierWatcher::~StatusNotifierWatcher()
{
    if (_thread) {
        _thread->quit();
        _thread->wait();
        delete _thread;
    }
    QDBusConnection::disconnectFromBus(_connectionName);
}

QStringList StatusNotifierWatcher::items() const
{
    QMutexLocker lock(&_state->mutex);
    return _state->items;
}

QDBusConnection StatusNotifierWatcher::connection() const
{
    return QDBusConnection(_connectionName);
}

} // namespace doz::test

#include "status_notifier_watcher.moc"
