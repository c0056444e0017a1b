#include "host/native_network_back.h"

#include "base/detach.h"

#include <QTimer>

namespace doz::host {

namespace {

// Loading a backend maps a plugin and asks the system bus: it waits until the first frames are
// out, as a change within the first second of a start cannot be told from the start anyway.
constexpr int kBackendLoadAfterMs = 1000;

bool usablePath(QNetworkInformation::Reachability reachability)
{
    return reachability == QNetworkInformation::Reachability::Online
           || reachability == QNetworkInformation::Reachability::Site;
}

QCoro::Task<> tellApp(engine::MethodChannel channel, QString method)
{
    try {
        auto call = channel.invokeMethod(method);
        co_await call;
    } catch (...) {
        // The host tells whether or not anyone listens; an unanswered call changes nothing here.
    }
}

} // namespace

void ReachabilityMonitor::start()
{
    if (QNetworkInformation::instance())
        _load();
    else
        QTimer::singleShot(kBackendLoadAfterMs, this, [this] { _load(); });
}

void ReachabilityMonitor::_load()
{
    if (!QNetworkInformation::instance()
        && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!info)
        return;
    connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkMonitor::reported);
    emit reported(info->reachability());
}

NativeNetworkBack::NativeNetworkBack(engine::Messenger *messenger, MonitorFactory makeMonitor)
    : _channel(messenger, channelName, engine::Side::Host), _makeMonitor(std::move(makeMonitor))
{
    if (!_makeMonitor)
        _makeMonitor = [] { return std::make_unique<ReachabilityMonitor>(); };
    QPointer<NativeNetworkBack> self(this);
    _channel.setMethodCallHandler([self](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("watch")) {
            if (self)
                self->watch();
            co_return QVariant();
        }
        if (method == QLatin1String("unwatch")) {
            if (self)
                self->unwatch();
            co_return QVariant();
        }
        throw engine::NotImplemented(method);
    });
}

NativeNetworkBack::~NativeNetworkBack()
{
    unwatch();
    detach();
}

void NativeNetworkBack::watch()
{
    if (_monitor)
        return;
    _monitor = _makeMonitor();
    _wasSatisfied.reset();
    const quint64 generation = ++_generation;
    connect(_monitor.get(), &NetworkMonitor::reported, this,
            [this, generation](QNetworkInformation::Reachability reachability) { _report(generation, reachability); });
    _monitor->start();
}

void NativeNetworkBack::unwatch()
{
    ++_generation;
    _monitor.reset();
    _wasSatisfied.reset();
}

void NativeNetworkBack::detach()
{
    _channel.setMethodCallHandler({});
}

void NativeNetworkBack::_report(quint64 generation, QNetworkInformation::Reachability reachability)
{
    if (generation != _generation || !_monitor)
        return;
    // Unknown is no report at all: a backend that cannot tell must not send the App reconnecting.
    if (reachability == QNetworkInformation::Reachability::Unknown)
        return;
    const bool satisfied = usablePath(reachability);
    if (!_wasSatisfied) {
        _wasSatisfied = satisfied;
        if (!satisfied)
            _tell(QStringLiteral("away"));
        return;
    }
    if (*_wasSatisfied == satisfied)
        return;
    _wasSatisfied = satisfied;
    _tell(satisfied ? QStringLiteral("back") : QStringLiteral("away"));
}

void NativeNetworkBack::_tell(const QString &method)
{
    ::doz::detach(tellApp(_channel, method), "network event");
}

} // namespace doz::host
