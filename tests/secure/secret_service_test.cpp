// Against Secret Services on a session bus of the test process's own (so that parallel test
// processes never meet on one bus): a real gnome-keyring daemon with its keyring in a private
// folder, and a small stand-in that refuses or holds every call, as a locked or not yet created
// keyring does while its prompt is open. Skipped when no bus or daemon can be had.
#include "log_capture.h"
#include "call_rooms/device_key_store.h"
#include "engine/clock.h"
#include "keyring/local_store_io.h"
#include "keyring/session_token_store.h"
#include "support/test_helpers.h"

#include "device_key.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <utility>

using namespace doz;

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");

// Starts a private bus once per process and makes it the process's session bus; "" when none
// could be started. Must run before anything in the process touches the session bus.
QString privateSessionBus()
{
    // The lambda runs on the first call only and its result is kept, a failure too: every later
    // call then gets the same empty text at once instead of trying again.
    static QString address = [] {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (exe.isEmpty())
            return QString();
        // Static, because the daemon's socket lives in this folder and must stay as long as the
        // process uses the bus.
        static QTemporaryDir dir;
        const QString config = dir.filePath("bus.conf");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                    .arg(dir.filePath("bus"))
                    .toUtf8());
        // Closing writes out what is buffered, so the daemon started below reads a complete file.
        f.close();
        // Static so that the routine below, a plain function that cannot capture, can still reach
        // it.
        static QProcess *daemon = new QProcess; // ends with the application
        qAddPostRoutine([] {
            daemon->terminate();
            daemon->waitForFinished(5000);
            delete daemon;
        });
        // Without forking the daemon stays this object's child, so terminate reaches it. It prints
        // its address as a line on standard output, which is read below and also shows that it is
        // listening.
        daemon->start(exe, {"--config-file=" + config, "--nofork", "--print-address"});
        if (!daemon->waitForStarted(5000) || !daemon->waitForReadyRead(5000))
            return QString();
        const QString found = QString::fromUtf8(daemon->readLine()).trimmed();
        // Qt takes the address from the environment when the session bus is first used, and child
        // processes inherit it, so the keyring daemon joins the same bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", found.toUtf8());
        return found;
    }();
    return address;
}

bool secretServiceOnBus()
{
    // The interface is null when there is no connection, and a failed query gives false, so both
    // count as no service.
    auto *bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(secretsName).value();
}

// The label of the item of that key, read straight from the service.
QString labelOf(const QString &service, const QString &key)
{
    auto search = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                 QStringLiteral("org.freedesktop.Secret.Service"),
                                                 QStringLiteral("SearchItems"));
    // These two attributes identify an item: the store's service name and its key.
    search << QVariant::fromValue(QMap<QString, QString>{{"server", service}, {"user", key}});
    QDBusMessage reply = QDBusConnection::sessionBus().call(search);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    // The service answers with two lists, unlocked items first and locked ones second. Only the
    // first is looked at, so an item in a locked keyring gives an empty label.
    const auto items = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    if (items.isEmpty())
        return QString();
    auto get = QDBusMessage::createMethodCall(secretsName, items.constFirst().path(),
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Label");
    reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    // The property comes wrapped in a D-Bus variant, which has to be opened before the text can be
    // taken out.
    return qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toString();
}

// One gnome-keyring daemon for the cases that use it, ended before the stand-in takes its name or
// with the application: the keychain library keeps its session with the first daemon it met, so a
// second daemon would not be asked.
QProcess *keyringDaemon()
{
    // Made on first use but not started here, so a caller may ask for its state before any case
    // has needed the daemon.
    static QProcess *daemon = [] {
        auto *process = new QProcess;
        // Post routines run in reverse order of their adding, and the fixtures ask for the bus
        // first, so the keyring daemon is ended while its bus still runs.
        qAddPostRoutine([] {
            daemon->terminate();
            daemon->waitForFinished(5000);
            delete daemon;
        });
        return process;
    }();
    return daemon;
}

void endKeyringDaemon()
{
    QProcess *daemon = keyringDaemon();
    if (daemon->state() == QProcess::NotRunning)
        return;
    daemon->terminate();
    if (!daemon->waitForFinished(5000))
        daemon->kill();
    daemon->waitForFinished(2000);
    test::spinUntil([] { return !secretServiceOnBus(); }, 5000); // the bus lets the name go a moment later
}

// Gives its cases a real keyring daemon on the private bus. The first case starts it and later
// ones find its name on the bus and reuse it; whatever cannot be started leads to a skip, not a
// failure.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order of the two tests matters: the private bus must be in the environment before
        // the session bus is first touched, or Qt would connect to the user's own.
        if (privateSessionBus().isEmpty() || !QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no private session bus could be started";
        if (secretServiceOnBus())
            return; // an earlier case of this process started it; our items use their own service name
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (daemon.isEmpty())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        // Static, because the daemon serves later cases too and keeps its files here after this
        // one has ended.
        static QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString dir = home.filePath(QString::fromLatin1(var).toLower());
            QDir().mkpath(dir);
            // Owner only: a runtime folder is expected to be closed to other users.
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            // All five point into the temporary folder, so the keyring of the person running the
            // tests is neither read nor changed.
            env.insert(QString::fromLatin1(var), dir);
        }
        QProcess *keyring = keyringDaemon();
        // The process runs but its name is not on the bus, so an earlier start has failed; a
        // QProcess cannot be started again while it is running.
        if (keyring->state() != QProcess::NotRunning)
            GTEST_SKIP() << "gnome-keyring-daemon did not take the bus name";
        keyring->setProcessEnvironment(env);
        // In the foreground the daemon remains a child that can be ended later, and with the
        // unlock option it reads the password from standard input, so no prompt opens.
        keyring->start(daemon, {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring->waitForStarted(5000))
            GTEST_SKIP() << "gnome-keyring-daemon did not start";
        keyring->write("test-password");
        keyring->closeWriteChannel(); // the password ends at end of input
        // A started process is not yet a ready service; the name on the bus is the sign that calls
        // can be answered.
        if (!test::spinUntil([] { return secretServiceOnBus(); }, 10000))
            GTEST_SKIP() << "gnome-keyring-daemon did not take the bus name: "
                         << keyring->readAllStandardError().toStdString();
    }

    // Each store begins with nothing in memory, so what a new one reads under the same service
    // name has to come from the daemon.
    static std::unique_ptr<KeychainStore> newStore(const QString &service)
    {
        return std::make_unique<KeychainStore>(std::make_unique<SecretServiceBackend>(service));
    }
};

TEST_F(SecretService, AValueWrittenIsReadBackByANewStoreAndOldUploadItemsGo)
{
    // The keychain's bound runs on a clock that does not move here: a daemon slowed by a loaded
    // machine (making its keyring takes a while) still answers every call.
    ManualClock clock;
    ScopedClock scoped(clock);
    // The process id keeps the items of this run apart from those of another that shares the
    // keyring.
    const QString service = QStringLiteral("zazazid-test-%1").arg(QCoreApplication::applicationPid());
    const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('c'));
    const QString current = QStringLiteral("zazazid.store_upload.v2.") + QString(64, QLatin1Char('c'));
    const QString session = QStringLiteral("zazazid.session.https://a.example");
    {
        auto first = newStore(service);
        for (const auto &[key, value] :
             {std::pair<QString, QString>{session, "s-1"}, {legacy, "old"}, {current, "new"}})
            ASSERT_EQ(test::await(first->writeChecked(key, value), 60000), "")
                << "the secret service did not take " << key.toStdString();
        // A person finds the item by a readable name in a password manager.
        EXPECT_TRUE(
            test::spinUntil([&] { return labelOf(service, session) == "DOZ Chat session — https://a.example"; }, 20000))
            << labelOf(service, session).toStdString();
    }
    // The first store is gone by now, and its memory with it, so "s-1" can only come from the
    // keyring.
    auto second = newStore(service);
    EXPECT_EQ(test::await(second->read(session)), "s-1");
    EXPECT_EQ(test::await(second->read("zazazid.absent")), std::nullopt);

    test::await(second->removeLegacyUploads());
    // A third store, because the second could answer from what it remembers and hide an item that
    // is still in the keyring.
    auto third = newStore(service);
    EXPECT_EQ(test::await(third->read(legacy)), std::nullopt);
    EXPECT_EQ(test::await(third->read(current)), "new");

    // Leave nothing behind in a keyring we did not start.
    for (const QString &key : {session, current}) {
        // The backend is asked directly and answers through a callback, so the event loop has to
        // turn until the flag is set.
        bool removed = false;
        SecretServiceBackend backend(service);
        backend.remove(key, [&](KeychainAnswer) { removed = true; });
        test::spinUntil([&] { return removed; }, 5000);
    }
}

TEST_F(SecretService, TheDeviceKeyIsOneItemThatANewStoreReadsBack)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    const QString service = QStringLiteral("zazazid-test-keys-%1").arg(QCoreApplication::applicationPid());
    const QString entry = QString::fromLatin1(DeviceKeyStore::kEntry);
    QByteArray made;
    {
        auto store = newStore(service);
        // No key exists under this service name yet, so loading makes one and stores it. The
        // public half is kept for the comparison below.
        made = test::await(createDeviceKeyStore(*store)->load(), 60000).publicKey();
    }
    auto again = newStore(service);
    const auto listed = test::await(again->listKeys(), 60000);
    ASSERT_TRUE(listed.has_value());
    // Compares the whole list, so any second item left under the service name would fail it.
    EXPECT_EQ(*listed, QStringList{entry});
    EXPECT_EQ(test::await(again->read(entry)).value_or(QString()).size(), 43);
    // An equal public key shows that the stored key was loaded; making a new one would have given
    // a different key.
    EXPECT_EQ(test::await(createDeviceKeyStore(*again)->load()).publicKey(), made);

    bool removed = false;
    SecretServiceBackend backend(service);
    backend.remove(entry, [&](KeychainAnswer) { removed = true; });
    test::spinUntil([&] { return removed; }, 5000);
}

TEST(NoSecretService, TheStoreKeepsValuesInMemoryAndSaysSoOnce)
{
    // A bus of our own that offers no services at all.
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (exe.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QTemporaryDir dir;
    const QString config = dir.filePath("bus.conf");
    {
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                    .arg(dir.filePath("bus"))
                    .toUtf8());
    }
    // Local to this case and never put into the environment, so the session bus the other cases
    // use stays as it was.
    QProcess daemon;
    daemon.start(exe, {"--config-file=" + config, "--nofork", "--print-address"});
    if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
        GTEST_SKIP() << "dbus-daemon did not start: " << daemon.readAllStandardError().toStdString();
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        // A named connection, handed to the backend below, so the store asks this bus and not the
        // session bus.
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("no-secrets"));
        ASSERT_TRUE(bus.isConnected()) << address.toStdString();
        test::LogCapture log;
        KeychainStore store(std::make_unique<SecretServiceBackend>(QStringLiteral("zazazid-test"), bus));
        test::await(store.write("zazazid.session", "s-1"));
        test::await(store.write("zazazid.language.7", "vi"));
        EXPECT_EQ(test::await(store.read("zazazid.session")), "s-1");
        // The value is still given from memory, but the checked read also says why it is not in a
        // keychain.
        EXPECT_EQ(test::await(store.readChecked("zazazid.session")).problem, "no secret service");
        // Two writes and two reads have met the missing service by now, and together they print
        // one line.
        EXPECT_EQ(log.count("zazazid: secure store: "), 1);
    }
    // The inner scope has ended first, so neither the store nor the local connection still uses
    // the bus when its name is dropped.
    QDBusConnection::disconnectFromBus(QStringLiteral("no-secrets"));
    daemon.terminate();
    daemon.waitForFinished(5000);
}

// A Secret Service that answers the bus's ping but refuses or holds every call of the protocol.
class SecretsStandIn : public QDBusVirtualObject {
public:
    // Refuse answers at once with an error; Hold answers nothing until refuseHeld is called, as
    // when a prompt stays open.
    enum Mode { Refuse, Hold };

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Answered in both modes and not counted, so the service looks alive and the counter shows
        // only calls that want something from it.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Peer")) {
            connection.send(message.createReply());
            return true;
        }
        // Counted before the mode is looked at, so a held call is visible to a test as soon as it
        // arrives.
        ++calls;
        if (mode == Refuse)
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("refused")));
        else
            held << message;
        // True tells Qt that the message is dealt with. For a held one this matters, since false
        // would make Qt send an error of its own and end the wait.
        return true;
    }

    void refuseHeld(const QDBusConnection &connection)
    {
        // The list is emptied before the answers go out, so each held call is answered once, even
        // if this is called again from TearDown.
        for (const QDBusMessage &m : std::exchange(held, {}))
            connection.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                               QStringLiteral("dismissed")));
    }

    Mode mode = Refuse;
    int calls = 0;
    // Kept whole, because the late error reply has to be built from the call it belongs to.
    QList<QDBusMessage> held;
};

class SecretServiceStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (privateSessionBus().isEmpty())
            GTEST_SKIP() << "dbus-daemon could not be started";
        endKeyringDaemon();
        // A second connection to the same bus, so calls made over the session connection travel
        // through the bus as they would to another program.
        _bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(privateSessionBus(), QStringLiteral("secrets-stand-in")));
        ASSERT_TRUE(_bus->isConnected());
        if (secretServiceOnBus())
            GTEST_SKIP() << "another secret service holds the bus name";
        // Registered for the root and every path below it, and before the name is taken, so no
        // call can arrive while nothing is there to handle it.
        ASSERT_TRUE(_bus->registerVirtualObject(QStringLiteral("/"), &standIn, QDBusConnection::SubPath));
        ASSERT_TRUE(_bus->registerService(secretsName));
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp as well, and then there may be no connection to
        // clean up.
        if (!_bus)
            return;
        // Held calls are answered while the connection is still there, so no caller is left
        // waiting for a reply.
        standIn.refuseHeld(*_bus);
        _bus->unregisterService(secretsName);
        _bus->unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        // Our own handle goes before the named connection is closed, as the close takes full
        // effect only once no handle is left.
        _bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("secrets-stand-in"));
    }

    SecretsStandIn standIn;
    std::unique_ptr<QDBusConnection> _bus;
};

TEST_F(SecretServiceStandIn, ARefusingKeyringIsReportedByResultAndReachesTheSessionStore)
{
    KeychainStore store(std::make_unique<SecretServiceBackend>(QStringLiteral("zazazid-test")));
    EXPECT_FALSE(test::await(store.writeChecked("k", "v")).isEmpty());
    const SecureRead read = test::await(store.readChecked("k"));
    EXPECT_EQ(read.value, "v"); // from memory
    EXPECT_FALSE(read.problem.isEmpty());
    EXPECT_GT(standIn.calls, 0);

    QTemporaryDir dir;
    setSessionTrustFile(dir.filePath("trust.json"));
    // Copies kept by earlier tests in this process would answer the load without asking the store.
    forgetSessionCopies();
    EXPECT_EQ(test::await(loadSession(store, QStringLiteral("https://a.example"))), "");
    // The load itself gives only an empty text, the same as for no session, so the problem is what
    // tells a refused read from a missing item.
    EXPECT_EQ(sessionStoreProblem(), "read");
    test::await(saveSession(store, QStringLiteral("https://a.example"), QStringLiteral("t")));
    EXPECT_EQ(sessionStoreProblem(), "write");
    // The copies and the trust file belong to the whole process, so both are put back before the
    // temporary folder goes and another test runs.
    forgetSessionCopies();
    setSessionTrustFile(QString());
}

TEST_F(SecretServiceStandIn, ASilentKeyringIsCutPerCallAndADismissedPromptIsAskedAgainOnlyWhenTheUserActs)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    standIn.mode = SecretsStandIn::Hold;
    KeychainStore store(std::make_unique<SecretServiceBackend>(QStringLiteral("zazazid-test")));
    bool done = false;
    QString problem;
    // Everything comes in as a parameter, not a capture: the lambda object is gone after this
    // statement, while the coroutine goes on. The references point to locals that outlive the
    // wait.
    auto runner = [](KeychainStore &s, bool &d, QString &p) -> QCoro::Task<> {
        p = co_await s.writeChecked(QStringLiteral("k"), QStringLiteral("v"));
        d = true;
    }(store, done, problem);
    ASSERT_TRUE(test::spinUntil([&] { return standIn.calls > 0; }, 10000));
    clock.advance(KeychainStore::keychainWaitMs);
    ASSERT_TRUE(test::spinUntil([&] { return done; }, 2000));
    EXPECT_EQ(problem, "the keychain did not answer within 3 s");

    // The prompt is dismissed: the held call ends refused, and the next call does not raise it
    // again until the user acts.
    standIn.mode = SecretsStandIn::Refuse;
    // The mode is changed first, so a call that follows the refusal is refused too and not held in
    // its turn.
    standIn.refuseHeld(*_bus);
    // The caller had its answer long ago, so this late refusal is seen only through the store's
    // own state.
    ASSERT_TRUE(test::spinUntil([&] { return store.refused(); }, 10000));
    const int before = standIn.calls;
    EXPECT_FALSE(test::await(store.writeChecked("k", "w")).isEmpty());
    // An unchanged count means the store refused by itself, without a call that could open a
    // prompt.
    EXPECT_EQ(standIn.calls, before);
    store.tryAgain();
    EXPECT_FALSE(test::await(store.writeChecked("k", "w")).isEmpty());
    EXPECT_GT(standIn.calls, before);
}

} // namespace
