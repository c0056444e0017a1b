// The updater of the state object against the stand-in's release record and the HTTPS file
// server: the check, the Linux package rule, the progress the home shows, the release page, the
// failed-update marker, and the install step with a stand-in xdg-open on PATH.

#include "call_rooms/room_calls.h"
#include "calls/call_controller.h"
#include "state/install_and_quit.h"
#include "engine/clock.h"
#include "state/calls_state.h"
#include "state/home_state.h"
#include "state/self_update_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_https.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "update/installer_download.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace doz::test {
namespace self_update_test {

// These tests follow an update from the release record to the end of the process. UpdateState
// reads the record from one local server, fetches the package from another and reports through the
// home state; applyUpdate then ends calls, leaves rooms and runs the install step. The first
// fixture replaces what would reach outside, such as opening an address, and the second hands
// installAndQuit a script as opener and a recorder as exit. Time runs on a manual clock, so a test
// first waits for an event and then moves the clock.
QString digestOf(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class SelfUpdateTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(files.ready());
        UpdateState &u = updates();
        // The running version carries a build part after the plus sign; 0.0.87 still has to count
        // as newer than it.
        u.runningVersion = QStringLiteral("0.0.86+37");
        u.downloads.folder = temp.path() + QStringLiteral("/zazazid-update");
        u.downloads.host = QStringLiteral("localhost");
        u.downloads.trust = {files.authority()};
        u.downloads.connectPort = files.port();
        u.marker = temp.path() + QStringLiteral("/zazazid-update-pending.txt");
        // Notes the address in place of opening a browser, and reports success.
        u.openUrl = [this](const QUrl &url) {
            opened.append(url.toString());
            return true;
        };
        files.serve("/zazazid_0.0.87_amd64.deb", {.body = package});
    }
    UpdateState &updates() { return parts.state->updates(); }
    // Replaces the earlier answer, so a test can change the record between two checks.
    void record(const QJsonObject &r) { server.replace("GET", "/api/v1/desktop/linux").json(200, r); }
    // The digest is that of package whatever the arguments are, so a record differs in version and
    // file name but still describes the bytes served. Both addresses are the same, which leaves
    // the fallback nothing new to offer.
    QJsonObject release(const QString &version, const QString &file)
    {
        return QJsonObject{{"version", version},
                           {"url", "https://localhost/" + file},
                           {"fallback_url", "https://localhost/" + file},
                           {"sha256", digestOf(package)},
                           {"file", file}};
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    QTemporaryDir temp;
    StandIn server;
    StandInHttps files;
    // Built from the address of server, so server has to be declared above it. The reverse order
    // of destruction also takes the state down before the servers it talks to.
    StateParts parts{server.origin()};
    QStringList opened;
    const QByteArray package = QByteArray(200'000, 'p');
};

TEST_F(SelfUpdateTest, ACheckFetchesTheLinuxPackageAndTheHomeShowsItsProgress)
{
    QList<std::optional<double>> shown;
    QObject::connect(parts.state.get(), &AppState::changed, [&] {
        const auto &p = parts.state->home().selfUpdate().progress;
        // The changed signal also fires for other parts of the state, so a value is noted when it
        // differs from the last one.
        if (shown.isEmpty() || shown.last() != p)
            shown.append(p);
    });
    record(release("0.0.87", "zazazid_0.0.87_amd64.deb"));
    // Takes the place of the answer set in SetUp. The server stops after 80,000 of 200,000 bytes,
    // which holds progress at 0.4 until sendRest; without the stall that value could pass unseen.
    files.serve("/zazazid_0.0.87_amd64.deb", {.body = package, .stallAfter = 80'000});
    updates().start();
    parts.state->home().checkForUpdate();
    // Two fifths in: what the bar shows as "Đang tải bản 0.0.87… 40%".
    ASSERT_TRUE(spinUntil([&] { return parts.state->home().selfUpdate().progress == 0.4; }));
    files.sendRest();
    ASSERT_TRUE(spinUntil([&] { return !parts.state->home().selfUpdate().updateFile.isEmpty(); }));
    EXPECT_EQ(server.requests("GET", "/api/v1/desktop/linux").size(), 1);
    EXPECT_EQ(parts.state->home().selfUpdate().latestVersion, "0.0.87");
    EXPECT_TRUE(parts.state->home().updateAvailable());
    EXPECT_EQ(updates().updateFile, updates().downloads.folder + "/zazazid_0.0.87_amd64.deb");
    // After the version (no progress yet): 0, whole percents that only grow, at most 0.99, none once ready.
    ASSERT_EQ(shown.first(), std::nullopt);
    shown.removeFirst();
    ASSERT_GE(shown.size(), 3);
    EXPECT_EQ(shown.first(), 0.0);
    EXPECT_EQ(shown.last(), std::nullopt);
    // The loop starts at 1 because each value is compared with the one before it, and stops short
    // of the last entry, which is empty and must not be dereferenced.
    for (qsizetype i = 1; i + 1 < shown.size(); ++i) {
        EXPECT_GT(*shown[i], *shown[i - 1]);
        EXPECT_LE(*shown[i], 0.99);
    }
    // A later check starts no second download.
    EXPECT_TRUE(await(updates().checkForUpdate()));
    // Gives a second download, if one had been started, a turn of the event loop to show itself.
    spinOnce();
    EXPECT_EQ(updates().downloadsStarted, 1);
}

TEST_F(SelfUpdateTest, OtherPackagesAreNotFetchedAndTheReleasePageIsOffered)
{
    updates().start();
    // None of these is the package for this platform and version: another system's file, no name
    // at all, version 0.0.88 in a record of 0.0.87, and another processor type. A single name fits
    // the record, zazazid_0.0.87_amd64.deb.
    for (const char *file : {"ZAZAzid-0.0.87.dmg", "", "zazazid_0.0.88_amd64.deb", "zazazid_0.0.87_arm64.deb"}) {
        QJsonObject r = release("0.0.87", QString::fromLatin1(file));
        // The empty entry stands for a record without the file key, not for one with an empty
        // name.
        if (QString::fromLatin1(file).isEmpty())
            r.remove("file");
        record(r);
        // True means that the record could be read. It says nothing about a download, which the
        // count below checks.
        EXPECT_TRUE(await(updates().checkForUpdate())) << file;
        spinOnce();
        EXPECT_EQ(updates().downloadsStarted, 0) << file;
    }
    EXPECT_TRUE(files.requested().isEmpty());
    // No package was fetched, so applying the update opens the release address instead. It is the
    // arm64 one because that record was read last.
    await(updates().applyUpdate());
    EXPECT_EQ(opened, QStringList{"https://localhost/zazazid_0.0.87_arm64.deb"});
    // A release page that the rule refuses is not opened.
    updates().releaseUrl = QStringLiteral("http://localhost/page");
    await(updates().applyUpdate());
    // The count is still that of the first call: the http address was not passed to openUrl.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(SelfUpdateTest, NoRecordOrAMalformedOneIsSilent)
{
    server.replace("GET", "/api/v1/desktop/linux").json(404, QJsonObject{{"error", "not found"}});
    EXPECT_FALSE(await(updates().checkForUpdate()));
    // The version is a number where a string belongs, so the whole record is refused and the check
    // gives false.
    record(QJsonObject{{"version", 87}, {"url", "https://localhost/a"}});
    EXPECT_FALSE(await(updates().checkForUpdate()));
    EXPECT_TRUE(updates().latestVersion.isEmpty());
    // A record without a version is readable, and the check gives true, but there is no version to
    // offer.
    record(QJsonObject{{"url", "https://localhost/a"}});
    EXPECT_TRUE(await(updates().checkForUpdate()));
    EXPECT_TRUE(updates().latestVersion.isEmpty());
}

TEST_F(SelfUpdateTest, AMarkerOfANewerReleaseIsAFailedUpdate)
{
    QFile marker(updates().marker);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("0.0.90\n");
    // Closed before start, so that the text is on disk when the marker is read.
    marker.close();
    updates().start();
    EXPECT_EQ(parts.state->home().selfUpdate().failedUpdate, "0.0.90");
    EXPECT_FALSE(QFileInfo::exists(updates().marker));
}

// A call controller and rooms that note what the update asks of them.
class NotingCalls : public CallController {
public:
    // Keeps a reference, so the log has to outlive the controller. The order of entries across
    // calls and rooms can be compared because both write to the same list.
    explicit NotingCalls(QStringList &log) : log(log) {}
    // The phase is idle, yet the test below still expects a hangup entry: the update asks for it
    // without a call in progress.
    CallPhase phase() const override { return CallPhase::idle; }
    void cancelExit() override { log << QStringLiteral("cancelExit"); }
    void dispose() override {}
    QCoro::Task<> hangupBeforeExit() override
    {
        log << QStringLiteral("hangup");
        co_return;
    }
    void networkChanged() override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void socketState(bool) override {}
    QStringList &log;
};

class StuckRooms : public RoomCalls {
    Q_OBJECT
public:
    explicit StuckRooms(QStringList &log) : log(log) {}
    RoomPhase phase() const override { return RoomPhase::reconnecting; }
    void dismiss() override {}
    void dispose() override {}
    bool hasLiveRooms() const override { return true; }
    void onChats(const QList<ChatSummary> &) override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void showScreen() override {}
    // A leave that never hears back from the server.
    QCoro::Task<> leave() override
    {
        log << QStringLiteral("leave");
        // Nothing emits this signal, so the wait has no end of its own and the update can go on
        // just by its time limit.
        co_await qCoro(this, &StuckRooms::never);
    }
    QStringList &log;

signals:
    // A signal needs code made by moc, and for a class inside a .cpp file that code comes in
    // through the .moc include at the end of the file.
    void never();
};

TEST_F(SelfUpdateTest, ACallEndsAndARoomIsLeftBeforeThePackageOpens)
{
    QStringList log;
    // The factories are set before setUser, because the signed-in account is what brings the room
    // calls into being. Set later, they would miss that moment.
    CallFactories &made = parts.state->calls().factories;
    made.callController = [&log](CallControllerArgs) { return std::make_unique<NotingCalls>(log); };
    made.roomCalls = [&log](RoomCallsArgs) { return std::make_unique<StuckRooms>(log); };
    Account me;
    me.id = 7;
    me.username = QStringLiteral("an");
    me.features.calls = true;
    me.features.groupCalls = true;
    parts.state->setUser(me);
    ASSERT_TRUE(spinUntil([&] { return parts.state->calls().roomCalls() != nullptr; }));
    // A file that is ready makes applyUpdate take the install path and not open the release page.
    // It need not exist, since the install step below does not read it.
    updates().updateFile = temp.path() + QStringLiteral("/p.deb");
    bool fail = false;
    // fail is captured by reference and read on each run, so the same function serves the
    // successful half and the failing half of the test.
    updates().installAndQuit = [&](QString, QString, std::function<void()> onStarted) -> QCoro::Task<> {
        log << QStringLiteral("install");
        if (fail)
            throw UpdateFailure(QStringLiteral("Không mở được /x"));
        onStarted();
        co_return;
    };
    bool done = false;
    // This closure is a temporary that dies at the end of the statement while the coroutine goes
    // on. It therefore captures nothing, and the state and the flag come in as references to
    // objects that live longer.
    auto apply = [](UpdateState &u, bool &d) -> QCoro::Task<> {
        co_await u.applyUpdate();
        d = true;
    }(updates(), done);
    // The room has been asked to leave and will not answer, so from here the clock alone decides
    // when the install may begin.
    ASSERT_TRUE(spinUntil([&] { return log.contains("leave"); }));
    // One millisecond before the limit the install must not have begun; the next one lets it go
    // ahead without the room.
    clock.advance(UpdateState::kLeaveRoomMs - 1);
    spinOnce();
    EXPECT_FALSE(log.contains("install"));
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // The order is the rule under test: the call is ended first, then the room is left, and the
    // package is opened last.
    EXPECT_EQ(log, (QStringList{"hangup", "leave", "install"}));
    EXPECT_FALSE(updates().installing); // the step came back (a real one ends the process first)

    // A failed step undoes the exit mark and passes its failure on.
    log.clear();
    fail = true;
    clock.advance(0);
    // Here the flag is set in the catch block alone, so done shows that the failure really came
    // out of applyUpdate; a quiet return would leave the wait below to run out.
    auto failing = [](UpdateState &u, bool &d) -> QCoro::Task<> {
        try {
            co_await u.applyUpdate();
        } catch (const UpdateFailure &) {
            d = true;
        }
    };
    done = false;
    auto second = failing(updates(), done);
    ASSERT_TRUE(spinUntil([&] { return log.contains("leave"); }));
    clock.advance(UpdateState::kLeaveRoomMs);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // cancelExit comes last: the calls had been told that the program was about to end, and the
    // failed step has to take that back.
    EXPECT_EQ(log, (QStringList{"hangup", "leave", "install", "cancelExit"}));
    EXPECT_FALSE(parts.state->home().selfUpdate().installing);
}

// Sets up a temporary world for installAndQuit: a shell script as opener, a download folder inside
// the temporary directory, and an exitWith that notes the code so that the test process lives on.
// The script learns its log path and exit status from environment variables, which it inherits
// when it is started.
class InstallTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // A stand-in opener: it notes what it was given and exits with OPENER_EXIT.
        opener = temp.path() + QStringLiteral("/xdg-open");
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script appends, so the log holds one line for each opening, including those it then
        // refuses with a status other than 0.
        script.write("#!/bin/sh\necho \"$1\" >> \"$OPENER_LOG\"\nexit \"${OPENER_EXIT:-0}\"\n");
        script.close();
        // The file must be marked executable, or it could not be started as a program.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("OPENER_LOG", (temp.path() + QStringLiteral("/opened.txt")).toUtf8());
        qputenv("OPENER_EXIT", "0");
        QDir().mkpath(temp.path() + QStringLiteral("/update"));
        steps.opener = opener;
        // The folder is not created here, so the install step has to make it.
        steps.downloads = temp.path() + QStringLiteral("/Downloads");
        steps.exitWith = [this](int code) { exits.append(code); };
    }
    // The file is closed when the function returns, so the caller finds the full content under the
    // returned path. A test calls this again when an install has removed the package.
    QString makePackage()
    {
        const QString path = temp.path() + QStringLiteral("/update/zazazid_0.0.87_amd64.deb");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QStringList openedFiles() const
    {
        QFile log(temp.path() + QStringLiteral("/opened.txt"));
        // No log file means that the opener has not run, which counts as an empty list.
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    QTemporaryDir temp;
    QString opener;
    InstallSteps steps;
    QList<int> exits;
    const QByteArray bytes = "a debian package";
};

TEST_F(InstallTest, ThePackageOpensFromDownloadsAndTheClientEnds)
{
    // Both rounds install the same package. The copy of the first round still holds the plain name
    // in the second, so that one is stored with (2).
    for (const QString &name :
         {QStringLiteral("zazazid_0.0.87_amd64.deb"), QStringLiteral("zazazid_0.0.87_amd64 (2).deb")}) {
        const QString package = makePackage();
        bool started = false;
        bool done = false;
        // A coroutine without captures: the strings and the steps are copied into its frame, and
        // the two flags are references to locals that the loop body keeps until done is set.
        auto run = [](QString p, QString sha, bool &s, bool &d, InstallSteps st) -> QCoro::Task<> {
            co_await installAndQuit(
                p, sha, [&s] { s = true; }, st);
            d = true;
        }(package, digestOf(bytes), started, done, steps);
        ASSERT_TRUE(spinUntil([&] { return started; }));
        const QString copy = steps.downloads + QLatin1Char('/') + name;
        // The opener gets a file URL and not a bare path. The log grows over both rounds, so the
        // last entry is this round's.
        EXPECT_EQ(openedFiles().last(), QUrl::fromLocalFile(copy).toString());
        EXPECT_TRUE(QFileInfo::exists(copy));
        EXPECT_FALSE(QFileInfo::exists(package)); // the folder's copy goes
        // The client stays a while after the opener has taken the package. One millisecond before
        // that time is up no exit may be noted.
        clock.advance(InstallSteps::kHandOverMs - 1);
        spinOnce();
        EXPECT_TRUE(exits.isEmpty());
        clock.advance(1);
        ASSERT_TRUE(spinUntil([&] { return done; }));
        EXPECT_EQ(exits, QList<int>{0});
        // Emptied so that the check for no exit yet also holds in the second round.
        exits.clear();
    }
}

TEST_F(InstallTest, TheProcessEndsAtOnceWithStatusZero)
{
    // The test starts its own program again with this variable set. The child takes this branch
    // and leaves it by ending the process, so it does not reach the parent's part below.
    if (qEnvironmentVariableIsSet("DOZ_INSTALL_CHILD")) {
        // The child: the real end of the process, 1.5 s after the opener took the package.
        steps.exitWith = {};
        bool started = false;
        auto run = [](QString p, QString sha, bool &s, InstallSteps st) -> QCoro::Task<> {
            co_await installAndQuit(
                p, sha, [&s] { s = true; }, st);
        }(makePackage(), digestOf(bytes), started, steps);
        // The codes 5 and 6 tell the parent how far the child came: 5 if the opener was not
        // reached, 6 if the process outlived the install.
        if (!spinUntil([&] { return started; }))
            std::_Exit(5);
        clock.advance(InstallSteps::kHandOverMs);
        // The condition is never true, so this just runs the event loop for up to two seconds, in
        // which the exit has to happen.
        spinUntil([] { return false; }, 2000);
        std::_Exit(6); // the process should have ended above
    }
    QProcess child;
    // The child needs the whole environment of this process to start in the same way; the one
    // variable is added to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DOZ_INSTALL_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter limits the child to this one test, so none of the others runs a second time.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=InstallTest.TheProcessEndsAtOnceWithStatusZero")});
    ASSERT_TRUE(child.waitForFinished(30'000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // Status 0 alone proves little, because a test program that passes in the normal way returns
    // it as well. The missing summary is what shows that the process ended in the middle of the
    // test.
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // It ended inside the test: no test summary was printed.
    EXPECT_FALSE(output.contains("PASSED")) << output.constData();
}

TEST_F(InstallTest, ARefusingOpenerOrAChangedCopyLeavesNoCopy)
{
    // Any status other than 0 from the opener means that the package was not taken.
    qputenv("OPENER_EXIT", "3");
    const QString package = makePackage();
    const QString copy = steps.downloads + QStringLiteral("/zazazid_0.0.87_amd64.deb");
    try {
        await(installAndQuit(package, digestOf(bytes), {}, steps));
        // Reached when nothing was thrown; without it a missing failure would go unnoticed.
        ADD_FAILURE() << "the install went on";
    } catch (const UpdateFailure &failure) {
        EXPECT_EQ(failure.message, QStringLiteral("Không mở được ") + copy);
    }
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(package)); // kept for another try
    EXPECT_TRUE(exits.isEmpty());

    // A package that is not the one checked is never opened.
    qputenv("OPENER_EXIT", "0");
    EXPECT_THROW(await(installAndQuit(package, digestOf("something else"), {}, steps)), UpdateFailure);
    // The one entry is from the refused attempt above, which the script logged before it returned
    // 3. The package with the wrong digest adds none.
    EXPECT_EQ(openedFiles().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(copy));
}

TEST(KeepInDownloads, FreeNamesGetANumber)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/Downloads");
    struct Case {
        const char *name;
        const char *second;
    };
    // The number goes before the last extension, as in "a (2).deb". A name without an extension
    // gets it at the end, and so does .hidden, whose leading dot belongs to the name.
    for (const Case &c : {Case{"a.deb", "a (2).deb"}, Case{"noext", "noext (2)"}, Case{".hidden", ".hidden (2)"}}) {
        const QString source = temp.path() + QLatin1Char('/') + QString::fromLatin1(c.name);
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        // Closed before the copy is made, so that the byte is on disk and not still in the buffer.
        file.close();
        // The source stays where it is, so the same call can be made twice. The first takes the
        // plain name and the second finds it in use.
        EXPECT_EQ(keepInDownloads(source, folder), folder + QLatin1Char('/') + QString::fromLatin1(c.name));
        EXPECT_EQ(keepInDownloads(source, folder), folder + QLatin1Char('/') + QString::fromLatin1(c.second));
    }
}

} // namespace self_update_test
} // namespace doz::test

#include "self_update_test.moc"
