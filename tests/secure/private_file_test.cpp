// Private device files: mode 0600, whole after every write, merged writes that land newest last,
// refused writes tried again on the clock, the key-value store over one file that a new program
// reads back, and a damaged file set aside with what can be read of it kept.

#include "keyring/private_file.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace doz;

namespace {

// A function static rather than a member, because the sink lambda captures nothing and still has
// to reach the list. It outlives each capture, so the constructor clears it.
QStringList &printed()
{
    static QStringList lines;
    return lines;
}

// Captures the debug print for one test.
class PrintedLines {
public:
    PrintedLines()
    {
        printed().clear();
        setDebugPrintSink([](const QString &line) { printed() << line; });
    }
    // Without this the sink would go on adding lines to the shared list after the test that wanted
    // them.
    ~PrintedLines() { setDebugPrintSink(nullptr); }
};

TEST(PrivateTextFile, WritesArePrivateMergedWhileOneIsOnDiskAndARemovalDeletes)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("a/b/outbox.json"));
    PrivateTextFile file(path);
    std::vector<QCoro::Task<bool>> writes;
    // All twenty are started before any is awaited, so the later ones are asked while the first is
    // still being written.
    for (int i = 0; i < 20; ++i)
        writes.push_back(file.write(QStringLiteral("v%1").arg(i)));
    // A merged write still answers its own caller: v1 to v18 never reach the disk as such, yet
    // each reports true because a newer text landed in their place.
    for (auto &w : writes)
        EXPECT_TRUE(test::await(std::move(w)));
    EXPECT_EQ(test::await(file.read()), "v19");
    // The first went alone; the nineteen asked while it was on disk went as one.
    EXPECT_EQ(file.diskWrites(), 2);
    // Masks out the owner's bits and compares the rest with no permission at all, so one read or
    // write bit for group or others fails the test.
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFileDevice::Permissions());
    // The sibling is only a step on the way to the real file and must not remain after a write
    // that succeeded.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".new")));

    // A null text stands for removal: the file itself goes, and a later read gives no value rather
    // than an empty one.
    EXPECT_TRUE(test::await(file.write(QString())));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(test::await(file.read()), std::nullopt);
}

TEST(PrivateTextFile, ARefusedWriteKeepsThePreviousFileAndTheNextWriteGoesOn)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("outbox.json"));
    PrivateTextFile file(path);
    ASSERT_TRUE(test::await(file.write(QStringLiteral("kept"))));
    // The sibling cannot be made: a folder stands where it would go.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("outbox.json.new")));
    // The text goes to the sibling first, so a refusal there leaves the real file untouched and
    // the read below still gives "kept".
    EXPECT_FALSE(test::await(file.write(QStringLiteral("lost"))));
    EXPECT_EQ(test::await(file.read()), "kept");
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("outbox.json.new")));
    EXPECT_TRUE(test::await(file.write(QStringLiteral("next"))));
    EXPECT_EQ(test::await(file.read()), "next");
}

TEST(PrivateTextFile, ARefusedWriteIsTriedAgainWithBackOffUntilTheNewestTextLands)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("device.json"));
    PrivateTextFile file(path);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("device.json.new"))); // the disk refuses
    EXPECT_FALSE(test::await(file.write(QStringLiteral("first"))));
    EXPECT_FALSE(file.onDisk());

    // 1 s after the first refusal in a row, then 2 s, then 4 s: each try with no caller waiting.
    const auto triedAfter = [&](qint64 delay) {
        const int before = file.diskWrites();
        clock.advance(delay - 1);
        test::spinOnce();
        EXPECT_EQ(file.diskWrites(), before) << "too early at " << delay;
        clock.advance(1);
        // The try starts on the clock but ends on the disk, so its count is waited for instead of
        // read at once.
        EXPECT_TRUE(test::spinUntil([&] { return file.diskWrites() == before + 1; })) << delay;
    };
    // Together with the first refusal these three make four in a row, the wait doubling after
    // each.
    for (const qint64 delay : {1000, 2000, 4000})
        triedAfter(delay);
    EXPECT_FALSE(file.onDisk());

    // A new text goes at once, and is refused as the fifth in a row.
    EXPECT_FALSE(test::await(file.write(QStringLiteral("second"))));
    // Room is made only after "second" was refused, so the pending retry, and no new call, has to
    // bring it to disk.
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("device.json.new"))); // room again
    // The wait follows the number of refusals in a row and a new text does not reset it: after the
    // fifth it is 1 s doubled four times, 16 s.
    triedAfter(16'000);
    EXPECT_TRUE(file.onDisk());
    // It must be the newest text that lands, not "first", whose own write was the one that began
    // the retries.
    EXPECT_EQ(file.readNow(), "second");
    EXPECT_EQ(clock.armedCount(), 0) << "nothing more to try";
}

TEST(PrivateFileStore, TellsItsCallerWhenTheDiskRefusedTheValue)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    QTemporaryDir dir;
    PrivateFileStore store(QDir(dir.path()).filePath(QStringLiteral("device.json")));
    // An empty answer means the value is on disk; any other text names the problem.
    EXPECT_EQ(test::await(store.writeChecked(QStringLiteral("k"), QStringLiteral("1"))), QString());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("device.json.new")));
    EXPECT_EQ(test::await(store.writeChecked(QStringLiteral("k"), QStringLiteral("2"))), "refused");
    // Nothing new to write, and still not on disk: still refused.
    EXPECT_EQ(test::await(store.writeChecked(QStringLiteral("k"), QStringLiteral("2"))), "refused");
    // The store answers with the newest value it holds, although the file still has "1".
    EXPECT_EQ(test::await(store.read(QStringLiteral("k"))), "2");
}

TEST(PrivateFileStore, ADamagedFileIsSetAsideAndTheEntriesBeforeTheDamageAreKept)
{
    // The value of "b" is itself JSON text, with escaped quotes and a closing brace inside the
    // string. Recovery that merely looked for the last brace or quote would cut it in the wrong
    // place.
    const QByteArray whole = R"({"a":"1","b":"[{\"text\":\"x}\"}]","c":"3"})";
    // Each case keeps just the entries that are complete before the damage. Without its last byte
    // the text lacks only the closing brace, so all three stay; cut right after the opening quote
    // of "3", it loses "c"; cut after the x inside "b", it keeps only "a". The trailing zero bytes
    // need an explicit length, as a plain literal would end at the first.
    const struct {
        const char *what;
        QByteArray bytes;
        QStringList kept;
    } cases[] = {
        {"cut by one byte", whole.chopped(1), {"a", "b", "c"}},
        {"cut inside the last value", whole.left(whole.indexOf(R"("3")") + 1), {"a", "b"}},
        {"cut after a comma", whole.left(whole.indexOf(R"("c")")), {"a", "b"}},
        {"cut inside a value that holds a brace", whole.left(whole.indexOf(R"(x})") + 1), {"a"}},
        {"trailing bytes", whole + QByteArray("\0\0", 2), {"a", "b", "c"}},
        {"not an object", R"(["a","1"])", {}},
        {"noise", "\x01\x02zz", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PrintedLines lines;
        ManualClock clock;
        ScopedClock scoped(clock);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("device.json"));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The inner scope closes the file, so the bytes are on disk before the store opens it.
            f.write(c.bytes);
        }
        PrivateFileStore store(path);
        for (const QString key : {"a", "b", "c"})
            EXPECT_EQ(test::await(store.read(key)).has_value(), c.kept.contains(key)) << key.toStdString();

        // The name carries the time of the clock, which stands still here, so the test can work
        // out the exact name.
        const QString aside = path + QStringLiteral(".bad-") + QString::number(clock.nowMs());
        QFile bad(aside);
        ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
        EXPECT_EQ(bad.readAll(), c.bytes) << "set aside as it was";
        flushDebugPrint();
        // One damaged file gives one line, however many keys are read from it.
        ASSERT_EQ(printed().size(), 1);
        EXPECT_TRUE(printed().first().startsWith(QStringLiteral("zazazid: device file: device.json did not parse")));
        EXPECT_TRUE(printed().first().contains(QStringLiteral("set aside as device.json.bad-")));

        // The kept entries are on disk again for the next program; nothing else is.
        if (c.kept.isEmpty()) {
            // With nothing to keep no new file is made, and the damaged one has been moved away,
            // so the path is empty.
            EXPECT_FALSE(QFile::exists(path));
            continue;
        }
        // No caller asked for this write: the store puts the kept entries back by itself, so the
        // test waits for the file to appear.
        ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(path); }));
        PrivateFileStore next(path);
        for (const QString key : {"a", "b", "c"})
            EXPECT_EQ(test::await(next.read(key)).has_value(), c.kept.contains(key)) << key.toStdString();
        // Still one file set aside: the rewritten file parsed, so the second store had nothing to
        // move away.
        EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.bad-*")}, QDir::Files).size(), 1);
    }
}

TEST(PrivateFileStore, KeepsKeysInOneFileThatTheNextProgramReadsAndDropsOldUploadRecords)
{
    QTemporaryDir dir;
    FolderDeviceFiles files(dir.path());
    const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('a'));
    LocalStore &mine = files.account(QStringLiteral("https://doz.example"), 7);
    // The same server and user give the same object, so two callers share one set of values
    // instead of each holding its own over the same file.
    EXPECT_EQ(&mine, &files.account(QStringLiteral("https://doz.example"), 7));
    test::await(mine.write(QStringLiteral("texts"), QStringLiteral("[1]")));
    test::await(mine.write(legacy, QStringLiteral("{}")));
    test::await(mine.write(QStringLiteral("gone"), QStringLiteral("x")));
    // Writing a null text removes the key; the next start must find no value for it, not an empty
    // one.
    test::await(mine.write(QStringLiteral("gone"), QString()));
    test::await(mine.removeLegacyUploads());
    test::await(files.cache().write(QStringLiteral("catalogue"), QStringLiteral("{}")));

    // Opened while the first object is still alive, so nothing can depend on a last write when
    // that one goes: each awaited write must be on disk already.
    FolderDeviceFiles next(dir.path()); // the next start
    LocalStore &again = next.account(QStringLiteral("https://doz.example"), 7);
    EXPECT_EQ(test::await(again.read(QStringLiteral("texts"))), "[1]");
    EXPECT_EQ(test::await(again.read(QStringLiteral("gone"))), std::nullopt);
    EXPECT_EQ(test::await(again.read(legacy)), std::nullopt);
    // Another user on the same server has values of their own and must not see those of user 7.
    EXPECT_EQ(test::await(next.account(QStringLiteral("https://doz.example"), 8).read(QStringLiteral("texts"))),
              std::nullopt);
    EXPECT_EQ(test::await(next.cache().read(QStringLiteral("catalogue"))), "{}");
    const QString path = next.accountPath(QStringLiteral("https://doz.example"), 7);
    EXPECT_TRUE(path.startsWith(dir.path()));
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

} // namespace
