// The store on its worker thread, as the app state uses it: opening, the worker's name, reads,
// sends, a worker that dies, the stop rule's cause, and a clean close.

#include "fake_faults.h"
#include "store_test_support.h"

#include "cache/chat_cache_io.h"
#include "store/device_store.h"
#include "support/test_helpers.h"
#include "base/debug_log.h"
#include "base/safe_file.h"

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

namespace doz::store::test {
namespace {

using doz::test::await;

// Fixture around one store in a temporary folder, with a fault object the test keeps sharing with
// it. Members are destroyed in reverse order, so the store goes before the folder it writes to;
// keep `dir` declared first.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The subfolder does not exist yet at this point, because a temporary dir only makes its
        // own top folder.
        root = dir.filePath(QStringLiteral("cache"));
        store = std::make_unique<IsolateDeviceStore>(root, faults);
    }

    std::optional<StoreBoot> open(qint64 user = kUser) { return await(store->open(std::nullopt, kOrigin, user)); }
    StoreBatch batch(std::initializer_list<qint64> ids, qint64 chat = 1)
    {
        // The chat row goes in ahead of its messages, and `seq` keeps rising across batches: a
        // first batch({1, 2}) takes 1 for the row and 2 and 3 for the messages, so the next batch
        // starts at 4.
        StoreBatch b;
        b.ops.push_back(ChatRowOp{++seq, chat, QString(), std::nullopt, 1});
        for (qint64 id : ids)
            b.ops.push_back(PutOp{++seq, chat, QString(), msg(id)});
        return b;
    }
    // The worker answers in order, so a call's answer follows every batch posted before it.
    StoreStats barrier() { return await(store->stats()); }
    // Looks at the file through a second connection, so it shows what was really written rather
    // than what the store reports. Call barrier() first when batches may still be queued, and only
    // after an open, since the path is dereferenced unchecked.
    QString stored(qint64 chat = 1)
    {
        Db db(*store->path());
        return ids(db, chat);
    }

    QTemporaryDir dir;
    QString root;
    std::shared_ptr<FakeFaults> faults = std::make_shared<FakeFaults>();
    std::unique_ptr<IsolateDeviceStore> store;
    qint64 seq = 0;
};

// Linux only: the kernel lists each thread of the process as a folder, with its name and a newline
// in `comm`. The kernel keeps at most 15 characters of a name, which "zazazid-store" fits with its
// 13.
QStringList threadNames()
{
    QStringList names;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // A thread may end between the listing and this open; its file is then gone and it is
        // skipped.
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

TEST_F(Store, OpensOnAWorkerThreadNamedZazazidStore)
{
    EXPECT_EQ(store->state(), StoreState::off);
    ASSERT_TRUE(open());
    EXPECT_EQ(store->state(), StoreState::open);
    EXPECT_EQ(*store->path(), QDir(root).filePath(originFolderName(kOrigin) + "/7.db"));
    EXPECT_TRUE(threadNames().contains("zazazid-store")) << threadNames().join(' ').toStdString();
    await(store->drop());
    EXPECT_EQ(store->state(), StoreState::off);
    EXPECT_FALSE(QFile::exists(QDir(root).filePath(originFolderName(kOrigin) + "/7.db")));
}

TEST_F(Store, ReadsAskForTheirFixedWindows)
{
    ASSERT_TRUE(open());
    store->send(batch({1, 2, 3}));
    const auto newest = await(store->openNewest(1, QString()));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->messages.size(), 3);
    await(store->readBefore(1, QString(), 3));
    await(store->readAfter(1, QString(), 1));
    await(store->readAround(1, QString(), 2));
    // The fault object records each read the worker was asked for, in order, so the limits can be
    // checked although the chat holds just three messages.
    const auto reads = faults->reads();
    ASSERT_EQ(reads.size(), 4u);
    const std::pair<ReadKind, int> expected[] = {{ReadKind::newest, 60},
                                                 {ReadKind::before, 50},
                                                 {ReadKind::after, 100},
                                                 {ReadKind::around, 25}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reads[i].kind, expected[i].first) << i;
        EXPECT_EQ(reads[i].limit, expected[i].second) << i;
    }
    EXPECT_EQ(reads[1].anchor, 3);
}

TEST_F(Store, SendIsDroppedUnlessOpen)
{
    store->send(batch({1})); // off
    EXPECT_EQ(await(store->openNewest(1, QString())), std::nullopt);
    // Not awaited yet: the state turns to opening within the call itself, which leaves a window to
    // send batch 2 before the worker is ready.
    auto opening = store->open(std::nullopt, kOrigin, kUser);
    EXPECT_EQ(store->state(), StoreState::opening);
    store->send(batch({2}));
    ASSERT_TRUE(await(std::move(opening)));
    store->send(batch({3}));
    barrier();
    EXPECT_EQ(stored(), "3");
    // One applied batch shows that the first two were dropped before the worker, not tried and
    // refused.
    EXPECT_EQ(faults->applied().size(), 1u);
}

TEST_F(Store, AWorkerKilledDuringTheOpenLeavesTheStoreUnavailableWithItsReason)
{
    faults->killOn(QStringLiteral("open"));
    QSignalSpy states(store.get(), &DeviceStore::stateChanged);
    EXPECT_EQ(open(), std::nullopt);
    EXPECT_EQ(store->state(), StoreState::unavailable);
    EXPECT_EQ(store->reason(), QStringLiteral("StoreClosed: store isolate exited"));
    EXPECT_EQ(states.count(), 2); // opening, unavailable
    // With no worker left, stats still completes, with zeros, instead of waiting for an answer
    // that cannot come.
    EXPECT_EQ(await(store->stats()).bytes, 0);
    store->send(batch({1}));

    faults->killOn(QString());
    ASSERT_TRUE(open());
    EXPECT_EQ(store->state(), StoreState::open);
    EXPECT_EQ(store->reason(), std::nullopt);
}

TEST_F(Store, OfTwoOverlappingOpensTheLaterDecides)
{
    auto first = store->open(std::nullopt, kOrigin, 7);
    auto second = store->open(std::nullopt, kOrigin, 8);
    // The overtaken open ends with none, yet that counts as no failure: the state and reason below
    // are those of the second open alone.
    EXPECT_EQ(await(std::move(first)), std::nullopt);
    ASSERT_TRUE(await(std::move(second)));
    EXPECT_EQ(store->state(), StoreState::open);
    EXPECT_EQ(store->reason(), std::nullopt);
    EXPECT_TRUE(store->path()->endsWith("/8.db"));
    store->send(batch({1}));
    barrier();
    EXPECT_EQ(stored(), "1");
}

TEST_F(Store, OnlyAFullOrFailingDiskRaisesDiskFullWhenWritingStops)
{
    const std::pair<int, bool> cases[] = {{kSqliteFull, true}, {kSqliteIoErr, true}, {5 /* busy */, false}};
    for (const auto &[code, full] : cases) {
        SCOPED_TRACE(code);
        // Gives each case a new store, but `dir` and `root` stay, so from the second case on the
        // file already holds message 1. Sending it again leaves the stored list at "1".
        SetUp();
        ASSERT_TRUE(open());
        store->send(batch({1}));
        // Batch 1 must be applied before the failures are set, or it would use up one of them and
        // never be stored.
        barrier();
        // Six failures for three batches, enough for two attempts at each.
        faults->failApplies({code, code, code, code, code, code});
        for (qint64 id : {2, 3, 4})
            store->send(batch({id}));
        const StoreStats stats = barrier();
        EXPECT_EQ(store->state(), StoreState::off);
        EXPECT_EQ(store->diskFull(), full);
        EXPECT_GT(stats.bytes, 0); // the stopped worker still answers
        EXPECT_EQ(stats.chats.size(), 1);
        EXPECT_EQ(await(store->openNewest(1, QString())), std::nullopt);
        EXPECT_EQ(stored(), "1");
    }
}

TEST_F(Store, ADamagedFileFoundByAReadGivesNoneAndAnEmptyStore)
{
    ASSERT_TRUE(open());
    store->send(batch({1, 2}));
    faults->failReads({kSqliteCorrupt});
    EXPECT_EQ(await(store->openNewest(1, QString())), std::nullopt);
    // Damage does not stop the store: the read that met it returns none, and the store stays open
    // for writing. Messages 1 and 2 are gone, so only 3 is found at the end.
    EXPECT_EQ(store->state(), StoreState::open);
    const auto again = await(store->openNewest(1, QString()));
    EXPECT_TRUE(!again || again->messages.isEmpty());
    store->send(batch({3}));
    barrier();
    EXPECT_EQ(stored(), "3");
}

TEST_F(Store, TheLastChangesLandWhenTheStoreGoes)
{
    ASSERT_TRUE(open());
    const QString path = *store->path();
    // reset() clears the smart pointer before it deletes the store, so the handler running during
    // destruction needs this raw pointer; `store` would already be null there.
    IsolateDeviceStore *going = store.get();
    QObject::connect(going, &DeviceStore::closing, [&, going] { going->send(batch({2})); });
    store->send(batch({1}));
    store.reset(); // nothing waited for the worker before this
    // Opening the file straight away works as a check only because destruction waits for the
    // worker, including the batch sent from the closing handler.
    Db db(path);
    EXPECT_EQ(ids(db, 1), "1 2");
}

// Global so that the print sink below needs no captures; the test clears it before use.
QStringList g_printed;

TEST_F(Store, AQuitLeavesAWorkerThatStaysBusyPastTheQuitWait)
{
    ASSERT_TRUE(open());
    store->setQuitWaitMs(50); // stands for the 5 s of a real quit
    faults->holdApplies(true);
    store->send(batch({1}));
    // Without this wait closeNow() could run before the worker reached the held batch, and the
    // quit would find it idle.
    ASSERT_TRUE(doz::test::spinUntil([&] { return faults->holding(); }));
    g_printed.clear();
    doz::setDebugPrintSink([](const QString &line) { g_printed << line; });

    store->closeNow(); // returns although the worker is still inside its statement
    doz::setDebugPrintSink(nullptr);
    EXPECT_EQ(store->state(), StoreState::off);
    EXPECT_EQ(g_printed, QStringList{"zazazid: store: worker still busy at quit"});
    EXPECT_TRUE(faults->holding());

    // The worker finishes its batch later and frees itself; nothing of it reaches the store.
    QSignalSpy states(store.get(), &DeviceStore::stateChanged);
    faults->holdApplies(false);
    ASSERT_TRUE(doz::test::spinUntil([] { return !threadNames().contains("zazazid-store"); }));
    doz::test::spinOnce();
    // Deferred deletions are not handled by ordinary event processing outside a running event
    // loop, so they are delivered by hand. Any late signal from the old worker's objects would
    // then show in `states`.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(states.count(), 0);
    ASSERT_TRUE(open()); // and the store opens again
    // The batch held during the quit was still committed by the worker left behind.
    EXPECT_EQ(stored(), "1");
}

TEST_F(Store, WipeRemovesEveryOriginAndAccount)
{
    // Another origin's folder and a file that is not a database: wipe clears everything under the
    // root, not just the open account, and keeps the root folder itself.
    const QString other = QDir(root).filePath(QStringLiteral("abc/9.json"));
    QDir().mkpath(QFileInfo(other).path());
    QFile(other).open(QIODevice::WriteOnly);
    ASSERT_TRUE(open());
    await(store->wipe());
    EXPECT_EQ(store->state(), StoreState::off);
    EXPECT_TRUE(QDir(root).exists());
    EXPECT_TRUE(QDir(root).isEmpty());
}

TEST_F(Store, NothingHappensBeforeAnAccountWasOpened)
{
    // No account has been opened, so there is nothing to reopen: the result is none and the state
    // stays off.
    EXPECT_EQ(await(store->reopen()), std::nullopt);
    EXPECT_EQ(store->state(), StoreState::off);
    const StoreStats zeros = await(store->stats());
    EXPECT_EQ(zeros.bytes, 0);
    EXPECT_TRUE(zeros.chats.isEmpty());
    EXPECT_FALSE(zeros.running);
}

TEST(StoreProblemText, OneLineOfAtMost160Characters)
{
    // The last two cases sit on either side of the limit. "StateError: " is 12 characters, so 148
    // more make exactly 160 and stay whole; 149 would make 161, so the text is cut to 12 + 147 and
    // one ellipsis character brings it back to 160.
    const struct {
        std::exception_ptr error;
        QString text;
    } cases[] = {
        {std::make_exception_ptr(StoreClosed()), "StoreClosed: store isolate exited"},
        {std::make_exception_ptr(SqliteException(266, "disk I/O error")), "SqliteException(266): disk I/O error"},
        {std::make_exception_ptr(StoreStateError("store schema\nsecond line")), "StateError: store schema"},
        {std::make_exception_ptr(StoreFileError("cannot remove", 13, "Permission denied")),
         "FileSystemException: Permission denied (errno 13)"},
        {std::make_exception_ptr(StoreStateError((QString(148, 'a')).toStdString())),
         "StateError: " + QString(148, 'a')},
        {std::make_exception_ptr(StoreStateError((QString(149, 'a')).toStdString())),
         "StateError: " + QString(147, 'a') + QChar(0x2026)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(storeProblemText(c.error), c.text);
    EXPECT_EQ(storeProblemText(cases[4].error).size(), 160);
    EXPECT_EQ(storeProblemText(cases[5].error).size(), 160);
}

TEST_F(Store, EveryFileIsTheUsersAloneWhateverTheUmask)
{
    // This umask removes only the write bit for group and others, so default modes would give 0644
    // files and 0755 folders. The 0600 and 0700 expected below must therefore come from the code
    // that creates them. The umask is process-wide, so it is put back afterwards.
    const mode_t previous = ::umask(022);
    ASSERT_TRUE(open());
    store->send(batch({1, 2, 3}));
    barrier();
    const QString snapshot = QDir(root).filePath(QStringLiteral("snapshots/deep/last"));
    EXPECT_TRUE(writeFileSafely(snapshot, "7"));
    ::umask(previous);

    int files = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // The iterator does not return its starting folder, so the root is added by hand.
    QStringList seen{root};
    while (it.hasNext())
        seen << it.next();
    for (const QString &path : std::as_const(seen)) {
        struct stat st {};
        // lstat looks at the entry itself and would not follow a link to another file's mode.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
        EXPECT_EQ(st.st_mode & 0777, expected) << path.toStdString();
        files += S_ISREG(st.st_mode);
    }
    EXPECT_GE(files, 3); // the database, its log, and the snapshot at least
}

} // namespace
} // namespace doz::store::test
