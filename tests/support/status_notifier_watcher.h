#pragma once

// The tests' own status-notifier watcher on the session bus: the service a desktop's panel runs so
// that programs can show tray items over D-Bus. It records the items that register and says a host
// is there to show them. It answers from a thread of its own, so a program that asks it with a
// blocking call on its main thread is answered.

#include <QDBusConnection>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

class QThread;

namespace doz::test {

class StatusNotifierWatcher {
public:
    static inline const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");

    StatusNotifierWatcher();
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher &) = delete;
    StatusNotifierWatcher &operator=(const StatusNotifierWatcher &) = delete;

    // The watcher's name is owned on the bus (false without a session bus, or when another owns it).
    bool running() const { return _running; }
    // The items registered so far, as "bus name" and "bus name/path" forms sent to the watcher.
    QStringList items() const;
    // The watcher's own connection, for calls to the items that must not go through the caller's.
    QDBusConnection connection() const;

    struct State {
        QMutex mutex;
        QStringList items;
    };

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
    QThread *_thread = nullptr;
    QString _connectionName;
    bool _running = false;
};

} // namespace doz::test
