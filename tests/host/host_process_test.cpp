// The host as real processes: a second launch hands over to the first, and a
// quit request ends the process through the handshake.
#include "host/app_delegate.h"
#include "host/mac_native.h"
#include "host/quit_signals.h"
#include "base/debug_log.h"
#include "desktop/mac_bridge.h"
#include "support/test_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using namespace doz;
using doz::test::spinUntil;

namespace {

constexpr int bound = 10000; // no child may take longer than this

QProcessEnvironment childEnvironment(const QTemporaryDir &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QDir().mkpath(dir.path() + "/run");
    QFile::setPermissions(dir.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
    env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
    env.insert("XDG_DATA_HOME", dir.path() + "/data");
    env.insert("XDG_CACHE_HOME", dir.path() + "/cache");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

// Keeps reading a child's standard error while the test waits.
struct Child {
    QProcess process;
    QByteArray err;
    QByteArray out;
    Child()
    {
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
    }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(bound);
        }
    }
    bool finished() const { return process.state() == QProcess::NotRunning; }
};

TEST(HostProcess, SecondLaunchHandsReopenToTheFirstAndExitsZero)
{
    QTemporaryDir dir;
    const auto env = childEnvironment(dir);
    const QString socket = dir.path() + "/run/doz-chat/instance";

    Child first;
    first.process.setProcessEnvironment(env);
    first.process.start(DOZ_HOST_PROGRAM, {});
    ASSERT_TRUE(first.process.waitForStarted(bound));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(socket); }, bound)) << first.err.toStdString();
    EXPECT_EQ(QFile::permissions(dir.path() + "/run/doz-chat") & (QFile::ReadOther | QFile::ReadGroup), 0);

    Child second;
    second.process.setProcessEnvironment(env);
    second.process.start(DOZ_HOST_PROGRAM, {});
    ASSERT_TRUE(spinUntil([&] { return second.finished(); }, bound));
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    ASSERT_TRUE(spinUntil([&] { return first.err.contains("zazazid: host: reopen from a later launch"); }, bound))
        << first.err.toStdString();
    EXPECT_FALSE(first.finished());

    // The App listens and has no hang-up to wait for: it answers "beforeQuit" and
    // the host ends.
    first.process.terminate();
    ASSERT_TRUE(spinUntil([&] { return first.finished(); }, bound));
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_TRUE(first.err.contains("zazazid: host: quit\n")) << first.err.toStdString();
}

// Runs inside the child that the next test starts: a host whose App listens and
// never answers.
TEST(HostProcess, ChildWithASilentApp)
{
    if (qEnvironmentVariable("DOZ_HOST_CHILD") != QLatin1String("silent-app"))
        GTEST_SKIP() << "runs only as the child of QuitWaitsOneSecondForASilentApp";
    engine::Messenger messenger;
    host::MacNative native;
    native.attach(&messenger, nullptr);
    host::AppDelegate delegate(native);
    MacBridge bridge(&messenger);
    struct SlowHangUp : QuitHold {
        std::optional<QCoro::Task<>> beforeQuit() override { return sleepFor(60'000); }
    } slow;
    bridge.setQuitHold(&slow);
    test::await(bridge.listen());
    host::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &host::QuitSignals::quitRequested, &delegate, &host::AppDelegate::requestQuit);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    flushDebugPrint();
}

TEST(HostProcess, QuitWaitsOneSecondForASilentApp)
{
    if (!qEnvironmentVariable("DOZ_HOST_CHILD").isEmpty())
        GTEST_SKIP();
    Child child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DOZ_HOST_CHILD", "silent-app");
    child.process.setProcessEnvironment(env);
    child.process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=HostProcess.ChildWithASilentApp"});
    ASSERT_TRUE(spinUntil([&] { return child.out.contains("ready\n"); }, bound)) << child.err.toStdString();

    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(child.process.processId(), SIGINT);
    ASSERT_TRUE(spinUntil([&] { return child.finished(); }, bound));
    EXPECT_GE(elapsed.elapsed(), 1000);
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 0) << child.out.toStdString();
    EXPECT_TRUE(child.err.contains("zazazid: host: quit after the timeout")) << child.err.toStdString();
}

TEST(HostProcess, TheFirstFrameComesWithNoVideoOrAudioLibraryMapped)
{
    QTemporaryDir dir;
    auto env = childEnvironment(dir);
    env.insert("ZAZAZID_TRACE_START", "1");
    Child child;
    child.process.setProcessEnvironment(env);
    child.process.start(DOZ_HOST_PROGRAM, {});
    ASSERT_TRUE(child.process.waitForStarted(bound));
    ASSERT_TRUE(spinUntil([&] { return child.err.contains("first-frame-at "); }, bound)) << child.err.toStdString();

    QFile maps(QStringLiteral("/proc/%1/maps").arg(child.process.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    ASSERT_TRUE(mapped.contains("libQt6Widgets")) << "the maps are the program's";
    // The player library comes with the first video played; the decoders and audio back ends with it.
    // The media-room client and its protocol buffers come with the first room join.
    for (const char *library : {"libmpv", "libavcodec", "libavformat", "libgst", "libQt6Multimedia", "libpulse",
                                "libdoz_media_room", "libprotobuf"})
        EXPECT_FALSE(mapped.contains(library)) << library << " is mapped at start";
    // The picture format plug-ins come with the first picture read, which the first frame has none of.
    EXPECT_FALSE(mapped.contains("/imageformats/")) << "a picture format plug-in is mapped at start";
    // The chat list never painted: no account is signed in.
    EXPECT_FALSE(child.err.contains("chat-list-at")) << child.err.toStdString();
}

} // namespace
