// The voice outbox on real files in a folder of the test's own: the index read back and repaired,
// the folder swept, clips moved in (also across volumes and after a crash in the middle), and the
// retry markers kept in the secure store beside it.

#include "voice/voice_outbox.h"
#include "voice/voice_retry_store.h"

#include "base/serial_chain.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "support/test_helpers.h"
#include "voice/clip_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>

namespace doz {
namespace voice_outbox_test {

using test::await;

// The sweep cases give file ages in days. The limit they probe is seven days: a clip of exactly 7
// * kDayMs stays, one a millisecond older goes.
constexpr qint64 kDayMs = 86'400'000;

// A record as the index holds it; extra goes before the closing brace.
QByteArray record(const char *id, qint64 seq, const QByteArray &extra = {}, const char *ext = "m4a")
{
    // Written by hand and not through toJson(), so a test can build records the outbox itself
    // would not write. Some tests swap exact pieces of this text, such as "[1,2]" or the "at"
    // field; QByteArray::replace does nothing when the piece is not found, so a change of spacing
    // or values here would quietly turn those cases into plain records.
    return QByteArray("{\"client_id\":\"") + id + "\",\"account\":7,\"chat\":42,\"seq\":" + QByteArray::number(seq)
           + ",\"duration_ms\":1500,\"waveform\":[1,2],\"mime\":\"audio/mp4\",\"ext\":\"" + ext
           + "\",\"at\":1700000000000" + extra + "}";
}

// With the default empty path the entry has no clip, which is the case put() must refuse. The time
// ends in 123 ms so that a round trip that drops milliseconds shows up.
OutboxEntry entryOf(const QString &id, qint64 seq, const QString &path = {})
{
    OutboxEntry entry;
    entry.clientId = id;
    entry.account = 7;
    entry.chat = 42;
    entry.seq = seq;
    entry.durationMs = 2300;
    entry.waveform = {0, 31, 16};
    entry.mime = QStringLiteral("audio/mp4");
    entry.ext = QStringLiteral("m4a");
    entry.at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
    entry.path = path;
    return entry;
}

// Each test gets a fresh temporary folder for the outbox and an emptied clip folder to record
// into. Tests write clips with file(), run an outbox from make(), then look at the disk through
// folderFiles() and index() and not through the outbox, so what it reports and what it stored are
// checked apart.
class OutboxFolderTest : public ::testing::Test {
public:
    OutboxFolderTest() : scope(clock)
    {
        // The clip folder is not part of dir, so QTemporaryDir does not clear it. Clips left by
        // another test would break the checks for files that must or must not exist.
        QDir(voiceClipDir()).removeRecursively();
        QDir().mkpath(voiceClipDir());
    }
    ~OutboxFolderTest() override
    {
        // The rename hook lives outside the fixture and outlasts it. The put test installs a
        // lambda that refers to its own locals, so it must be gone before another test moves a
        // clip.
        setOutboxRename({});
        QDir(voiceClipDir()).removeRecursively();
    }
    QString folder() const { return dir.path() + QStringLiteral("/voice-outbox"); }
    // The outbox gets a callable with its own copy of the path, so it holds no reference to the
    // fixture. A second make() over the same folder stands for a new run of the program, since the
    // two objects share only what is on disk.
    std::unique_ptr<FileVoiceOutbox> make()
    {
        return std::make_unique<FileVoiceOutbox>([f = folder()] { return f; });
    }
    // A file of a few bytes, last modified ageMs before the test clock's now.
    static void file(const QString &path, qint64 ageMs = 0, const QByteArray &bytes = "clip")
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // ASSERT leaves only this helper, not the test that called it: the failure is recorded and
        // the caller goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
        // The bytes must reach the disk before the time is set. Written later, when the file
        // closes, they would move the modification time to the present and every aged file would
        // look new.
        f.flush();
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(Clock::current().nowMs() - ageMs),
                                  QFileDevice::FileModificationTime));
    }
    QString clip(const QString &name) { return voiceClipDir() + QLatin1Char('/') + name; }
    QStringList folderFiles() const
    {
        // Hidden and system files are listed too, so a leftover under such a name cannot slip past
        // the exact comparisons. The result is sorted, so expected lists must be sorted as well.
        QStringList names = QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.sort();
        return names;
    }
    QJsonArray index() const
    {
        QFile f(folder() + QStringLiteral("/index.json"));
        // A missing file, unreadable JSON and an object at the top all come back as an empty
        // array. Callers that need to tell these apart have to look at the file names.
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
    }
    QStringList indexIds() const
    {
        // The ids keep the order of the index file and are not sorted, which lets the put test
        // check the order in which entries were written.
        QStringList ids;
        for (const QJsonValue &r : index())
            ids << r.toObject().value(QLatin1String("client_id")).toString();
        return ids;
    }

    // scope refers to clock, so clock must be declared first: members are built in this order and
    // destroyed in reverse.
    ManualClock clock;
    ScopedClock scope;
    QTemporaryDir dir;
};

TEST_F(OutboxFolderTest, LoadReadsRepairsAndSweepsTheFolder)
{
    // One row is a folder before the load and what must be there after it. The optional check
    // looks at fields of the loaded entries and runs only if the ids came out as expected.
    struct Row {
        const char *what;
        std::optional<QByteArray> index;         // none: no index file
        QList<std::pair<QString, qint64>> files; // outbox files and their age
        QStringList loaded;
        QStringList after;   // the outbox folder's files after the load
        QStringList indexed; // the index's client ids after it
        bool sourceMoved = false;
        std::function<void(const QList<OutboxEntry> &)> check = {};
    };
    QByteArray lenient = record("l", 1'700'000'000'555'000, ",\"reply_to\":0,\"voice_mode\":\"true\"");
    lenient.replace(",\"at\":1700000000000", "");
    const QByteArray fromSource = ",\"from\":\"" + clip(QStringLiteral("source.m4a")).toUtf8() + "\"";
    const QByteArray fromOutside = ",\"from\":\"" + (dir.path() + QStringLiteral("/private.m4a")).toUtf8() + "\"";
    // The link lies inside the clip folder but leads to the private file outside it. A test of the
    // path's folder alone would accept it, so this case needs the link to be followed.
    const QByteArray fromLink = ",\"from\":\"" + clip(QStringLiteral("link.m4a")).toUtf8() + "\"";
    // Where an older version recorded: the runtime folder.
    const QString legacyClip = legacyVoiceClipDirs().first() + QStringLiteral("/before.m4a");
    const QByteArray fromLegacy = ",\"from\":\"" + legacyClip.toUtf8() + "\"";
    // The expected name holds the clock's time, and it can be worked out before the load because
    // the manual clock is not moved in this test.
    const QString bad = QStringLiteral("index.json.bad-") + QString::number(clock.nowMs());
    const QString indexFile = QStringLiteral("index.json");
    // In the third row "a b" falls out for its space, "up" for its capital extension and "gone"
    // because no file is there; the index is rewritten with "ok" alone. An object in place of the
    // array is set aside under the bad name, and the eight-day-old clip beside it stays: with a
    // damaged index nothing says which clips were listed. A missing index is no damage, so there
    // old clips are swept, and no index file is created.
    const Row rows[] = {
        {"no index", std::nullopt, {}, {}, {}, {}},
        {"an object for an index",
         QByteArray("{\"client_id\":\"a\"}"),
         {{"old.m4a", 8 * kDayMs}},
         {},
         {bad, "old.m4a"},
         {}},
        {"a spaced id and a capital extension",
         "[" + record("a b", 1) + "," + record("up", 2, {}, "M4A") + "," + record("ok", 3) + "," + record("gone", 4)
             + "]",
         {{"ok.m4a", 0}},
         {"ok"},
         {indexFile, "ok.m4a"},
         {"ok"}},
        {"lenient fields",
         "[" + lenient + "]",
         {{"l.m4a", 0}},
         {"l"},
         {indexFile, "l.m4a"},
         {"l"},
         false,
         [](const QList<OutboxEntry> &loaded) {
             EXPECT_FALSE(loaded.at(0).replyTo) << "reply_to 0 is none";
             EXPECT_FALSE(loaded.at(0).voiceMode) << "only the literal true";
             EXPECT_EQ(loaded.at(0).at.toMSecsSinceEpoch(), 1'700'000'000'555) << "no time: seq / 1000";
         }},
        {"a clip still at its origin",
         "[" + record("moved", 1, fromSource) + "]",
         {},
         {"moved"},
         {indexFile, "moved.m4a"},
         {"moved"},
         true},
        {"a clip an older version left in the runtime folder",
         "[" + record("old", 1, fromLegacy) + "]",
         {},
         {"old"},
         {indexFile, "old.m4a"},
         {"old"},
         false,
         [legacyClip](const QList<OutboxEntry> &) { EXPECT_FALSE(QFileInfo::exists(legacyClip)); }},
        {"leftovers of a write and of a copy",
         "[" + record("ok", 1) + "]",
         {{"ok.m4a", 0}, {"index.json.new", 0}, {"ok.m4a.part", 0}, {"x.part", 9 * kDayMs}},
         {"ok"},
         {indexFile, "ok.m4a"},
         {"ok"}},
        {"unlisted clips by age",
         std::nullopt,
         {{"eight.m4a", 8 * kDayMs}, {"seven.m4a", 7 * kDayMs}, {"later.m4a", 7 * kDayMs + 1}, {"six.m4a", 6 * kDayMs}},
         {},
         {"seven.m4a", "six.m4a"},
         {}},
        {"origins outside the clip folder",
         "[" + record("x", 1, fromOutside) + "," + record("y", 2, fromLink) + "]",
         {},
         {},
         {indexFile},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty outbox folder, or files of the row before would count as
        // unlisted clips.
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        // The origins are written again for every row because some rows move them away. The rows
        // that do not name them then prove that a load leaves them alone.
        file(clip(QStringLiteral("source.m4a")));
        file(legacyClip);
        file(dir.path() + QStringLiteral("/private.m4a"));
        // QFile::link fails when the name is taken, so the link of the row before has to go first.
        QFile::remove(clip(QStringLiteral("link.m4a")));
        ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/private.m4a"), clip(QStringLiteral("link.m4a"))));
        if (row.index) {
            QFile f(folder() + QStringLiteral("/index.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*row.index);
        }
        for (const auto &[name, age] : row.files)
            file(folder() + QLatin1Char('/') + name, age);

        auto outbox = make();
        const QList<OutboxEntry> loaded = await(outbox->load());
        QStringList ids;
        for (const OutboxEntry &e : loaded) {
            ids << e.clientId;
            EXPECT_EQ(e.path, folder() + QLatin1Char('/') + e.clientId + QStringLiteral(".m4a"));
            // "clip" is four bytes. The records carry no size, so the number must come from the
            // file itself.
            EXPECT_EQ(e.sizeBytes, 4);
        }
        EXPECT_EQ(ids, row.loaded);
        // The checks read loaded.at(0), which would be out of range if the load returned nothing;
        // the comparison above has already reported that.
        if (row.check && ids == row.loaded)
            row.check(loaded);
        QStringList after = row.after;
        after.sort();
        EXPECT_EQ(folderFiles(), after);
        // Only an index that began as an array is still in place after the load. The object was
        // renamed, and index() would give an empty list for it anyway.
        if (row.index && row.index->startsWith('['))
            EXPECT_EQ(indexIds(), row.indexed);
        // An origin is needed only until its clip has arrived. Left in the index, it would point
        // at a file that has been moved.
        for (const QJsonValue &r : index())
            EXPECT_FALSE(r.toObject().contains(QLatin1String("from")));
        EXPECT_EQ(QFileInfo::exists(clip(QStringLiteral("source.m4a"))), !row.sourceMoved);
        EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/private.m4a"))) << "no file of the user moves in";
        EXPECT_EQ(outbox->damaged(), row.index && row.index->startsWith('{'));
    }
    // The legacy folder belongs neither to dir nor to the clip folder, so the fixture does not
    // clear it.
    QDir(legacyVoiceClipDirs().first()).removeRecursively();
}

TEST_F(OutboxFolderTest, RecordsReadBackAsWrittenAndBadItemsAreClampedOrRefused)
{
    // The id mixes capitals, small letters, a digit, an underscore and a hyphen, all of which must
    // be accepted; the space in "a b" above is refused.
    OutboxEntry full = entryOf(QStringLiteral("Ab_9-z"), 1'700'000'000'123'456, clip(QStringLiteral("full.m4a")));
    full.firstTry = QDateTime::fromMSecsSinceEpoch(1'700'000'001'000);
    full.voiceMode = true;
    full.person = true;
    full.replyTo = 991;
    full.storeUpload = QJsonObject{{QStringLiteral("url"), QStringLiteral("https://u.example/x")}};
    // Compared byte for byte, so a renamed or reordered key fails here. The round trip below would
    // miss a rename made in both the writer and the reader, although an index already on disk
    // would no longer be understood.
    EXPECT_EQ(full.toJson(), QByteArray("{\"client_id\":\"Ab_9-z\",\"account\":7,\"chat\":42,\"seq\":1700000000123456,"
                                        "\"duration_ms\":2300,\"waveform\":[0,31,16],\"mime\":\"audio/mp4\",\"ext\":"
                                        "\"m4a\",\"at\":1700000000123,\"first_try\":1700000001000,\"voice_mode\":true,"
                                        "\"person\":true,\"reply_to\":991,\"store_upload\":{\"url\":\"https://"
                                        "u.example/x\"}}"));
    file(full.path);
    OutboxEntry plain = entryOf(QStringLiteral("plain"), 5, clip(QStringLiteral("plain.m4a")));
    file(plain.path);
    {
        // Put in the order full, plain, while plain has the lower seq, 5. The load must sort them,
        // as the index keeps the order of the puts.
        auto outbox = make();
        await(outbox->put(full));
        await(outbox->put(plain));
    }
    auto outbox = make(); // a new run reads the index from disk
    const QList<OutboxEntry> loaded = await(outbox->load());
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded.at(0).clientId, QStringLiteral("plain")) << "sorted by seq";
    // The JSON holds neither path nor size, which the move into the folder changed, so whole
    // records can be compared with the entries as they were before the put.
    EXPECT_EQ(loaded.at(1).toJson(), full.toJson());
    EXPECT_EQ(loaded.at(0).toJson(), plain.toJson());
    EXPECT_EQ(loaded.at(0).filename(), QStringLiteral("voice.m4a"));

    // Numbers out of range are pulled to the nearest end, so -4 becomes 0 and 40 becomes 31. The
    // string and the fraction 7.5 are dropped, and 3 stays. A seq given as a string is not
    // repaired: the whole record is refused.
    const auto clamped = OutboxEntry::fromJson(
        QJsonDocument::fromJson(record("c", 1).replace("[1,2]", "[-4,40,\"x\",7.5,3]")).object());
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->waveform, QList<int>({0, 31, 3}));
    EXPECT_FALSE(
        OutboxEntry::fromJson(QJsonDocument::fromJson(record("s", 1).replace("\"seq\":1", "\"seq\":\"1\"")).object()));
}

TEST_F(OutboxFolderTest, PutMovesTheClipInOrFailsWithoutLosingIt)
{
    QStringList renames;
    int refuse = 0; // 0 rename, EXDEV another volume, EACCES refused
    // The hook answers as the outbox expects: 0 for success, otherwise an errno value. It notes
    // each source name before it decides, so refused attempts are listed as well. Index writes do
    // not come through here, which is why one put of a new clip leaves exactly one name.
    setOutboxRename([&](const QString &from, const QString &to) {
        renames << QFileInfo(from).fileName();
        if (refuse && !from.startsWith(folder())) // a move in refused; renames inside the folder work
            return refuse;
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
    });
    auto outbox = make();

    // Moved by rename; put again from its outbox path: only the size and the index.
    OutboxEntry a = entryOf(QStringLiteral("a"), 1, clip(QStringLiteral("a.m4a")));
    file(a.path, 0, "twelve bytes");
    a = await(outbox->put(a));
    EXPECT_EQ(a.path, folder() + QStringLiteral("/a.m4a"));
    EXPECT_EQ(a.sizeBytes, 12);
    EXPECT_EQ(renames, QStringList{"a.m4a"});
    // This writes over the clip already in the outbox. The second put must read the size again, 16
    // bytes instead of 12, without another rename.
    file(a.path, 0, "now longer bytes");
    a.durationMs = 9;
    a = await(outbox->put(a));
    EXPECT_EQ(a.sizeBytes, 16);
    EXPECT_EQ(renames.size(), 1);
    EXPECT_EQ(index().at(0).toObject().value(QLatin1String("duration_ms")).toInt(), 9);

    // Without a clip.
    try {
        // Caught by hand because the message is checked too, and EXPECT_THROW looks only at the
        // type. ADD_FAILURE covers a put that returns normally.
        await(outbox->put(entryOf(QStringLiteral("none"), 2)));
        ADD_FAILURE() << "a put without a clip succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "no recording");
    }

    // Refused: the clip stays where it was and the index does not name the entry.
    refuse = EACCES;
    const OutboxEntry b = entryOf(QStringLiteral("b"), 3, clip(QStringLiteral("b.m4a")));
    file(b.path);
    EXPECT_THROW(await(outbox->put(b)), std::runtime_error);
    EXPECT_TRUE(QFileInfo::exists(b.path));
    EXPECT_EQ(indexIds(), QStringList{"a"});

    // Another volume: copied through "<clip>.part", the origin deleted.
    refuse = EXDEV;
    const OutboxEntry c = entryOf(QStringLiteral("c"), 4, clip(QStringLiteral("c.m4a")));
    file(c.path, 0, "copied bytes");
    const OutboxEntry put = await(outbox->put(c));
    EXPECT_EQ(put.path, folder() + QStringLiteral("/c.m4a"));
    EXPECT_EQ(put.sizeBytes, 12);
    EXPECT_FALSE(QFileInfo::exists(c.path));
    // The first rename is the refused move; the second starts inside the outbox folder, so the
    // hook lets it through. Giving the copy its final name only when it is complete means an
    // interrupted copy leaves just a ".part" file, which the load removes.
    EXPECT_EQ(renames.mid(renames.size() - 2), QStringList({"c.m4a", "c.m4a.part"}));
    EXPECT_EQ(folderFiles(), QStringList({"a.m4a", "c.m4a", "index.json"}));
    EXPECT_EQ(indexIds(), QStringList({"a", "c"}));

    // Two puts at once: in call order, both kept.
    refuse = 0;
    renames.clear();
    const OutboxEntry d = entryOf(QStringLiteral("d"), 6, clip(QStringLiteral("d.m4a")));
    const OutboxEntry e = entryOf(QStringLiteral("e"), 5, clip(QStringLiteral("e.m4a")));
    file(d.path);
    file(e.path);
    // Both are started before either is awaited, and then awaited in reverse, so the order must
    // come from the outbox and not from the caller. d has the higher seq, 6 against 5, yet stands
    // first: the index follows the calls.
    auto first = outbox->put(d);
    auto second = outbox->put(e);
    await(std::move(second));
    await(std::move(first));
    EXPECT_EQ(renames, QStringList({"d.m4a", "e.m4a"}));
    EXPECT_EQ(indexIds(), QStringList({"a", "c", "d", "e"}));

    await(outbox->remove(a));
    // Removing an entry the index does not hold must neither throw nor touch the others.
    await(outbox->remove(entryOf(QStringLiteral("unknown"), 9)));
    EXPECT_EQ(indexIds(), QStringList({"c", "d", "e"}));
    EXPECT_FALSE(QFileInfo::exists(a.path));
}

// The child of the crash test: puts one entry and is killed between the record and the move.
TEST_F(OutboxFolderTest, CrashChild)
{
    // Without this guard an ordinary run of the whole suite would reach the SIGKILL below and kill
    // the test runner.
    const QString childFolder = qEnvironmentVariable("DOZ_OUTBOX_CRASH_FOLDER");
    if (childFolder.isEmpty())
        GTEST_SKIP() << "run by the crash test only";
    setOutboxRename([](const QString &, const QString &) -> int {
        // SIGKILL cannot be caught, so no destructor runs and no buffer of the process is flushed.
        // What the parent finds afterwards had been written out before the move began. The return
        // only satisfies the signature.
        std::raise(SIGKILL);
        return 0;
    });
    FileVoiceOutbox outbox([childFolder] { return childFolder; });
    await(outbox.put(entryOf(QStringLiteral("crash"), 1, qEnvironmentVariable("DOZ_OUTBOX_CRASH_CLIP"))));
    // Reached only if put() finished without calling the hook. The child then exits normally,
    // which the parent reports as a failure.
    FAIL() << "the move went on";
}

TEST_F(OutboxFolderTest, AProcessKilledBetweenTheRecordAndTheMoveLosesNothing)
{
    const QString source = clip(QStringLiteral("crash.m4a"));
    file(source, 0, "the recording");
    QProcess child;
    // The variables are added to the inherited environment, so the child starts with the same
    // library paths and platform settings as its parent.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DOZ_OUTBOX_CRASH_FOLDER"), folder());
    env.insert(QStringLiteral("DOZ_OUTBOX_CRASH_CLIP"), source);
    child.setProcessEnvironment(env);
    // The child is this same test program, narrowed by the filter to the one test that dies.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=OutboxFolderTest.CrashChild")});
    ASSERT_TRUE(child.waitForFinished(30'000));
    // A child that skipped, failed or passed would end with a normal exit. Only the crash exit
    // shows that the kill was reached, so without this check the rest could pass or fail for the
    // wrong reason.
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardOutput().toStdString();
    // At this point the record is on disk and still names the origin. That is what lets the load
    // below find the clip and finish the move.
    ASSERT_EQ(index().size(), 1);
    EXPECT_EQ(index().at(0).toObject().value(QLatin1String("from")).toString(), source);

    // A new outbox plays the next start of the program: it reads the origin from the index, moves
    // the clip in and then drops the "from" field.
    auto outbox = make();
    const QList<OutboxEntry> loaded = await(outbox->load());
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.at(0).clientId, QStringLiteral("crash"));
    EXPECT_FALSE(QFileInfo::exists(source));
    QFile moved(folder() + QStringLiteral("/crash.m4a"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("the recording"));
    EXPECT_FALSE(index().at(0).toObject().contains(QLatin1String("from")));
}

TEST(MemoryVoiceOutboxTest, KeepsRecordsInMemoryInTheOrderPut)
{
    // The default store under the test runner is the one in memory, so tests that go through it
    // leave no files in a real outbox folder.
    EXPECT_NE(dynamic_cast<MemoryVoiceOutbox *>(voiceOutboxStore().get()), nullptr) << "under the test runner";
    MemoryVoiceOutbox outbox;
    await(outbox.put(entryOf(QStringLiteral("b"), 2, QStringLiteral("/nowhere/b.m4a"))));
    await(outbox.put(entryOf(QStringLiteral("a"), 1, QStringLiteral("/nowhere/a.m4a"))));
    // The second put of "b" replaces the first record where it stands, so "b" stays ahead of "a"
    // although its seq is higher. Unlike the file outbox, this one neither sorts on load nor needs
    // the clip to exist: the paths lead nowhere.
    OutboxEntry again = entryOf(QStringLiteral("b"), 2, QStringLiteral("/nowhere/b2.m4a"));
    again.durationMs = 77;
    await(outbox.put(again));
    const QList<OutboxEntry> loaded = await(outbox.load());
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded.at(0).clientId, QStringLiteral("b"));
    EXPECT_EQ(loaded.at(0).durationMs, 77);
    EXPECT_EQ(loaded.at(0).path, QStringLiteral("/nowhere/b2.m4a"));
    await(outbox.remove(again));
    EXPECT_EQ(await(outbox.load()).size(), 1);
}

// ------------------------------------------------------------------------------- retry markers

// A store that counts its writes and can hold them until the test lets them through.
class CountingStore final : public MemoryStore {
public:
    // The write is counted on entry, before any wait, so a held write is already in the count.
    // With a closed gate in place the value is not stored until the gate opens, which lets a test
    // look at the time between the two.
    QCoro::Task<> write(QString key, QString value) override
    {
        ++writes;
        // The local copy keeps the gate alive while the coroutine is suspended, even if the test
        // replaces the member meanwhile.
        if (auto held = gate)
            co_await ChainGate::Awaiter{held};
        co_await MemoryStore::write(key, value);
    }
    int writes = 0;
    std::shared_ptr<ChainGate> gate;
};

// The outbox and the store belong to the fixture and outlive each VoiceRetryStore made over them.
// Building a second one on the same pair therefore acts as a restart, where only stored markers
// carry over.
class VoiceRetryStoreTest : public ::testing::Test {
public:
    VoiceRetryStoreTest() { entry = await(outbox.put(entryOf(QStringLiteral("r1"), 1, QStringLiteral("/c/r1.m4a")))); }
    QStringList markers() const
    {
        QStringList keys;
        // A key with an empty value counts as no marker, so the tests do not depend on whether a
        // marker is erased or blanked.
        for (auto it = store.values().begin(); it != store.values().end(); ++it)
            if (!it.value().isEmpty())
                keys << it.key();
        keys.sort();
        return keys;
    }
    MemoryVoiceOutbox outbox;
    CountingStore store;
    OutboxEntry entry;
};

TEST_F(VoiceRetryStoreTest, RetryModeAndHeldMarkersOutliveARestart)
{
    {
        VoiceRetryStore retry(&outbox, &store);
        EXPECT_FALSE(retry.enabled(entry));
        retry.enable(entry);
        EXPECT_TRUE(retry.enabled(entry));
        await(retry.put(entry));
        await(retry.hold(entry));
    }
    // The two markers are separate: one for retry mode, one for the hold. Each key ends in the
    // account and the client id, here 7 and r1.
    EXPECT_EQ(markers(), QStringList({"zazazid.voice_retry.composer.7.r1", "zazazid.voice_retry.held.7.r1"}));
    // Nothing is remembered in this object yet, so what it knows after load() was read from the
    // markers. The held one turns the entry into a failed entry that waits for the user.
    VoiceRetryStore restarted(&outbox, &store);
    const QList<OutboxEntry> loaded = await(restarted.load());
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_TRUE(restarted.enabled(entry));
    EXPECT_EQ(loaded.at(0).state, OutboxState::failed);
    EXPECT_TRUE(loaded.at(0).needsUser);
    EXPECT_EQ(loaded.at(0).failureText, QStringLiteral("Chưa gửi được"));

    await(restarted.release(entry));
    EXPECT_EQ(markers(), QStringList{"zazazid.voice_retry.composer.7.r1"});
    // The count is taken after the first release, so the second one has to notice that the marker
    // is gone and skip the write.
    const int writes = store.writes;
    await(restarted.release(entry));
    EXPECT_EQ(store.writes, writes) << "no marker: nothing written";
    // The temporary store lives until the end of the full statement, so it is still there while
    // await runs its load. With the held marker released, the entry comes back as waiting,
    // although retry mode is still marked.
    const QList<OutboxEntry> again = await(VoiceRetryStore(&outbox, &store).load());
    EXPECT_EQ(again.at(0).state, OutboxState::waiting);
}

TEST_F(VoiceRetryStoreTest, AHoldThenARemoveAtOnceLeaveNoMarker)
{
    VoiceRetryStore retry(&outbox, &store);
    retry.enable(entry);
    await(retry.put(entry));
    // Neither call is awaited before the next, and the awaits run in reverse. The two must still
    // take effect in call order: a hold that wrote its marker after the removal would leave one
    // for an entry that no longer exists.
    auto holding = retry.hold(entry);
    auto removing = retry.remove(entry);
    await(std::move(removing));
    await(std::move(holding));
    EXPECT_TRUE(markers().isEmpty()) << markers().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(await(outbox.load()).isEmpty());
    EXPECT_FALSE(retry.enabled(entry));
}

TEST_F(VoiceRetryStoreTest, ALoadStartedDuringAHoldSeesItsMarker)
{
    VoiceRetryStore retry(&outbox, &store);
    store.gate = std::make_shared<ChainGate>();
    auto holding = retry.hold(entry);
    // Lets the hold run as far as the closed gate, so the load below starts while the marker's
    // write is still under way.
    QCoreApplication::processEvents();
    bool loaded = false;
    QList<OutboxEntry> entries;
    // The coroutine takes pointers as parameters and captures nothing. The closure is a temporary
    // that ends with this statement, so captures would dangle once the coroutine was suspended,
    // while parameters are copied into its frame.
    auto loading = [](VoiceRetryStore *r, QList<OutboxEntry> *out, bool *done) -> QCoro::Task<> {
        *out = co_await r->load();
        *done = true;
    }(&retry, &entries, &loaded);
    QCoreApplication::processEvents();
    // The load must still be waiting. Had it read the store now, it would have missed the marker
    // and returned the entry as free to send.
    EXPECT_FALSE(loaded);
    store.gate->open();
    await(std::move(holding));
    ASSERT_TRUE(test::spinUntil([&] { return loaded; }));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries.at(0).needsUser);
}

} // namespace voice_outbox_test
} // namespace doz
