#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace doz::test {

// A session bus of this test process's own, started once (dbus-daemon); "" when none could be
// started. Parallel test programs never meet on it.
QString privateTestBus();

// The desktop's notification daemon as the tests script it, on a connection of its own to a test
// bus: it answers with the capabilities it is given, records every call, sends the daemon's signals
// on command, and can be absent (it gives up the name) or slow (it holds its server information).
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibitedNow)
public:
    struct Posted {
        QString app;
        uint replaces = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        uint number = 0; // what the daemon answered
    };

    explicit FakeNotifications(const QString &busAddress);
    ~FakeNotifications() override;

    // Takes the daemon's name; false when the bus refused.
    bool start();
    // Gives the name up, as a daemon that exits.
    void stop();

    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    // The daemon's "do not disturb" switch; none: the daemon has no such property. Set before start().
    std::optional<bool> inhibited;
    // Holds GetServerInformation unanswered until answerHeld().
    bool slow = false;
    void answerHeld();

    // What the daemon was asked.
    QList<Posted> posts;
    QList<uint> closes;
    int informationCalls = 0;
    // Numbers of the notifications on screen.
    QList<uint> shown;
    // Hears each post as it arrives.
    std::function<void(const Posted &post)> onNotify;

    // The daemon's signals, as a user's answer makes them.
    void invokeAction(uint number, const QString &action);
    void reply(uint number, const QString &text);
    void activationToken(uint number, const QString &token);
    void closeByUser(uint number);

    bool inhibitedNow() const { return inhibited.value_or(false); }

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout);
    void CloseNotification(uint number);
    void GetServerInformation(const QDBusMessage &call);

private:
    void emitSignal(const QString &name, const QVariantList &arguments);
    void closed(uint number, uint reason);

    QDBusConnection _bus;
    uint _next = 40; // numbers other clients already took
    QList<QDBusMessage> _held;
    bool _registered = false;
};

} // namespace doz::test
