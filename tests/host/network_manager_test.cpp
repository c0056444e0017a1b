// The desktop's own reachability backend behind the watcher: Qt's NetworkManager backend reading
// a stand-in NetworkManager on a private bus that serves as the system bus. Only its own test
// process runs it (DOZ_TEST_NM): a process joins the system bus once.

#include "engine/method_channel.h"
#include "host/native_network_back.h"
#include "support/test_helpers.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QNetworkInformation>
#include <QProcess>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::test::spinUntil;

namespace network_manager_test {

constexpr auto kService = "org.freedesktop.NetworkManager";
constexpr auto kPath = "/org/freedesktop/NetworkManager";

// The properties the backend reads; the state numbers are NetworkManager's own. It answers on a
// thread of its own: the backend reads the properties with a call that blocks its thread.
class StandInNetworkManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ state)
    Q_PROPERTY(uint Connectivity READ connectivity)
public:
    static constexpr uint kConnectedGlobal = 70;
    static constexpr uint kDisconnected = 20;

    explicit StandInNetworkManager(QDBusConnection bus) : _bus(bus) {}
    uint state() const { return _state; }
    // Computed from the state so that the two properties cannot disagree: 70 gives 4, and 20 gives
    // 1.
    uint connectivity() const { return _state == kConnectedGlobal ? 4 : 1; }

    // Stores the value before it sends anything, so a receiver that answers a signal by reading
    // the properties back gets the new state. The test calls this from its own thread while
    // property reads are served on the answering thread, which is why the state is atomic.
    void setState(uint state)
    {
        _state = state;
        const QVariantMap changed{{QStringLiteral("State"), QVariant::fromValue(state)},
                                  {QStringLiteral("Connectivity"), QVariant::fromValue(connectivity())}};
        QDBusMessage standard = QDBusMessage::createSignal(QString::fromLatin1(kPath),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("PropertiesChanged"));
        standard << QString::fromLatin1(kService) << changed << QStringList();
        _bus.send(standard);
        // NetworkManager also sends its own older form; a backend may listen to either.
        QDBusMessage own = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kService),
                                                      QStringLiteral("PropertiesChanged"));
        own << changed;
        _bus.send(own);
        QDBusMessage stateChanged = QDBusMessage::createSignal(
            QString::fromLatin1(kPath), QString::fromLatin1(kService), QStringLiteral("StateChanged"));
        stateChanged << state;
        _bus.send(stateChanged);
    }

private:
    QDBusConnection _bus;
    std::atomic<uint> _state = kConnectedGlobal;
};

TEST(NetworkManagerBackend, StateLostAndBackReachTheAppAsAwayAndBack)
{
    if (qEnvironmentVariable("DOZ_TEST_NM") != QLatin1String("1"))
        GTEST_SKIP() << "runs in its own process (ctest: NetworkManagerBackend.OnAPrivateSystemBus)";

    QProcess daemon;
    // With --nofork the daemon stays the process that QProcess started, so terminate() reaches it
    // at the end. With --print-address it writes its address to standard output, which is the line
    // read below.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return daemon.canReadLine(); }));
    const QByteArray address = daemon.readLine().trimmed();
    // Qt opens its shared system bus connection on first use, so the variable has to be set before
    // the backend is loaded.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

    // A connection with its own name, separate from the shared system bus one, so it can be closed
    // by that name at the end.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("stand-in-nm"));
    ASSERT_TRUE(bus.isConnected());
    QThread answering;
    answering.start();
    StandInNetworkManager manager(bus);
    // Calls to a registered object are handled in the thread the object lives in, so the move is
    // made before registration, when no call can arrive yet.
    manager.moveToThread(&answering);
    ASSERT_TRUE(bus.registerObject(QString::fromLatin1(kPath), &manager, QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(bus.registerService(QString::fromLatin1(kService)));

    ASSERT_TRUE(QNetworkInformation::loadBackendByName(QStringLiteral("networkmanager")));
    ASSERT_TRUE(spinUntil(
        [] { return QNetworkInformation::instance()->reachability() == QNetworkInformation::Reachability::Online; }));

    Messenger messenger;
    host::NativeNetworkBack watcher(&messenger);
    MethodChannel app(&messenger, host::NativeNetworkBack::channelName, Side::App);
    QStringList told;
    app.setMethodCallHandler([&told](QString method, QVariant) -> QCoro::Task<QVariant> {
        told.append(method);
        co_return QVariant();
    });
    test::await(app.invokeMethod(QStringLiteral("watch")));
    // Waits for the watcher's first reading, so the loss below is a change from a known state.
    // Being online at the start must tell the App nothing.
    ASSERT_TRUE(spinUntil([&] { return watcher.wasSatisfied().has_value(); }));
    EXPECT_TRUE(told.isEmpty());

    manager.setState(StandInNetworkManager::kDisconnected);
    // The loss has to reach the App before the return is sent, which keeps them two separate
    // changes.
    ASSERT_TRUE(spinUntil([&] { return told.size() == 1; })) << told.join(' ').toStdString();
    manager.setState(StandInNetworkManager::kConnectedGlobal);
    ASSERT_TRUE(spinUntil([&] { return told.size() == 2; })) << told.join(' ').toStdString();
    EXPECT_EQ(told, QStringList({"away", "back"}));

    watcher.unwatch();
    bus.unregisterService(QString::fromLatin1(kService));
    bus.unregisterObject(QString::fromLatin1(kPath));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-nm"));
    // A finished thread's object may go with the stack.
    answering.quit();
    // The manager is declared after the thread and so is destroyed first, and a QThread must not
    // be destroyed while it runs. Waiting here satisfies both.
    answering.wait();
    daemon.terminate();
    daemon.waitForFinished(2000);
}

} // namespace network_manager_test

#include "network_manager_test.moc"
