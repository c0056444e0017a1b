// Against a real Secret Service: a gnome-keyring daemon of our own on the test's session bus,
// with its keyring in a private folder. Skipped when no session bus or daemon can be had.
#include "log_capture.h"
#include "keyring/local_store_io.h"
#include "support/test_helpers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace doz;

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");

bool secretServiceOnBus()
{
    auto *bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(secretsName).value();
}

class SecretService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus (run the suite through scripts/test)";
        if (secretServiceOnBus())
            return; // someone on this bus already serves secrets; our items use their own service name
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (daemon.isEmpty())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        ASSERT_TRUE(_home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString dir = _home.filePath(QString::fromLatin1(var).toLower());
            QDir().mkpath(dir);
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            env.insert(QString::fromLatin1(var), dir);
        }
        _daemon.setProcessEnvironment(env);
        _daemon.start(daemon, {"--foreground", "--unlock", "--components=secrets"});
        if (!_daemon.waitForStarted(5000))
            GTEST_SKIP() << "gnome-keyring-daemon did not start";
        _daemon.write("test-password");
        _daemon.closeWriteChannel(); // the password ends at end of input
        if (!test::spinUntil([] { return secretServiceOnBus(); }, 10000))
            GTEST_SKIP() << "gnome-keyring-daemon did not take the bus name: "
                         << _daemon.readAllStandardError().toStdString();
    }

    void TearDown() override
    {
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.terminate();
            if (!_daemon.waitForFinished(5000))
                _daemon.kill();
            _daemon.waitForFinished(2000);
        }
    }

    static std::unique_ptr<KeychainStore> newStore(const QString &service)
    {
        return std::make_unique<KeychainStore>(std::make_unique<SecretServiceBackend>(service));
    }

    QTemporaryDir _home;
    QProcess _daemon;
};

TEST_F(SecretService, AValueWrittenIsReadBackByANewStoreAndOldUploadItemsGo)
{
    const QString service = QStringLiteral("zazazid-test-%1").arg(QCoreApplication::applicationPid());
    const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('c'));
    const QString current = QStringLiteral("zazazid.store_upload.v2.") + QString(64, QLatin1Char('c'));
    {
        auto first = newStore(service);
        test::await(first->write("zazazid.session", "s-1"));
        test::await(first->write(legacy, "old"));
        test::await(first->write(current, "new"));
        ASSERT_FALSE(first->inMemoryOnly()) << "the secret service did not take the items";
    }
    auto second = newStore(service);
    EXPECT_EQ(test::await(second->read("zazazid.session")), "s-1");
    EXPECT_EQ(test::await(second->read("zazazid.absent")), std::nullopt);

    test::await(second->removeLegacyUploads());
    auto third = newStore(service);
    EXPECT_EQ(test::await(third->read(legacy)), std::nullopt);
    EXPECT_EQ(test::await(third->read(current)), "new");
    EXPECT_FALSE(third->inMemoryOnly());

    // Leave nothing behind in a keyring we did not start.
    for (const QString &key : {QStringLiteral("zazazid.session"), current}) {
        bool removed = false;
        SecretServiceBackend backend(service);
        backend.remove(key, [&](KeychainAnswer) { removed = true; });
        test::spinUntil([&] { return removed; }, 5000);
    }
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
    QProcess daemon;
    daemon.start(exe, {"--config-file=" + config, "--nofork", "--print-address"});
    if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
        GTEST_SKIP() << "dbus-daemon did not start: " << daemon.readAllStandardError().toStdString();
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("no-secrets"));
        ASSERT_TRUE(bus.isConnected()) << address.toStdString();
        test::LogCapture log;
        KeychainStore store(std::make_unique<SecretServiceBackend>(QStringLiteral("zazazid-test"), bus));
        test::await(store.write("zazazid.session", "s-1"));
        test::await(store.write("zazazid.language.7", "vi"));
        EXPECT_EQ(test::await(store.read("zazazid.session")), "s-1");
        EXPECT_TRUE(store.inMemoryOnly());
        EXPECT_EQ(log.count("zazazid: secure store: "), 1);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-secrets"));
    daemon.terminate();
    daemon.waitForFinished(5000);
}

} // namespace
