/*
 * Spreads the host's network events to its listeners over one method channel. listen() and
 * attach() may come in either order: watching starts once there are both a channel and a listener,
 * and stops when the last listener is destroyed. Host calls arrive in the handler set by _start()
 * and are passed on as changed(true) or changed(false).
 */
#include "net/network_back_io.h"

#include "base/detach.h"
#include "engine/method_channel.h"

namespace doz {

namespace {

// Channel and method are taken by value, so the call keeps its own copies when attach() replaces
// the channel meanwhile.
QCoro::Task<> sendToHost(engine::MethodChannel channel, QString method)
{
    try {
        auto call = channel.invokeMethod(method);
        co_await call;
    } catch (...) {
        // Without a host behind the channel the stream simply never hears anything.
    }
}

} // namespace

NetworkChanges &NetworkChanges::shared()
{
    static NetworkChanges *source = new NetworkChanges; // lives as long as the process
    return *source;
}

NetworkChanges::NetworkChanges(engine::Messenger *messenger)
{
    attach(messenger);
}

NetworkChanges::~NetworkChanges()
{
    // The handler captures this, so it must not stay behind on the messenger.
    if (_channel && _watching)
        _channel->setMethodCallHandler({});
}

void NetworkChanges::attach(engine::Messenger *messenger)
{
    if (!messenger)
        return;
    if (_channel && _watching)
        _channel->setMethodCallHandler({});
    // Without this reset _start() would return early, and the new channel would get no handler and
    // no "watch".
    _watching = false;
    _channel = std::make_unique<engine::MethodChannel>(messenger, channelName, engine::Side::App);
    if (!_listeners.isEmpty())
        _start();
}

NetworkEvents *NetworkChanges::listen(QObject *parent)
{
    auto *listener = new NetworkEvents(parent);
    _listeners.append(listener);
    // When destroyed is emitted the NetworkEvents part is already gone: the pointer may be
    // compared, not used.
    QObject::connect(listener, &QObject::destroyed, &_guard, [this, listener] { _dropListener(listener); });
    if (_listeners.size() == 1)
        _start();
    return listener;
}

void NetworkChanges::_dropListener(NetworkEvents *gone)
{
    if (!_listeners.removeOne(gone))
        return;
    if (_listeners.isEmpty())
        _stop();
}

void NetworkChanges::_start()
{
    if (!_channel || _watching)
        return;
    _watching = true;
    // The handler is set before "watch" is sent, so an event that follows at once is heard.
    _channel->setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<QVariant> {
        _hostEvent(method);
        co_return QVariant();
    });
    _send(QStringLiteral("watch"));
}

void NetworkChanges::_stop()
{
    if (!_channel || !_watching)
        return;
    _watching = false;
    _channel->setMethodCallHandler({});
    _send(QStringLiteral("unwatch"));
}

void NetworkChanges::_hostEvent(const QString &method)
{
    const bool back = method == QLatin1String("back");
    if (!back && method != QLatin1String("away"))
        return;
    // A listener may cancel while the event is told: tell the ones there when it arrived.
    const QList<QPointer<NetworkEvents>> listeners(_listeners.cbegin(), _listeners.cend());
    for (const QPointer<NetworkEvents> &listener : listeners) {
        if (listener)
            emit listener->changed(back);
    }
}

void NetworkChanges::_send(const QString &method)
{
    detach(sendToHost(*_channel, method), "network watch");
}

NetworkEvents *networkChanges(QObject *parent)
{
    return NetworkChanges::shared().listen(parent);
}

} // namespace doz
