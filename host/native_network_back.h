#pragma once

#include "engine/method_channel.h"

#include <QNetworkInformation>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace doz::host {

// One watch of the machine's network path: reports reachability as it learns it, the current
// value first when it knows one.
class NetworkMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;

signals:
    void reported(QNetworkInformation::Reachability reachability);
};

// Qt's reachability backend, the one the desktop offers ("networkmanager" or "glib" on Debian).
// Without a backend it never reports.
class ReachabilityMonitor final : public NetworkMonitor {
    Q_OBJECT
public:
    using NetworkMonitor::NetworkMonitor;
    void start() override;

private:
    void _load();
};

// The watcher behind "com.radidazovi.zazazid/network": "watch" starts a monitor, "unwatch"
// stops it; the host tells the App "away" when the path is not usable and "back" when it is
// usable again. A LAN-only path counts as usable, a link-local one does not.
class NativeNetworkBack : public QObject {
    Q_OBJECT
public:
    static inline const QString channelName = QStringLiteral("com.radidazovi.zazazid/network");
    using MonitorFactory = std::function<std::unique_ptr<NetworkMonitor>()>;

    explicit NativeNetworkBack(engine::Messenger *messenger, MonitorFactory makeMonitor = {});
    ~NativeNetworkBack() override;

    void watch();
    void unwatch();
    // Removes the handler of the channel (at termination and before a new binding).
    void detach();
    bool watching() const { return _monitor != nullptr; }
    std::optional<bool> wasSatisfied() const { return _wasSatisfied; }

private:
    void _report(quint64 generation, QNetworkInformation::Reachability reachability);
    void _tell(const QString &method);

    engine::MethodChannel _channel;
    MonitorFactory _makeMonitor;
    std::unique_ptr<NetworkMonitor> _monitor;
    // Which monitor may still report: a stopped or replaced one's late report is ignored.
    quint64 _generation = 0;
    std::optional<bool> _wasSatisfied;
};

} // namespace doz::host
