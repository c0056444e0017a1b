// Starting the real program (host/doz-chat) offscreen against doz-stand-in, each run a process of its
// own timed from the moment it is executed, on a private session bus with a real keyring:
// - to its first painted frame with a fresh profile (the window in the theme's background, before the
//   App is loaded), against a bare QApplication showing one widget (bare_qt_window), and to the first
//   paint of the sign-in screen after it;
// - the shared libraries it maps and its resident memory once the sign-in screen shows;
// - to the first painted chat list when it boots from a device store of 1,000 chats (the profile is
//   signed in first, in this process, through the same state object the program uses).
//
//   start_bench [--runs N] [--chats N] [--preload LIB]
// --preload puts LIB into the program's processes (LD_PRELOAD), to see what a library costs at start.

#include "api/api.h"
#include "desktop/ui/window_size.h"
#include "keyring/local_store_io.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "support/test_helpers.h"

#include "median_recorder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace doz;

std::int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A temporary folder whose path has no space (the application's name has one; a bus address may not).
QString tempTemplate()
{
    return QDir::tempPath() + QStringLiteral("/doz-start-bench-XXXXXX");
}

// A profile folder: HOME and the XDG folders under one temporary folder.
struct Profile {
    QTemporaryDir dir{tempTemplate()};
    QProcessEnvironment env(QProcessEnvironment base) const
    {
        for (const char *var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = dir.filePath(QString::fromLatin1(var).toLower());
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            base.insert(QString::fromLatin1(var), path);
        }
        return base;
    }
};

// A private session bus with a gnome-keyring daemon on it, as a desktop session has.
class PrivateDesktop {
public:
    bool start()
    {
        const QString busExe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString keyringExe = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (busExe.isEmpty() || keyringExe.isEmpty()) {
            std::fprintf(stderr, "dbus-daemon or gnome-keyring-daemon is not installed\n");
            return false;
        }
        const QString config = _dir.filePath("bus.conf");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                    .arg(_dir.filePath("bus"))
                    .toUtf8());
        f.close();
        _bus.start(busExe, {"--config-file=" + config, "--nofork", "--print-address"});
        if (!_bus.waitForStarted(5000) || !_bus.waitForReadyRead(5000)) {
            std::fprintf(stderr, "dbus-daemon: %s\n", _bus.readAllStandardError().constData());
            return false;
        }
        address = QString::fromUtf8(_bus.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        _keyring.setProcessEnvironment(_keyringHome.env(QProcessEnvironment::systemEnvironment()));
        _keyring.start(keyringExe, {"--foreground", "--unlock", "--components=secrets"});
        if (!_keyring.waitForStarted(5000))
            return false;
        _keyring.write("bench-password");
        _keyring.closeWriteChannel();
        QProcess probe;
        probe.start(QStringLiteral("dbus-send"),
                    {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        const bool up = test::spinUntil(
            [&] {
                if (probe.state() == QProcess::NotRunning) {
                    if (probe.readAllStandardOutput().contains("true"))
                        return true;
                    probe.start();
                }
                return false;
            },
            10000);
        if (!up)
            std::fprintf(stderr, "keyring: %s\nprobe: %s\n", _keyring.readAllStandardError().constData(),
                         probe.readAllStandardError().constData());
        return up;
    }
    ~PrivateDesktop()
    {
        for (QProcess *p : {&_keyring, &_bus}) {
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
        }
    }
    QString address;

private:
    QTemporaryDir _dir{tempTemplate()};
    Profile _keyringHome;
    QProcess _bus;
    QProcess _keyring;
};

// doz-stand-in with a home of the asked size; its demo password is read from what it prints.
struct StandInProgram {
    QProcess process;
    QString origin;
    QString password;
    bool start(int chats)
    {
        process.start(QStringLiteral(DOZ_STAND_IN_PROGRAM), {"--chats", QString::number(chats)});
        static const QRegularExpression served(QStringLiteral("serving (\\S+)"));
        static const QRegularExpression demo(QStringLiteral("demo account: username demo, password (\\S+)"));
        QByteArray said;
        const bool up = test::spinUntil(
            [&] {
                said += process.readAllStandardError();
                const QString text = QString::fromUtf8(said);
                const auto o = served.match(text);
                const auto p = demo.match(text);
                if (o.hasMatch() && p.hasMatch()) {
                    origin = o.captured(1);
                    password = p.captured(1);
                    return true;
                }
                return false;
            },
            60000);
        return up;
    }
    ~StandInProgram()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

// One run of a program: the monotonic moments of the lines it writes, from the moment it ran.
class Run {
public:
    Run(const QString &program, const QProcessEnvironment &env, const QStringList &args = {})
    {
        _process.setProcessEnvironment(env);
        _process.setProgram(program);
        _process.setArguments(args);
        _started = nowNs();
        _process.start();
    }
    ~Run()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(10000))
                _process.kill();
            _process.waitForFinished(3000);
        }
    }
    // Milliseconds from the start to the moment the line "<what> <ns>" names; none when it did not
    // come within the wait.
    std::optional<double> msTo(const char *what, int waitMs = 20000)
    {
        const QRegularExpression line(QString::fromLatin1(what) + QStringLiteral(" (\\d+)"));
        std::optional<double> found;
        test::spinUntil(
            [&] {
                _said += _process.readAllStandardError();
                const auto m = line.match(QString::fromUtf8(_said));
                if (m.hasMatch())
                    found = double(m.captured(1).toLongLong() - _started) / 1e6;
                return found.has_value() || _process.state() == QProcess::NotRunning;
            },
            waitMs);
        return found;
    }
    qint64 pid() const { return _process.processId(); }
    QByteArray said() { return _said += _process.readAllStandardError(); }

private:
    QProcess _process;
    std::int64_t _started = 0;
    QByteArray _said;
};

// The distinct shared objects a process maps.
int librariesMapped(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return 0;
    QSet<QByteArray> files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QByteArray path = line.mid(slash);
        if (path.endsWith(".so") || path.contains(".so."))
            files.insert(path);
    }
    return int(files.size());
}

double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Signs the demo account in through the state object the program uses, with the program's keyring
// and device store under the profile, and waits until its chats are kept.
bool signInProfile(const StandInProgram &server, int chats)
{
    Api api{QUrl(server.origin)};
    AppState state(&api, &sharedLocalStore(), nullptr);
    bool done = false;
    bool failed = false;
    auto run = [](AppState &s, QString password, bool &finished, bool &error) -> QCoro::Task<> {
        try {
            auto signIn = s.session().signIn(QStringLiteral("demo"), std::move(password));
            co_await signIn;
        } catch (...) {
            error = true;
        }
        finished = true;
    };
    auto running = run(state, server.password, done, failed);
    if (!test::spinUntil([&] { return done; }, 30000) || failed || !state.user())
        return false;
    if (!test::spinUntil(
            [&] { return state.storeBinding()._storeOn() && state.chatsState().chats().size() >= chats - 1; }, 60000))
        return false;
    test::spinUntil([] { return false; }, 1500); // the keyring writes and the first flush land
    test::await(state.storeBinding()._flushNow(), 20000);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 5;
    int chats = 1000;
    QByteArray preload;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        if (option == "--runs")
            runs = std::max(1, atoi(argv[i + 1]));
        else if (option == "--chats")
            chats = std::max(1, atoi(argv[i + 1]));
        else if (option == "--preload")
            preload = argv[i + 1];
    }
    // The profile this process signs in: its folders are this process's own, as the program's are.
    Profile signedIn;
    const QProcessEnvironment signedInEnv = signedIn.env(QProcessEnvironment::systemEnvironment());
    for (const QString &var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(var.toLatin1(), signedInEnv.value(var).toUtf8());
    qunsetenv("DOZ_TEST_RUNNER");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DOZ Chat"));
    QApplication::setOrganizationName(QStringLiteral("doz-chat"));
    PrivateDesktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "no private session bus with a keyring could be started\n");
        return 1;
    }
    StandInProgram server;
    if (!server.start(chats)) {
        std::fprintf(stderr, "doz-stand-in did not start\n");
        return 1;
    }
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    base.insert(QStringLiteral("ZAZAZID_ORIGIN"), server.origin);
    base.insert(QStringLiteral("ZAZAZID_TRACE_START"), QStringLiteral("1"));
    base.remove(QStringLiteral("DOZ_TEST_RUNNER"));
    QProcessEnvironment programEnv = base;
    if (!preload.isEmpty())
        programEnv.insert(QStringLiteral("LD_PRELOAD"), QString::fromUtf8(preload));

    // Runs of the bare window and of the program take turns, each after the same pause, so that
    // neither side starts from caches the other left warm. The bare window is the size of the
    // program's first frame.
    std::vector<double> bare;
    std::vector<double> frame;
    std::vector<double> screen;
    std::vector<double> libs;
    std::vector<double> rss;
    const QSize size = fitWindowSize(_screen());
    const auto pause = [] { test::spinUntil([] { return false; }, 500); };
    for (int i = 0; i < runs; ++i) {
        {
            pause();
            Profile fresh;
            Run run(QStringLiteral(DOZ_BARE_WINDOW_PROGRAM), fresh.env(base),
                    {QString::number(size.width()), QString::number(size.height())});
            if (auto ms = run.msTo("first-frame-at"))
                bare.push_back(*ms);
        }
        // The program with a fresh profile: its first frame, then the sign-in screen. Its
        // libraries and memory are read once the screen has settled.
        pause();
        Profile fresh;
        Run run(QStringLiteral(DOZ_CHAT_PROGRAM), fresh.env(programEnv));
        const auto ms = run.msTo("first-frame-at");
        if (!ms) {
            std::fprintf(stderr, "doz-chat painted no frame:\n%s\n", run.said().constData());
            continue;
        }
        frame.push_back(*ms);
        if (const auto shown = run.msTo("screen-at"))
            screen.push_back(*shown);
        test::spinUntil([] { return false; }, 1500);
        libs.push_back(librariesMapped(run.pid()));
        rss.push_back(residentMiB(run.pid()));
    }

    // The program booting from the kept store of a signed-in profile.
    std::vector<double> listed;
    if (signInProfile(server, chats)) {
        for (int i = 0; i < runs; ++i) {
            Run run(QStringLiteral(DOZ_CHAT_PROGRAM), signedIn.env(programEnv));
            if (const auto ms = run.msTo("chat-list-at"))
                listed.push_back(*ms);
            else
                std::fprintf(stderr, "doz-chat painted no chat list:\n%s\n", run.said().constData());
        }
    } else {
        std::fprintf(stderr, "the demo account could not be signed in\n");
    }

    const double bareMs = median(bare);
    const double frameMs = median(frame);
    const double screenMs = median(screen);
    const double libCount = median(libs);
    const double rssMiB = median(rss);
    const double listMs = median(listed);
    std::printf("start: first frame %.1f ms (bare Qt window %.1f ms), sign-in screen painted at %.1f ms, %d libraries "
                "mapped, %.1f MiB resident at the sign-in screen; first chat list of %d chats %.1f ms from exec%s%s\n",
                frameMs, bareMs, screenMs, int(libCount), rssMiB, chats, listMs,
                preload.isEmpty() ? "" : "; preloaded ", preload.constData());
    const bool framePass = bench::ratioGoal("start_first_frame_vs_bare_qt", frameMs, bareMs, 1.5);
    const bool libsPass = libCount > 0 && libCount <= 120;
    std::printf("goal: libs_mapped_at_start %d limit 120 %s\n", int(libCount), libsPass ? "pass" : "miss");
    const bool rssPass = rssMiB > 0 && rssMiB <= 60;
    std::printf("goal: rss_at_signin_mib %.1f MiB limit 60 %s\n", rssMiB, rssPass ? "pass" : "miss");
    const bool listPass = listMs > 0 && listMs <= 500;
    std::printf("goal: chatlist_first_paint_1k_ms %.1f ms limit 500 %s\n", listMs, listPass ? "pass" : "miss");
    return framePass && libsPass && rssPass && listPass ? 0 : 1;
}
