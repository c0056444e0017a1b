/*
 * Runs a private D-Bus session bus and a scripted notification service on it. privateTestBus()
 * starts the bus daemon and gives its address, which a test passes to FakeNotifications; start()
 * then exports the object and takes the service name. Calls from the bus arrive at the public
 * slots, which record them and keep `shown` up to date, while the test's own commands go out as
 * signals through emitSignal().
 */
#include "support/fake_notifications.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace doz::test {

namespace {

const QString fakeNotificationsName = QStringLiteral("org.freedesktop.Notifications");
const QString fakeNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

QString privateTestBus()
{
    // The static runs its initializer once, so a failed start is remembered as well: later calls
    // return "" without trying again.
    static const QString address = [] {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (exe.isEmpty())
            return QString();
        // Static because the daemon's config and socket lie in it; a local one would delete them
        // on return.
        static QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("bus.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                    .arg(dir.filePath(QStringLiteral("bus")))
                    .toUtf8());
        f.close();
        static QProcess *daemon = new QProcess; // ends with the application
        // A post routine is a plain function pointer, so the lambda can capture nothing and
        // reaches the process through the static. It runs while the application is being
        // destroyed, before the static directory goes.
        qAddPostRoutine([] {
            daemon->terminate();
            daemon->waitForFinished(5000);
            delete daemon;
        });
        // Without forking, the daemon stays this QProcess's own child, which terminate() can end.
        // It prints its address as a line on standard output, and that line is awaited below.
        daemon->start(exe, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address")});
        if (!daemon->waitForStarted(5000) || !daemon->waitForReadyRead(5000))
            return QString();
        return QString::fromUtf8(daemon->readLine()).trimmed();
    }();
    return address;
}

// The object's address makes the connection name unique among live fakes. With an equal name,
// connectToBus() would hand back the connection already open.
FakeNotifications::FakeNotifications(const QString &busAddress)
    : _bus(QDBusConnection::connectToBus(busAddress,
                                         QStringLiteral("fake-notifications-%1").arg(reinterpret_cast<quintptr>(this))))
{
}

FakeNotifications::~FakeNotifications()
{
    stop();
    // The name is saved first, since _bus is then replaced by an empty connection. That drops this
    // object's reference before the named connection is closed.
    const QString name = _bus.name();
    _bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(name);
}

bool FakeNotifications::start()
{
    if (!_bus.isConnected())
        return false;
    // The object is exported before the name is taken, so a client that sees the name finds the
    // object there. If only the name was refused, a second start() keeps the export and asks for
    // the name again.
    if (!_registered) {
        QDBusConnection::RegisterOptions options = QDBusConnection::ExportAllSlots;
        // Tests for a value, not for true: `inhibited` set to false still exports the property,
        // which then reads false.
        if (inhibited)
            options |= QDBusConnection::ExportAllProperties;
        _registered = _bus.registerObject(fakeNotificationsPath, this, options);
    }
    return _registered && _bus.registerService(fakeNotificationsName);
}

void FakeNotifications::stop()
{
    if (!_bus.isConnected())
        return;
    _bus.unregisterService(fakeNotificationsName);
    if (_registered)
        _bus.unregisterObject(fakeNotificationsPath);
    _registered = false;
}

void FakeNotifications::answerHeld()
{
    // The list is emptied before the replies go out, so no call is answered twice; with nothing
    // held this does nothing.
    for (const QDBusMessage &call : std::exchange(_held, {}))
        _bus.send(call.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("doz-tests"),
                                                QStringLiteral("1.0"), QStringLiteral("1.2")}));
}

QStringList FakeNotifications::GetCapabilities()
{
    return capabilities;
}

// Numbers start after 40: a first post gets 41, a post replacing 41 while it is shown gets 41
// again, and one replacing 7, which isn't shown, gets 42. onNotify runs before the return, so a
// signal sent from it goes out ahead of the answer that tells the client its number.
uint FakeNotifications::Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                               const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
{
    // As the daemons do: a number still on screen is replaced in place, any other gets a new one.
    const uint number = replaces != 0 && shown.contains(replaces) ? replaces : ++_next;
    posts.append({app, replaces, icon, summary, body, actions, hints, timeout, number});
    if (!shown.contains(number))
        shown.append(number);
    if (onNotify)
        onNotify(posts.constLast());
    return number;
}

void FakeNotifications::CloseNotification(uint number)
{
    // Each request is recorded, but only a number still on screen leads to a NotificationClosed
    // signal.
    closes.append(number);
    if (shown.contains(number))
        closed(number, 3); // closed by a call
}

void FakeNotifications::GetServerInformation(const QDBusMessage &call)
{
    ++informationCalls;
    // Stops Qt from replying by itself when the slot returns. Every call passes through _held, so
    // the first one to arrive after `slow` is cleared also answers those held earlier; clearing it
    // alone answers none.
    call.setDelayedReply(true);
    _held.append(call);
    if (!slow)
        answerHeld();
}

void FakeNotifications::invokeAction(uint number, const QString &action)
{
    // Neither checks that the number is shown nor closes it, so a test can act on a stale number
    // and must send the closing itself.
    emitSignal(QStringLiteral("ActionInvoked"), {number, action});
}

void FakeNotifications::reply(uint number, const QString &text)
{
    emitSignal(QStringLiteral("NotificationReplied"), {number, text});
}

void FakeNotifications::activationToken(uint number, const QString &token)
{
    emitSignal(QStringLiteral("ActivationToken"), {number, token});
}

void FakeNotifications::closeByUser(uint number)
{
    // Reason 2 means the user dismissed it. Unlike CloseNotification(), this sends the signal even
    // for a number that isn't on screen.
    closed(number, 2);
}

void FakeNotifications::closed(uint number, uint reason)
{
    shown.removeAll(number);
    emitSignal(QStringLiteral("NotificationClosed"), {number, reason});
}

void FakeNotifications::emitSignal(const QString &name, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createSignal(fakeNotificationsPath,
                                                      QStringLiteral("org.freedesktop.Notifications"), name);
    // The C++ type in each variant sets the D-Bus signature: a uint and a QString go out as "us",
    // so a number passed as int would change what receivers match on.
    message.setArguments(arguments);
    _bus.send(message);
}

} // namespace doz::test
