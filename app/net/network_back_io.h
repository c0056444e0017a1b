#pragma once

// The App's side of the host's network watch ("com.radidazovi.zazazid/network"): one shared
// source whose first listener switches the host's watching on and whose last one switches it off.

#include "net/network_events.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

namespace doz {

namespace engine {
class Messenger;
class MethodChannel;
} // namespace engine

class NetworkChanges {
public:
    static inline const QString channelName = QStringLiteral("com.radidazovi.zazazid/network");

    // The one source of the process, bound by the program's entry.
    static NetworkChanges &shared();

    explicit NetworkChanges(engine::Messenger *messenger = nullptr);
    ~NetworkChanges();
    NetworkChanges(const NetworkChanges &) = delete;
    NetworkChanges &operator=(const NetworkChanges &) = delete;

    // Binds the source to the engine's messenger; listeners already there start watching.
    void attach(engine::Messenger *messenger);

    // A new listener, owned by parent: it hears every event until it is destroyed, which cancels it.
    NetworkEvents *listen(QObject *parent);
    int listeners() const { return int(_listeners.size()); }

private:
    void _start();
    void _stop();
    void _dropListener(NetworkEvents *gone);
    void _hostEvent(const QString &method);
    void _send(const QString &method);

    // The context of the listeners' connections: they end with the source.
    QObject _guard;
    std::unique_ptr<engine::MethodChannel> _channel;
    QList<NetworkEvents *> _listeners;
    bool _watching = false;
};

// A new listener of the shared source.
NetworkEvents *networkChanges(QObject *parent);

} // namespace doz
