// A writer killed at random moments never leaves a damaged store or a half-applied batch.

#include "store_test_support.h"

#include "store/store_evict.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace doz::store::test {
namespace {

constexpr qint64 kWitness = 1'000'000;

// Batch n: a page, puts, a delete, a reaction, now and then a stale list or a secure wipe, the
// home's mark set to n, and one witness chat row that exists exactly when batch n committed.
StoreBatch numberedBatch(qint64 n)
{
    StoreBatch b;
    qint64 seq = n * 100;
    const qint64 c = 1 + n % 6;
    const QString text = QStringLiteral("Đây là tin nhắn thử số %1, viết bằng tiếng Việt có dấu đầy đủ. ").arg(n);
    b.ops.push_back(ChatRowOp{++seq, c, QString(), std::nullopt, n});
    PageOp page{++seq, c, seq - 1, QString(), PageKind::newest};
    for (qint64 i = 0; i < 30; ++i)
        page.messages << msg(n * 10 + i, text.repeated(4),
                             i % 7 == 3 ? QJsonObject{{"reply_to", n * 10 + i - 1}} : QJsonObject{});
    page.hasOlder = true;
    page.live = n % 3 != 0;
    b.ops.push_back(page);
    for (qint64 i = 0; i < 5; ++i)
        b.ops.push_back(PutOp{++seq, c, QString(), msg(n * 10 + 40 + i, text)});
    b.ops.push_back(DeleteOp{++seq, c, n * 10 - 5, QString()});
    b.ops.push_back(ReactionOp{++seq, c, n * 10 + 2, QString(), QStringLiteral("👍")});
    if (n % 5 == 0)
        b.ops.push_back(TooLongOp{++seq, c, QString(), {n * 10 + 4, n * 10 - 20}});
    if (n % 11 == 0)
        b.ops.push_back(WipeChatOp{++seq, 1 + (n + 3) % 6, true});
    b.ops.push_back(ChatRowOp{++seq, kWitness + n, QString(), std::nullopt, 0});
    b.marks[QString()] = StoreMark{QStringLiteral("e"), n};
    b.lowWater = n * 100;
    return b;
}

qint64 markOf(Db &db)
{
    Query q(db, "SELECT pts FROM marks WHERE home = 0");
    return q.next() ? q.i64(0) : 0;
}

// The child: applies numbered batches from where the store stands, reporting each commit.
[[noreturn]] void writer(const QString &path, int ackFd)
{
    try {
        auto db = openStoreDatabase(path, kOrigin, kUser);
        DeviceStoreWorker worker(db);
        StoreEvictor evictor(db, path);
        for (qint64 n = markOf(*db) + 1;; ++n) {
            worker.apply(numberedBatch(n));
            if (::write(ackFd, &n, sizeof n) != sizeof n)
                _exit(3);
            if (n % 4 == 0) {
                auto run = evictor.evict(300'000);
                run.next();
            }
        }
    } catch (...) {
        _exit(2);
    }
}

// Reads every acknowledgement available within timeoutMs; gives the last batch number seen.
qint64 readAcks(int fd, int wanted, int timeoutMs, qint64 last)
{
    for (int got = 0; got < wanted;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        qint64 n = 0;
        if (::read(fd, &n, sizeof n) != sizeof n)
            break;
        last = n;
        ++got;
    }
    return last;
}

TEST(StoreKill, KilledWriterLeavesWholeBatchesOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("7.db");
    const quint32 seed = QRandomGenerator::system()->generate();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    QRandomGenerator random(seed);
    QString created;
    {
        auto db = openStoreDatabase(path, kOrigin, kUser);
        Query q(*db, "SELECT value FROM meta WHERE key = 'created'");
        ASSERT_TRUE(q.next());
        created = q.text(0);
    }

    QElapsedTimer clock;
    clock.start();
    int kills = 0;
    qint64 acked = 0;
    while (kills < 50 || (kills < 60 && clock.elapsed() < 20'000)) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(path, fds[1]);
        }
        ::close(fds[1]);
        // Let it commit a few batches (or none), then kill it at a random moment.
        acked = readAcks(fds[0], int(random.bounded(4)), 5000, acked);
        const QElapsedTimer spin = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        const qint64 waitNs = random.bounded(3'000'000);
        while (spin.nsecsElapsed() < waitNs) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
        acked = readAcks(fds[0], 1 << 20, 0, acked);
        ::close(fds[0]);
        ++kills;

        SCOPED_TRACE(testing::Message() << "after kill " << kills);
        LogCapture log;
        auto db = openStoreDatabase(path, kOrigin, kUser);
        // Checkpoints are left to the writer, so kills also land in them.
        sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
        {
            Query q(*db, "SELECT value FROM meta WHERE key = 'created'");
            ASSERT_TRUE(q.next());
            ASSERT_EQ(q.text(0), created) << "the store was replaced";
        }
        {
            Query q(*db, "PRAGMA integrity_check");
            ASSERT_TRUE(q.next());
            ASSERT_EQ(q.text(0), "ok");
        }
        ASSERT_NO_THROW(db->exec("INSERT INTO msg_fts (msg_fts, rank) VALUES ('integrity-check', 1)"));
        ASSERT_EQ(invariantProblems(*db), "");
        const qint64 k = markOf(*db);
        ASSERT_GE(k, acked);
        // Batches 1..K are all there and nothing of K+1 is.
        {
            Query q(*db, "SELECT count(*), coalesce(max(chat), 0) FROM chats WHERE chat > ?", kWitness);
            ASSERT_TRUE(q.next());
            ASSERT_EQ(q.i64(0), k);
            ASSERT_EQ(q.i64(1), k ? kWitness + k : 0);
        }
    }
    std::printf("kills %d, batches %lld, %lld ms\n", kills, (long long)acked, (long long)clock.elapsed());
    EXPECT_GE(kills, 50);
    EXPECT_GT(acked, 0);
}

} // namespace
} // namespace doz::store::test
