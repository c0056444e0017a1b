/*
 * Passes named method calls between the app side and the host side through a Messenger, which maps
 * side and channel name to a handler. A MethodChannel registers handlers for its own side and
 * calls those of the other. Arguments and answers are copied, and event loop turns before and
 * after the handler keep it from running in the caller's stack.
 */
#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>

namespace doz::engine {

// The text is built from the members, since the parameters have been moved from; code and message
// must therefore be declared before _what.
PlatformError::PlatformError(QString code_, QString message_, QVariant details_)
    : code(std::move(code_)), message(std::move(message_)), details(std::move(details_)),
      _what((code + QStringLiteral(": ") + message).toUtf8())
{
}

NotImplemented::NotImplemented(QString method_)
    : method(std::move(method_)), _what(("not implemented: " + method).toUtf8())
{
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

// The prefix gives both ends of one channel a slot each, such as "app:x" and "host:x".
static QString handlerKey(const QString &channel, Side side)
{
    return (side == Side::App ? QStringLiteral("app:") : QStringLiteral("host:")) + channel;
}

void Messenger::setHandler(const QString &channel, Side side, MethodHandler handler)
{
    if (handler)
        _handlers.insert(handlerKey(channel, side), std::move(handler));
    else
        _handlers.remove(handlerKey(channel, side));
}

MethodHandler Messenger::handler(const QString &channel, Side side) const
{
    return _handlers.value(handlerKey(channel, side));
}

MethodChannel::MethodChannel(Messenger *messenger, QString name, Side side)
    : _messenger(messenger), _name(std::move(name)), _side(side)
{
}

void MethodChannel::setMethodCallHandler(MethodHandler handler)
{
    if (_messenger)
        _messenger->setHandler(_name, _side, std::move(handler));
}

namespace {
struct NextTurnAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QTimer::singleShot(0, QCoreApplication::instance(), [h]() mutable { h.resume(); });
    }
    void await_resume() const noexcept {}
};

// Deep-copies containers so that neither side can observe the other's later changes, even through
// shared data.
QVariant copied(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const auto in = value.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it)
            out.insert(it.key(), copied(it.value()));
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const auto &item : value.toList())
            out.append(copied(item));
        return out;
    }
    case QMetaType::QString: {
        const QString s = value.toString();
        // Built from the characters to get a buffer of its own; a plain QString copy would share
        // it.
        return QString(s.constData(), s.size());
    }
    default:
        return value;
    }
}
} // namespace

QCoro::Task<> nextTurn()
{
    co_await NextTurnAwaiter{};
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    // Copied before the first suspension, so the caller may change its containers straight away.
    const QVariant sent = copied(arguments);
    // The channel may be destroyed while this coroutine is suspended, so all it needs later is
    // copied into locals and the messenger is watched by a QPointer.
    QPointer<Messenger> messenger = _messenger;
    const QString name = _name;
    const Side other = _side == Side::App ? Side::Host : Side::App;

    co_await nextTurn();
    // Looked up after the turn, so a handler set meanwhile counts. The local copy also keeps the
    // callable alive while its task runs, even if it is replaced.
    MethodHandler handler = messenger ? messenger->handler(name, other) : MethodHandler{};
    if (!handler) {
        co_await nextTurn();
        throw NotImplemented(method);
    }
    // A catch block cannot contain co_await, so the exception is stored and rethrown after the
    // closing turn.
    std::exception_ptr failure;
    QVariant answer;
    try {
        auto handled = handler(method, sent);
        const QVariant result = co_await std::move(handled);
        answer = copied(result);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await nextTurn();
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

} // namespace doz::engine
