#pragma once

// The desktop notification of a call that rings here, with answer and decline, shown even while the
// window is hidden, and the notification a missed call leaves that opens the calls section.
// CallRingBinder turns the controller's incoming phase into ring and stop requests to a CallRinger;
// DesktopRinger shows them through the host bridge. The ring's sound is the call host's.

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "calls/native_calls.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class CallController;
class MacBridge;

class CallRinger : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CallRinger() override;

    // Shows the incoming-call notification; body none: the ringer's own.
    virtual QCoro::Task<> ring(CallInfo call, std::optional<QString> body = std::nullopt) = 0;
    // Takes it away.
    virtual QCoro::Task<> stop(QString callId) = 0;

signals:
    // A press on the notification's answer (true) or decline (false).
    void action(bool answer, const QString &callId);
};

// The notification id of a ringing call.
QString ringNotificationId(const QString &callId);

class DesktopRinger final : public CallRinger {
public:
    // The collaborators, held so that they can be replaced.
    using PictureLookup = std::function<QCoro::Task<std::optional<QString>>(BotInfo peer)>;
    using SilentNotice = std::function<QCoro::Task<bool>(QString title, QString body, QString id, BotInfo peer)>;
    using Forget = std::function<QCoro::Task<>(QString id)>;

    explicit DesktopRinger(QObject *parent = nullptr);
    ~DesktopRinger() override;

    QCoro::Task<> ring(CallInfo call, std::optional<QString> body = std::nullopt) override;
    QCoro::Task<> stop(QString callId) override;

    PictureLookup picture;
    MacBridge *bridge;
    SilentNotice silent;
    Forget forget;

private:
    QSet<QString> _ringing;
};

std::unique_ptr<DesktopRinger> platformRinger();

// What the binder asks of the app around it.
struct CallRingLinks {
    std::function<bool()> inFront;
    std::function<void()> openCalls;
    std::function<void()> bringToFront;
    // Posts the missed-call notification; onClick runs when it is clicked. Never fails.
    std::function<QCoro::Task<bool>(QString title, QString body, QString id, BotInfo peer,
                                    std::function<void()> onClick)>
        notifyMissed;
};

class CallRingBinder final : public QObject {
public:
    // Evaluates the controller once at once.
    CallRingBinder(CallController *controller, CallRinger *ringer, CallRingLinks links, QObject *parent = nullptr);
    ~CallRingBinder() override;

    // Stops listening and takes a running ring away without a missed-call notification.
    void dispose();
    // The call that rings here; empty when none.
    const QString &ringing() const { return _ringingId; }

private:
    void _changed();
    void _endRing(bool missed);
    void _pressed(bool answer, const QString &callId);

    QPointer<CallController> _controller;
    QPointer<CallRinger> _ringer;
    CallRingLinks _links;
    QString _ringingId;
    QString _name;
    std::optional<BotInfo> _peer;
    bool _disposed = false;
};

} // namespace doz
