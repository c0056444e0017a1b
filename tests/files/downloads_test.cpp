// The download manager against the stand-in's streamed files: two at a time, one job per file,
// cached copies, part files and unique save targets, names and links that try to leave the cache,
// bodies cut short, dropped or stalled, the stale sweep, and the sign-out.

#include "api/api.h"
#include "api/api_exception.h"
#include "engine/clock.h"
#include "state/downloads.h"
#include "state/files.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace doz {

// Stands in the type's own namespace because GoogleTest finds PrintTo by argument-dependent
// lookup. With it a failed comparison shows the phase, the byte counts and the error instead of
// raw bytes.
void PrintTo(const DownloadProgress &p, std::ostream *os)
{
    *os << "{phase " << int(p.phase) << ", " << p.received << "/" << p.total << ", \"" << p.error.toStdString()
        << "\"}";
}

} // namespace doz

namespace doz::test {
namespace {

ChatFile chatFile(const QString &id, qint64 size, const QString &name = QStringLiteral("report.pdf"))
{
    ChatFile file;
    file.id = id;
    file.botId = 5;
    file.name = name;
    file.size = size;
    return file;
}

// A file that cannot be opened reads as empty, so a test that cares about the difference checks
// present() as well.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha256(const QString &path)
{
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256);
}

// Returns nothing because ASSERT_TRUE needs a void function. The bytes reach the disk when `file`
// closes at the end of the scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// File times follow the system's clock, so the age is counted back from real time and not from a
// manual clock. AT_SYMLINK_NOFOLLOW ages a link itself instead of its target.
void setAge(const QString &path, qint64 ageMs)
{
    const qint64 at = QDateTime::currentMSecsSinceEpoch() - ageMs;
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    const timespec when{time_t(at / 1000), long(at % 1000) * 1'000'000};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives 0 when nothing is there. The same number before and after shows that a file was not
// swapped for another of the same content.
ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// By lstat, so a link whose target is missing still counts as present, which an ordinary existence
// check would deny.
bool present(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Every file the folder holds, links included, relative to it.
QStringList entries(const QString &folder)
{
    QStringList found;
    // Links are listed but not entered, since following them is not asked for; what lies behind
    // one does not show up here.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

// Waits for the job to end and hands its exception back as a value, so a test can check the type
// separately. A job that succeeded gives null.
std::exception_ptr failureOf(const std::shared_ptr<DownloadJob> &job)
{
    try {
        await(job->done());
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A manager over the stand-in's files in a temporary folder of its own; a file id opens the
// stand-in file of that id unless the test maps it to another.
class DownloadsTest : public ::testing::Test {
protected:
    DownloadsTest() { api.token = QStringLiteral("tok"); }
    ~DownloadsTest() override
    {
        // Nothing is left suspended: held answers go out and every job ends.
        server.release();
        if (_downloads)
            _downloads.reset();
        // The condition is never true, so this turns the event loop for the whole allowance and
        // lets the ended tasks unwind while the server and the client still exist.
        spinUntil([] { return false; }, 20);
    }

    // Files from the stand-in through the test's client, under the ids the test serves them as.
    struct Served final : DownloadSource {
        DownloadsTest &test;
        explicit Served(DownloadsTest &test) : test(test) {}
        QCoro::Task<ApiReply> open(ChatFile file, AbortSignal cancel) override
        {
            return test.api.openFile(test.served.value(file.id, file.id), std::move(cancel));
        }
    };

    Downloads &downloads()
    {
        // Made on first use, so a test can prepare streams, files or a manual clock before the
        // manager exists.
        if (!_downloads) {
            _downloads = std::make_unique<Downloads>(std::make_unique<Served>(*this), [this] { return tmp.path(); });
        }
        return *_downloads;
    }

    int requestsFor(const QString &id) const
    {
        return int(server.requests("GET", QStringLiteral("/api/v1/files/") + id).size());
    }

    // Releases on every round, not once: a job that was waiting starts only when another ends, and
    // its stream then stalls anew.
    bool finish(const std::shared_ptr<DownloadJob> &job)
    {
        return spinUntil([&] {
            server.release();
            return job->finished();
        });
    }

    QTemporaryDir tmp;
    QTemporaryDir saves;
    StandIn server;
    StandInFiles files{server};
    Api api{QUrl(server.origin())};
    QHash<QString, QString> served;
    // Declared last and so destroyed first, ahead of the client, the server and the folders it
    // works with.
    std::unique_ptr<Downloads> _downloads;
};

TEST_F(DownloadsTest, OneJobPerFileTwoRunAtATimeAndAWaitingCancelSendsNothing)
{
    // Every body stops after 100 of its 4000 bytes, so the running jobs hold their slots until the
    // test releases them.
    for (const QString id : {"a", "b", "c", "d"})
        files.addStream(id, 4000, {.stallAfter = 100});
    auto a = downloads().start(chatFile("a", 4000));
    // The file's id decides: asking again returns the job already running, and the other target
    // given here does not start a second one.
    EXPECT_EQ(downloads().start(chatFile("a", 4000), saves.filePath("elsewhere.pdf"), 5), a);
    auto b = downloads().start(chatFile("b", 4000));
    auto c = downloads().start(chatFile("c", 4000));
    auto d = downloads().start(chatFile("d", 4000));
    // Two stalled answers mean that both slots are taken, so c and d must be waiting.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 2; }));
    EXPECT_EQ(a->progress.value().phase, DownloadPhase::running);
    EXPECT_EQ(c->progress.value().phase, DownloadPhase::waiting);
    EXPECT_EQ(downloads().watch("c"), &c->progress);

    d->cancel();
    // The job was still waiting, so it ends within cancel() itself, without the event loop
    // turning.
    EXPECT_EQ(d->progress.value(), (DownloadProgress{DownloadPhase::cancelled, 0, 0, {}}));
    EXPECT_TRUE(d->finished());
    EXPECT_THROW(std::rethrow_exception(failureOf(d)), DownloadCancelled);
    EXPECT_EQ(downloads().watch("d"), nullptr);

    EXPECT_EQ(requestsFor("c"), 0);
    // Ending `a` frees the slot for c, which then stalls at 100 bytes itself and needs the release
    // in the next call.
    ASSERT_TRUE(finish(a));
    ASSERT_TRUE(finish(c));
    ASSERT_TRUE(finish(b));
    EXPECT_EQ(requestsFor("c"), 1);
    EXPECT_EQ(requestsFor("d"), 0);
    EXPECT_EQ(a->progress.value(), (DownloadProgress{DownloadPhase::done, 4000, 4000, {}}));
    EXPECT_EQ(sha256(await(c->done())), files.sha256("c"));
    // Asks for the body uncompressed, so the bytes received can be compared with the file's size.
    EXPECT_EQ(server.last().header("accept-encoding"), "identity");
}

TEST_F(DownloadsTest, ACachedCopyOfTheFilesSizeIsUsedAndAnyOtherIsFetchedAgain)
{
    files.addStream("f", 4000);
    const QString first = await(downloads().start(chatFile("f", 4000))->done());
    // An empty target means the cache, and cachePlace tells the same path that the job ends with.
    EXPECT_EQ(first, downloads().cachePlace(chatFile("f", 4000), {}));
    EXPECT_EQ(sha256(first), files.sha256("f"));
    const auto again = downloads().start(chatFile("f", 4000));
    EXPECT_EQ(await(again->done()), first);
    // A reused copy ends like a download, with all 4000 bytes told, though the request count stays
    // at one.
    EXPECT_EQ(again->progress.value(), (DownloadProgress{DownloadPhase::done, 4000, 4000, {}}));
    EXPECT_EQ(requestsFor("f"), 1);

    // Five bytes where 4000 are expected: the size gives the damaged copy away, and it is fetched
    // again.
    writeFile(first, "short");
    EXPECT_EQ(sha256(await(downloads().start(chatFile("f", 4000))->done())), files.sha256("f"));
    EXPECT_EQ(requestsFor("f"), 2);

    // A size of 0 says nothing about the copy there.
    files.addStream("z", 10);
    await(downloads().start(chatFile("z", 0))->done());
    await(downloads().start(chatFile("z", 0))->done());
    // Both starts went to the server, although the first had left a whole copy in the cache.
    EXPECT_EQ(requestsFor("z"), 2);
}

TEST_F(DownloadsTest, ASaveNeverTouchesAnExistingFileAndShowsOnlyWhenWhole)
{
    files.addStream("r", 4000, {.stallAfter = 1000});
    const QString existing = saves.filePath("a/report.pdf");
    writeFile(existing, "original");
    // The content alone would not show whether the file had been replaced by an equal one; the
    // inode does.
    const ino_t inode = inodeOf(existing);

    auto job = downloads().start(chatFile("r", 4000), existing);
    // Waits for the part file as well as the stall, since the server can have sent its bytes
    // before the client has opened the file.
    ASSERT_TRUE(
        spinUntil([&] { return server.stalledCount() == 1 && present(saves.filePath("a/report (2).pdf.part")); }));
    EXPECT_FALSE(present(saves.filePath("a/report (2).pdf")));
    // The free name is settled before the download ends, and the part file is named after it.
    EXPECT_EQ(job->target(), saves.filePath("a/report (2).pdf"));
    ASSERT_TRUE(finish(job));
    EXPECT_EQ(await(job->done()), saves.filePath("a/report (2).pdf"));
    EXPECT_EQ(sha256(saves.filePath("a/report (2).pdf")), files.sha256("r"));
    EXPECT_FALSE(present(saves.filePath("a/report (2).pdf.part")));
    EXPECT_EQ(readAll(existing), "original");
    EXPECT_EQ(inodeOf(existing), inode);

    // A leading dot is no extension; a dangling link is as taken as a file.
    files.addStream("p", 10);
    writeFile(saves.filePath("a/.profile"), "mine");
    EXPECT_EQ(await(downloads().start(chatFile("p", 10), saves.filePath("a/.profile"))->done()),
              saves.filePath("a/.profile (2)"));
    // The target does not exist, so only a check that looks at the link itself sees that the name
    // is taken.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(saves.filePath("a/x.txt")).constData()), 0);
    files.addStream("x", 10);
    EXPECT_EQ(await(downloads().start(chatFile("x", 10), saves.filePath("a/x.txt"))->done()),
              saves.filePath("a/x (2).txt"));
}

TEST_F(DownloadsTest, NamesAndIdsNeverLeaveTheCacheFolder)
{
    files.addStream("blob", 10);
    const struct {
        QString id;
        QString name;
    } cases[] = {
        {"..", "x"},
        {"a/b", "x"},
        {"1", "../../x"},
        {"1", "/etc/passwd"},
        {"1", "a\\b"},
        {"1", QString::fromUtf8("a\u202Egpj.exe")},
        {"1", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
    };
    const QString folder = downloads().cacheFolder();
    for (const auto &c : cases) {
        SCOPED_TRACE((c.id + " / " + c.name).toStdString());
        served.insert(c.id, "blob");
        const QString path = await(downloads().start(chatFile(c.id, 10, c.name))->done());
        EXPECT_TRUE(path.startsWith(folder + "/")) << path.toStdString();
        // A path equal to its cleaned form has no "." or ".." steps and no doubled slashes left in
        // it.
        EXPECT_EQ(QDir::cleanPath(path), path);
        // Going up twice must end at the cache folder, so id and name each make exactly one level,
        // even for "a/b" or "../../x".
        EXPECT_EQ(QFileInfo(QFileInfo(path).path()).path(), folder); // <folder>/<id>/<name>
        // U+202E turns the text after it right to left, so a name holding it could show a
        // different ending than it has.
        EXPECT_FALSE(path.contains(QChar(0x202E)));
        EXPECT_FALSE(path.contains(QChar(0)));
        EXPECT_EQ(sha256(path), files.sha256("blob"));
        // Several cases share the id "1". Removing the file makes the next one download afresh
        // instead of finding a copy of the right size.
        QFile::remove(path);
    }
    EXPECT_FALSE(present(tmp.filePath("x")));
}

TEST_F(DownloadsTest, ALinkPlantedAtTheCachePlaceOrItsFolderIsNeverFollowed)
{
    files.addStream("f", 4000);
    const QString outside = saves.filePath("victim");
    writeFile(outside, QByteArray(4000, 'v')); // the right size, to pass for a cached copy
    const QString place = downloads().cachePlace(chatFile("f", 4000), {});
    QDir().mkpath(QFileInfo(place).path());
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(place).constData()), 0);
    // The link leads to 4000 bytes of "v", so the checksum shows that the copy was fetched and not
    // taken through the link.
    EXPECT_EQ(sha256(await(downloads().start(chatFile("f", 4000))->done())), files.sha256("f"));
    EXPECT_EQ(requestsFor("f"), 1);
    EXPECT_EQ(readAll(outside), QByteArray(4000, 'v'));
    // The link is gone from the place and a regular file stands there, while the check above shows
    // its former target unchanged.
    EXPECT_TRUE(QFileInfo(place).isFile() && !QFileInfo(place).isSymLink());

    // The file's folder is a link to a folder elsewhere: the job fails and writes nothing there.
    files.addStream("g", 10);
    const QString elsewhere = saves.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    const QString folder = QFileInfo(downloads().cachePlace(chatFile("g", 10), {})).path();
    // The link can be made because the first half has already created the cache folder above it.
    // This time the file's own folder is the link.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folder).constData()), 0);
    auto job = downloads().start(chatFile("g", 10));
    ASSERT_TRUE(finish(job));
    EXPECT_EQ(job->progress.value().phase, DownloadPhase::failed);
    EXPECT_THROW(std::rethrow_exception(failureOf(job)), DownloadFailed);
    EXPECT_TRUE(entries(elsewhere).isEmpty());
    // The folder is refused before anything is asked of the server.
    EXPECT_EQ(requestsFor("g"), 0);
}

TEST_F(DownloadsTest, ABodyCutShortFailsAndLeavesNothingButTheNextJobRuns)
{
    // Three ways to learn that 1000 of 4000 bytes are too few: the answer's length tells it, only
    // the message's size does, or nothing does. In the last case the 1000 bytes pass for the whole
    // file.
    const struct {
        const char *id;
        StreamShape shape;
        qint64 size; // the file's size as the message tells it
        bool done;
    } cases[] = {
        {"with-length", {.cutAfter = 1000}, 4000, false},
        {"without-length", {.contentLength = false, .cutAfter = 1000}, 4000, false},
        {"unknown-size", {.contentLength = false, .cutAfter = 1000}, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        files.addStream(c.id, 4000, c.shape);
        files.addStream(QString(c.id) + "-hold", 4000, {.stallAfter = 10});
        files.addStream(QString(c.id) + "-next", 10);
        // Takes one of the two slots for the whole round. `job` and `next` have to share the
        // other, so `next` can run only after `job` has given its slot back.
        auto hold = downloads().start(chatFile(QString(c.id) + "-hold", 4000));
        auto job = downloads().start(chatFile(c.id, c.size));
        auto next = downloads().start(chatFile(QString(c.id) + "-next", 10));
        ASSERT_TRUE(spinUntil([&] { return job->finished(); }));
        const QString place = downloads().cachePlace(chatFile(c.id, c.size), {});
        if (c.done) {
            // With no length and no size there is nothing to measure against, so the total stays 0
            // even when done.
            EXPECT_EQ(job->progress.value(), (DownloadProgress{DownloadPhase::done, 1000, 0, {}}));
            EXPECT_EQ(readAll(place).size(), 1000);
        } else {
            EXPECT_EQ(job->progress.value(),
                      (DownloadProgress{DownloadPhase::failed, 1000, 4000, "Incomplete download"}));
            EXPECT_FALSE(present(place));
            EXPECT_FALSE(present(place + ".part"));
        }
        // Waits without releasing anything. finish() would let the held stream end, and its slot
        // could then serve `next` in place of the failed job's.
        ASSERT_TRUE(spinUntil([&] { return next->finished(); }));
        EXPECT_EQ(next->progress.value().phase, DownloadPhase::done);
        ASSERT_TRUE(finish(hold));
    }
}

TEST_F(DownloadsTest, ADroppedOrStalledBodyFailsFreesItsSlotAndTheNextStartBeginsAfresh)
{
    // The HTTP client tells a reset from an orderly close no better than the cut above.
    files.addStream("drop", 200'000, {.dropAfter = 70'000});
    auto dropped = downloads().start(chatFile("drop", 200'000));
    ASSERT_TRUE(spinUntil([&] { return dropped->finished(); }));
    EXPECT_EQ(dropped->progress.value().phase, DownloadPhase::failed);
    EXPECT_EQ(dropped->progress.value().error, "Incomplete download");
    EXPECT_FALSE(present(downloads().cachePlace(chatFile("drop", 200'000), {}) + ".part"));

    // From here on timeouts pass only when the test moves the clock.
    ManualClock clock(QDateTime::currentMSecsSinceEpoch());
    ScopedClock scoped(clock);
    files.addStream("stall", 4000, {.stallAfter = 1000});
    auto stalled = downloads().start(chatFile("stall", 4000));
    const QString stallPart = downloads().cachePlace(chatFile("stall", 4000), {}) + ".part";
    // The server having sent 1000 bytes is not enough; they must also be in the part file, so that
    // the silence is counted from the last of them.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1 && QFileInfo(stallPart).size() == 1000; }));
    // Several turns with the clock at rest: a quiet stream alone does not end the job, only time
    // does.
    for (int i = 0; i < 5; ++i)
        spinOnce();
    EXPECT_FALSE(stalled->finished()) << ::testing::PrintToString(stalled->progress.value());
    clock.advance(29'000);
    spinOnce();
    EXPECT_FALSE(stalled->finished()) << ::testing::PrintToString(stalled->progress.value());
    // Goes on a second at a time until the job gives up. That places the limit beyond 29 s without
    // fixing its exact value.
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(1'000);
        return stalled->finished();
    }));
    EXPECT_EQ(stalled->progress.value(),
              (DownloadProgress{DownloadPhase::failed, 1000, 4000, "the answer stopped coming"}));
    // A job that failed must not keep its slot, or two stalls would block all later downloads.
    EXPECT_EQ(downloads().runningCount(), 0);
    EXPECT_FALSE(present(stallPart));

    // The default shape serves the body without a stall, so the same file can now be had whole.
    files.setShape("stall", {});
    const QString path = await(downloads().start(chatFile("stall", 4000))->done());
    EXPECT_EQ(sha256(path), files.sha256("stall"));
    // No range is asked for: the earlier 1000 bytes are gone with their part file, and the
    // download starts from byte 0.
    EXPECT_EQ(server.requests("GET", "/api/v1/files/stall").last().header("range"), "");
}

TEST_F(DownloadsTest, BytesBeforeAStallAreToldAtTheEndOfTheirProgressStep)
{
    ManualClock clock(QDateTime::currentMSecsSinceEpoch());
    ScopedClock scoped(clock);
    files.addStream("burst", 4000, {.stallAfter = 1000});
    auto job = downloads().start(chatFile("burst", 4000));
    const QString part = downloads().cachePlace(chatFile("burst", 4000), {}) + ".part";
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1 && QFileInfo(part).size() == 1000; }));
    // The burst came within the first step: nothing told yet, and no more bytes will come.
    EXPECT_NE(job->progress.value().received, 1000);
    // The step ends by its timer alone. If only further data could set off the report, the 1000
    // bytes would stay untold for as long as the stream is silent.
    clock.advance(Downloads::kProgressEveryMs);
    EXPECT_EQ(job->progress.value(), (DownloadProgress{DownloadPhase::running, 1000, 4000, {}}));
    EXPECT_EQ(job->progress.value().fraction(), 0.25);
    job->cancel();
    ASSERT_TRUE(spinUntil([&] { return job->finished(); }));
    // Lets a whole further step pass, in case its timer was still armed when the job was
    // cancelled.
    clock.advance(Downloads::kProgressEveryMs);
    EXPECT_EQ(job->progress.value().phase, DownloadPhase::cancelled); // a late step never undoes the end
}

TEST_F(DownloadsTest, TheSweepDeletesOnlyDayOldPartFilesNobodyHolds)
{
    files.addStream("held", 4000, {.stallAfter = 10});
    auto held = downloads().start(chatFile("held", 4000));
    const QString folder = downloads().cacheFolder();
    const QString heldPart = downloads().cachePlace(chatFile("held", 4000), {}) + ".part";
    ASSERT_TRUE(spinUntil([&] { return present(heldPart); }));
    // Two days old by its times, so only the job still holding it can save it from the sweep.
    setAge(heldPart, 48 * 3600 * 1000LL);
    writeFile(folder + "/old/deep/x.pdf.part", "o");
    // One second past the 24 hours, while the young one below is an hour short of them.
    setAge(folder + "/old/deep/x.pdf.part", 24 * 3600 * 1000LL + 1000);
    writeFile(folder + "/young/y.pdf.part", "y");
    setAge(folder + "/young/y.pdf.part", 23 * 3600 * 1000LL);
    // Old enough to go, but outside the cache and reachable only through the link made below,
    // which the sweep must not follow.
    writeFile(saves.filePath("linked/z.pdf.part"), "z");
    setAge(saves.filePath("linked/z.pdf.part"), 48 * 3600 * 1000LL);
    ASSERT_EQ(::symlink(QFile::encodeName(saves.filePath("linked")).constData(),
                        QFile::encodeName(folder + "/linked").constData()),
              0);

    // The result counts the deleted files: of the four part files only the one under old/deep
    // goes.
    EXPECT_EQ(await(downloads().sweepStale()), 1);
    EXPECT_FALSE(present(folder + "/old/deep/x.pdf.part"));
    EXPECT_TRUE(present(folder + "/young/y.pdf.part"));
    EXPECT_TRUE(present(heldPart));
    EXPECT_TRUE(present(saves.filePath("linked/z.pdf.part")));
    ASSERT_TRUE(finish(held));

    // A new manager sweeps at once.
    writeFile(folder + "/again.part", "a");
    setAge(folder + "/again.part", 24 * 3600 * 1000LL + 1000);
    // The sweep needs nothing from the server, so a source that fails every open will do.
    struct Offline final : DownloadSource {
        QCoro::Task<ApiReply> open(ChatFile, AbortSignal) override { throw ApiException::noConnection(); }
    };
    Downloads fresh(std::make_unique<Offline>(), [this] { return tmp.path(); });
    // Checked with no turn of the event loop in between, so the sweep must be through when the
    // constructor returns.
    EXPECT_FALSE(present(folder + "/again.part"));
}

// The cache stays within its limit: each file that lands there pushes out the least recently used
// ones (a reused copy counts as used), never the file just opened nor one a job still writes.
TEST_F(DownloadsTest, TheCacheKeepsWithinItsLimitDroppingTheLeastRecentlyUsedFirst)
{
    downloads().setCacheLimit(3000);
    // Registers a stream only the first time, so opening the same id again is free to reuse the
    // copy in the cache.
    const auto open = [&](const QString &id, qint64 size) {
        if (!files.has(id))
            files.addStream(id, size);
        return await(downloads().start(chatFile(id, size))->done());
    };
    const QString a = open("a", 1000);
    const QString b = open("b", 1000);
    const QString c = open("c", 1000);
    // Ages the files so that `a` is the oldest and would be the first to go; opening it again must
    // change that.
    setAge(a, 30'000);
    setAge(b, 20'000);
    setAge(c, 10'000);
    EXPECT_EQ(open("a", 1000), a); // reused, so now the most recent
    EXPECT_EQ(requestsFor("a"), 1);

    // Makes 4000 bytes against a limit of 3000, so one file of 1000 has to go. With `a` just
    // reused, the oldest is `b`.
    const QString d = open("d", 1000);
    EXPECT_FALSE(present(b)) << "the least recently used goes first";
    EXPECT_FALSE(present(QFileInfo(b).path())) << "with its folder";
    for (const QString &kept : {a, c, d})
        EXPECT_TRUE(present(kept)) << kept.toStdString();

    // A file over the limit on its own stays, alone.
    const QString big = open("big", 5000);
    EXPECT_TRUE(present(big));
    EXPECT_EQ(entries(downloads().cacheFolder()), QStringList({"big", "big/report.pdf"}));
}

TEST(DownloadProgressValue, FractionIsNoneWithoutATotalAndStaysWithinOne)
{
    EXPECT_EQ((DownloadProgress{DownloadPhase::running, 10, 0, {}}).fraction(), std::nullopt);
    EXPECT_EQ((DownloadProgress{DownloadPhase::running, 1, 4, {}}).fraction(), 0.25);
    // 9 of 4 would be 2.25; a server sending more than the message claimed must not push the bar
    // past its end.
    EXPECT_EQ((DownloadProgress{DownloadPhase::running, 9, 4, {}}).fraction(), 1.0);
    // The error text is part of the comparison, so two failures with different reasons are
    // different values.
    EXPECT_NE((DownloadProgress{DownloadPhase::failed, 1, 4, "x"}),
              (DownloadProgress{DownloadPhase::failed, 1, 4, "y"}));
}

// The state's downloads: through the file's chat's client into the user's cache folder (on disk,
// private, never the RAM-backed runtime folder), cancelled and emptied by the sign-out before a
// queued one could go out with the next account's token.
TEST(StateDownloads, SignOutCancelsQueuedJobsBeforeAnyRequestAndEmptiesTheCache)
{
    QTemporaryDir cache;
    QTemporaryDir runtime;
    // Both variables belong to the whole process, so they are kept and put back after the inner
    // block, once the state and the server that used them are gone.
    const QByteArray previousCache = qgetenv("XDG_CACHE_HOME");
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    {
        StandIn server;
        StandInFiles files(server);
        StateParts parts(server.origin());
        AppState &state = *parts.state;
        parts.api->token = QStringLiteral("first");
        Account account;
        account.id = 42;
        state.setUser(account);
        constexpr qint64 kBig = 48LL * 1024 * 1024;
        files.addStream("cached", kBig);
        const QString cached = await(state.downloads().start(chatFile("cached", kBig))->done());
        EXPECT_EQ(server.last().header("authorization"), "Bearer first");
        EXPECT_TRUE(cached.startsWith(cache.path() + "/doz-chat/downloads/")) << cached.toStdString();
        EXPECT_EQ(QFileInfo(cached).size(), kBig);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(cache.path() + "/doz-chat").constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Checked after a download of 48 MiB, so a body passed through the runtime folder and left
        // there would show.
        EXPECT_TRUE(entries(runtime.path()).isEmpty()) << entries(runtime.path()).join(' ').toStdString();

        // Two of these take the slots and stall; the third has sent nothing yet and is the one
        // that could go out too late.
        for (const QString id : {"a", "b", "c"})
            files.addStream(id, 4000, {.stallAfter = 100});
        auto a = state.downloads().start(chatFile("a", 4000));
        auto b = state.downloads().start(chatFile("b", 4000));
        auto c = state.downloads().start(chatFile("c", 4000));
        ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 2; }));

        // Started but not awaited, so the token can change while the sign-out is still under way.
        auto teardown = state.session()._forget();
        // If the queued job were let go now, its request would carry this token, which belongs to
        // the next session.
        parts.api->token = QStringLiteral("second");
        ASSERT_TRUE(spinUntil([&] { return a->finished() && b->finished() && c->finished(); }));
        for (const auto &job : {a, b, c})
            EXPECT_EQ(job->progress.value().phase, DownloadPhase::cancelled);
        // Gives a request that was only delayed the time to show up before the count is taken.
        for (int i = 0; i < 10; ++i)
            spinOnce();
        EXPECT_EQ(server.requests("GET", "/api/v1/files/c").size(), 0);
        // The finished "cached" file has to go too, not just the part files of the cancelled jobs.
        EXPECT_TRUE(entries(state.downloads().cacheFolder()).isEmpty());
        server.release();
        await(std::move(teardown));
    }
    qputenv("XDG_RUNTIME_DIR", previous);
    qputenv("XDG_CACHE_HOME", previousCache);
}

} // namespace
} // namespace doz::test
