// The installer download against an HTTPS server on loopback whose authority only the downloader
// trusts: the address rule, the digest check and the second address, the two deadlines on the
// manual clock, a verified file kept from before, the stored name, redirects, and the sweep of old
// installers and of the pending marker.

#include "engine/clock.h"
#include "support/stand_in_https.h"
#include "support/test_helpers.h"
#include "update/installer_download.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace doz::test {
namespace installer_download_test {

// These tests run downloadInstaller against a local HTTPS server and judge it by the returned
// path, the failure text, the files left in the folder and the list of requests the server saw. A
// test serves some paths, builds a request with the digest it expects, and awaits the download.
// The deadline test runs the download beside itself and moves a manual clock instead of waiting.
// The last test covers the clean-up of old installers and the pending marker, which works on files
// alone.
QString sha(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A failed ASSERT leaves this helper but not the test that called it. The file is closed, and so
// written out, when the function returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class InstallerDownloadTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(files.ready()) << "openssl could not make the test certificates"; }

    // expected sets the digest the download must match, not what the server sends, so a test
    // causes a mismatch by passing bytes other than those it served. The progress list is shared
    // by all the downloads of a test and grows until the test clears it.
    InstallerDownload request(QStringList addresses, const QByteArray &expected,
                              const QString &file = QStringLiteral("zazazid_0.0.87_amd64.deb"))
    {
        InstallerDownload r;
        r.addresses = std::move(addresses);
        r.sha256 = sha(expected).toUpper(); // either letter case
        r.file = file;
        r.progress = [this](double done) { progress.append(done); };
        r.folder = folder();
        r.host = QStringLiteral("localhost");
        r.trust = {files.authority()};
        // The port is passed apart from the addresses because the address rule refuses any address
        // that names one, even 443.
        r.connectPort = files.port();
        return r;
    }
    QString folder() const { return temp.path() + QStringLiteral("/zazazid-update"); }
    // The failure text of a download that fails.
    QString failureOf(InstallerDownload r)
    {
        // Just UpdateFailure is turned into text; another kind of exception would go on to the
        // test and fail it. The text for a download that succeeds matches none of the expected
        // messages.
        try {
            await(downloadInstaller(std::move(r)));
        } catch (const UpdateFailure &failure) {
            return failure.message;
        }
        return QStringLiteral("(no failure)");
    }
    QStringList folderFiles() const { return QDir(folder()).entryList(QDir::Files); }

    ManualClock clock;
    // Declared after clock and so destroyed before it: the manual clock is still there when this
    // object goes.
    ScopedClock scoped{clock};
    QTemporaryDir temp;
    StandInHttps files;
    QList<double> progress;
    const QByteArray bytes = QByteArray(300'000, 'x') + "end";
};

TEST(InstallerRule, OnlyHttpsFromTheServiceHostWithoutPortOrUser)
{
    const QString host = QStringLiteral("doz.chat");
    struct Case {
        const char *address;
        bool allowed;
    };
    // The host has to be equal to the service host, whatever the letter case, or end in a dot
    // followed by it. So dl.doz.chat passes, while evildoz.chat (no dot before it) and
    // doz.chat.evil.vn (the name at the wrong end) do not.
    for (const Case &c :
         {Case{"https://dl.doz.chat/a.deb", true}, Case{"https://doz.chat/a", true}, Case{"https://DOZ.chat/a", true},
          Case{"http://doz.chat/a", false}, Case{"https://doz.chat:443/a", false},
          Case{"https://doz.chat.evil.vn/a", false}, Case{"https://evildoz.chat/a", false},
          Case{"https://u@doz.chat/a", false}, Case{"https://u:p@doz.chat/a", false}, Case{"ftp://doz.chat/a", false},
          Case{"not an address", false}}) {
        EXPECT_EQ(isDozDownload(QUrl(QString::fromLatin1(c.address), QUrl::StrictMode), host), c.allowed) << c.address;
    }
    // The slash and the space each become an underscore and the dots stay, so the result names a
    // file in the folder and cannot climb out of it.
    EXPECT_EQ(safeInstallerName(QStringLiteral("../x y.deb")), QStringLiteral(".._x_y.deb"));
    EXPECT_EQ(linuxInstallerName(QStringLiteral("0.0.87")), QStringLiteral("zazazid_0.0.87_amd64.deb"));
}

TEST_F(InstallerDownloadTest, AVerifiedDownloadIsKeptWithItsProgress)
{
    files.serve("/a.deb", {.body = bytes});
    const QString path = await(downloadInstaller(request({"https://localhost/a.deb"}, bytes)));
    EXPECT_EQ(path, folder() + QStringLiteral("/zazazid_0.0.87_amd64.deb"));
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), bytes);
    const QFileDevice::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                            | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(folder()).permissions() & others, QFileDevice::Permissions{}); // a private folder
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    // Equal neighbours are allowed here: the reports may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // Present and verified: ready again without a request.
    const int asked = int(files.requested().size());
    // Cleared so that the single 1.0 expected below can come from the second call alone.
    progress.clear();
    EXPECT_EQ(await(downloadInstaller(request({"https://localhost/a.deb"}, bytes))), path);
    EXPECT_EQ(files.requested().size(), asked);
    EXPECT_EQ(progress, QList<double>{1.0});
}

TEST_F(InstallerDownloadTest, AMismatchOrARefusedAddressFallsBackToTheNext)
{
    files.serve("/wrong.deb", {.body = "other bytes"});
    files.serve("/right.deb", {.body = bytes});
    EXPECT_EQ(await(downloadInstaller(request({"https://localhost/wrong.deb", "https://localhost/right.deb"}, bytes))),
              folder() + QStringLiteral("/zazazid_0.0.87_amd64.deb"));
    // The order matters as much as the set: the second address is asked after the first one's
    // bytes fail the digest.
    EXPECT_EQ(files.requested(), (QStringList{"/wrong.deb", "/right.deb"}));

    // Addresses the rule refuses are not asked; the next one is.
    QDir(folder()).removeRecursively();
    for (const char *refused : {"http://localhost/right.deb", "https://localhost:443/right.deb",
                                "https://localhost.evil.vn/right.deb", "https://u@localhost/right.deb"}) {
        InstallerDownload r = request({QString::fromLatin1(refused), "https://localhost/right.deb"}, bytes);
        EXPECT_NO_THROW(await(downloadInstaller(r))) << refused;
        // A verified file left in the folder would answer the next round without any request, and
        // the fallback would go untested.
        QDir(folder()).removeRecursively();
    }

    // Both fail: the last failure is named and nothing stays.
    EXPECT_EQ(failureOf(request({"https://localhost/right.deb", "https://localhost/wrong.deb"}, "no such bytes")),
              QStringLiteral("Không tải được bản mới: SHA-256 khác: ") + sha("other bytes"));
    EXPECT_TRUE(folderFiles().isEmpty());
    // The first address fails at the server and the second fails the rule; the message names the
    // second because it was tried last.
    EXPECT_EQ(failureOf(request({"https://localhost/missing.deb", "https://u@localhost/a"}, bytes)),
              QStringLiteral("Không tải được bản mới: Không tải từ https://u@localhost/a"));
    files.serve("/gone.deb", {.status = 410, .body = "gone"});
    EXPECT_EQ(failureOf(request({"https://localhost/gone.deb"}, bytes)),
              QStringLiteral("Không tải được bản mới: HTTP 410"));
}

TEST_F(InstallerDownloadTest, DeadlinesEndASilentServerButNotASlowOne)
{
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine's
    // frame. failure and done are references to locals of the test, so the test waits for done
    // before it reuses or leaves them.
    const auto running = [](InstallerDownload r, std::optional<QString> &failure, bool &done) -> QCoro::Task<> {
        try {
            co_await downloadInstaller(std::move(r));
        } catch (const UpdateFailure &f) {
            failure = f.message;
        }
        done = true;
    };
    // No headers within 20 s.
    files.serve("/quiet.deb", {.noHeaders = true});
    std::optional<QString> failure;
    bool done = false;
    auto quiet = running(request({"https://localhost/quiet.deb"}, bytes), failure, done);
    // The clock is moved after the server has seen the request, so that the time counts against a
    // download that is really under way.
    ASSERT_TRUE(spinUntil([&] { return files.requested().contains("/quiet.deb"); }));
    // One millisecond short of the limit the download must still be running; the next millisecond
    // ends it.
    clock.advance(InstallerDownload::kHeadersMs - 1);
    spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(failure && failure->startsWith(QStringLiteral("Không tải được bản mới: ")));

    // 60 s without bytes after the first ones.
    files.serve("/stops.deb", {.body = bytes, .stallAfter = 1000});
    done = false;
    failure.reset();
    auto stops = running(request({"https://localhost/stops.deb"}, bytes), failure, done);
    ASSERT_TRUE(spinUntil([&] { return !progress.isEmpty(); }));
    clock.advance(InstallerDownload::kSilenceMs);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(failure.has_value());
    EXPECT_TRUE(folderFiles().isEmpty());

    // Slow but steady: a little every 59 s goes on to the end.
    files.serve("/slow.deb", {.body = bytes, .stallAfter = 1000});
    done = false;
    failure.reset();
    // Reports of the download before this one would satisfy the wait below at once.
    progress.clear();
    auto slow = running(request({"https://localhost/slow.deb"}, bytes), failure, done);
    ASSERT_TRUE(spinUntil([&] { return !progress.isEmpty(); }));
    // Three rounds send 1,000 + 3 * 50,000 = 151,000 of the 300,003 bytes, so the download is
    // still unfinished when the loop ends.
    for (int step = 0; step < 3; ++step) {
        const qsizetype seen = progress.size();
        // Each round stays a second under the silence limit, but the three together go well past
        // it. The download survives just because arriving bytes start the count again.
        clock.advance(InstallerDownload::kSilenceMs - 1000);
        files.sendRest(50'000);
        // Waits until the new bytes have been counted; moving the clock sooner would add this
        // round's silence to the next one's.
        ASSERT_TRUE(spinUntil([&] { return progress.size() > seen; }));
    }
    files.sendRest();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(failure.has_value()) << failure.value_or(QString()).toStdString();
}

TEST_F(InstallerDownloadTest, RedirectsAreFollowedOnlyWhileEachHopPasses)
{
    files.serve("/latest.deb", {.location = "https://localhost/a.deb"});
    files.serve("/a.deb", {.body = bytes});
    files.serve("/away.deb", {.location = "https://evil.vn/a.deb"});
    files.serve("/plain.deb", {.location = "http://localhost/a.deb"});
    EXPECT_NO_THROW(await(downloadInstaller(request({"https://localhost/latest.deb"}, bytes))));
    // The verified file from the download above is still in the folder under the same name.
    // Expecting the digest of "x" keeps it from being accepted, so the address is really asked.
    // The message names the refused target of the redirect, not the address that was requested.
    EXPECT_EQ(failureOf(request({"https://localhost/away.deb"}, "x")),
              QStringLiteral("Không tải được bản mới: Không tải từ https://evil.vn/a.deb"));
    // The host is the right one here; the step from https down to http is what gets refused.
    EXPECT_EQ(failureOf(request({"https://localhost/plain.deb"}, "x")),
              QStringLiteral("Không tải được bản mới: Không tải từ http://localhost/a.deb"));
}

TEST_F(InstallerDownloadTest, TheNameIsMadeSafeAndALinkedFolderIsRefused)
{
    files.serve("/a.deb", {.body = bytes});
    EXPECT_EQ(await(downloadInstaller(request({"https://localhost/a.deb"}, bytes, "../x y.deb"))),
              folder() + QStringLiteral("/.._x_y.deb"));
    // Old files of the folder go once a download begins.
    writeFile(folder() + QStringLiteral("/old.deb"), "old");
    EXPECT_NO_THROW(await(downloadInstaller(request({"https://localhost/a.deb"}, bytes))));
    // Both old.deb and the .._x_y.deb of the first download are gone: a new download keeps nothing
    // but its own file.
    EXPECT_EQ(folderFiles(), QStringList{"zazazid_0.0.87_amd64.deb"});

    QDir(folder()).removeRecursively();
    QDir().mkpath(temp.path() + QStringLiteral("/elsewhere"));
    // The link takes the place of the update folder itself, so files written there would land in
    // elsewhere.
    ASSERT_TRUE(QFile::link(temp.path() + QStringLiteral("/elsewhere"), folder()));
    EXPECT_EQ(failureOf(request({"https://localhost/a.deb"}, bytes)),
              QStringLiteral("Update folder is a symbolic link"));
    // The two requests belong to the two downloads that succeeded; the linked folder is refused
    // before the server is asked.
    EXPECT_TRUE(files.requested().size() == 2);
}

TEST(InstallerCleanup, OldInstallersAndTheMarkerGo)
{
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/zazazid-update");
    QDir().mkpath(folder);
    const QStringList names{"zazazid_0.0.86_amd64.deb", "ZAZAzid-0.0.86-chua-cong-chung.dmg", "ZAZAzid-0.0.85.dmg",
                            "zazazid_0.0.87_amd64.deb", "ZAZAzid-Setup-0.0.80.exe",           "notes.txt"};
    for (const QString &name : names)
        writeFile(folder + QLatin1Char('/') + name, "x");
    // Installers of the running version and older ones go, whatever their platform's name pattern.
    // The 0.0.87 package is newer and notes.txt is no installer, so both stay.
    cleanupInstalledUpdates(QStringLiteral("0.0.86"), folder);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"notes.txt", "zazazid_0.0.87_amd64.deb"}));

    const QString marker = temp.path() + QStringLiteral("/zazazid-update-pending.txt");
    struct Case {
        const char *text;
        std::optional<QString> failed;
    };
    // A marker names the version an update was meant to reach. Running 0.0.86 with a marker of
    // 0.0.90 means that the update did not take; 0.0.86 and 0.0.80 have been reached, and abc is
    // no version. In each case the marker is deleted, so a failure is reported once.
    for (const Case &c : {Case{"0.0.90\n", QStringLiteral("0.0.90")}, Case{"0.0.86", std::nullopt},
                          Case{"0.0.80", std::nullopt}, Case{"abc", std::nullopt}}) {
        writeFile(marker, c.text);
        EXPECT_EQ(takeFailedUpdate(QStringLiteral("0.0.86"), marker), c.failed) << c.text;
        EXPECT_FALSE(QFileInfo::exists(marker)) << c.text;
    }
    // The loop has removed the marker, so this is the case of no marker at all.
    EXPECT_EQ(takeFailedUpdate(QStringLiteral("0.0.86"), marker), std::nullopt);
}

} // namespace installer_download_test
} // namespace doz::test
