#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

namespace doz::engine {

// The other side answered with an error of its own.
class PlatformError : public std::exception {
public:
    PlatformError(QString code, QString message, QVariant details = {});
    const char *what() const noexcept override { return _what.constData(); }

    QString code;
    QString message;
    QVariant details;

private:
    QByteArray _what;
};

// No handler on the other side knows the method.
class NotImplemented : public std::exception {
public:
    explicit NotImplemented(QString method);
    const char *what() const noexcept override { return _what.constData(); }

    QString method;

private:
    QByteArray _what;
};

// Which end of a channel a handle speaks for.
enum class Side { App, Host };

// A handler answers one call: it may finish at once or later, and it throws PlatformError
// or NotImplemented to fail the call.
using MethodHandler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

// Holds the handlers of every channel, one per channel and side. The host owns one and hands it to the App.
class Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject *parent = nullptr);

    void setHandler(const QString &channel, Side side, MethodHandler handler);
    MethodHandler handler(const QString &channel, Side side) const;

private:
    QHash<QString, MethodHandler> _handlers;
};

// A named method channel as seen from one side. Calls go to the other side's handler and are
// always delivered through the event loop, never inside invokeMethod; arguments and answers are
// copied values.
class MethodChannel {
public:
    MethodChannel(Messenger *messenger, QString name, Side side);

    const QString &name() const { return _name; }
    Side side() const { return _side; }

    // Sets (or, with an empty function, removes) this side's handler.
    void setMethodCallHandler(MethodHandler handler);

    // Calls the other side. Throws NotImplemented when it has no handler or does not know the
    // method, and PlatformError when it fails the call.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

private:
    QPointer<Messenger> _messenger;
    QString _name;
    Side _side;
};

// Suspends until the event loop's next turn.
QCoro::Task<> nextTurn();

} // namespace doz::engine
