// The device store against raw SQLite doing the same rows, triggers and full-text work, on the
// same kind of file with the same settings: one recorder batch, and windowed reads.

#include "store/device_store_worker.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"
#include "store/store_text.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace doz::store;

namespace {

const QString kOrigin = QStringLiteral("https://doz.example");
// Each round gives one store sample and one raw sample, so the batch medians rest on 40 values
// apiece.
constexpr int kRounds = 40;
constexpr int kChats = 10;

QString vietnamese(qint64 n, int bytes)
{
    const QString part = QStringLiteral(
        "Chào anh, em gửi lại bản kế hoạch tuần này: thứ hai họp nhóm, thứ ba đi gặp đối tác ở Đà Nẵng, "
        "thứ tư hoàn thiện báo cáo. ");
    QString t = QStringLiteral("#%1 ").arg(n);
    // Size is counted in UTF-8 bytes because the accented letters take more than one. Whole
    // sentences are appended, so the text reaches the asked size and overshoots it by less than
    // one sentence.
    while (t.toUtf8().size() < bytes)
        t += part;
    return t;
}

QJsonObject message(qint64 chat, qint64 id, int textBytes)
{
    // Dates rise with ids, so both give the same order. A default QJsonValue is null, not
    // undefined, so these keys stay in the JSON with the value null.
    return QJsonObject{{"id", id},
                       {"chat_id", chat},
                       {"date", 1'700'000'000 + id},
                       {"text", vietnamese(id, textBytes)},
                       {"from", QJsonObject{{"id", 42}, {"name", "Nguyễn Văn An"}}},
                       {"edit_date", QJsonValue()},
                       {"reaction", QJsonValue()},
                       {"reply_to", QJsonValue()},
                       {"file", QJsonValue()}};
}

// One second's worth of recording: 200 puts over ten live chats, a 50-message page of an
// eleventh chat, ten reactions and ten deletes.
StoreBatch batchOf(int round)
{
    StoreBatch b;
    // A round uses 221 sequence numbers: 200 for puts, one for the page and 20 for the last loop.
    // Steps of 10,000 keep rounds apart: round 0 ends at 221, round 1 starts at 10,001.
    qint64 seq = qint64(round) * 10'000;
    // Put ids run from 1000 to 1199 in round 0 and from 2000 to 2199 in round 1, so a put never
    // meets an id from an earlier round.
    const qint64 base = qint64(round) * 1000 + 1000;
    // Put i goes to chat 1 + i % 10, which gives each live chat 20 messages: chat 3 gets base + 2,
    // base + 12 and so on up to base + 192.
    for (int i = 0; i < 200; ++i)
        b.ops.push_back(PutOp{++seq, 1 + i % kChats, QString(), message(1 + i % kChats, base + i, 900)});
    // Braced initialisers run left to right, so the second seq already holds the raised value:
    // both are 201 in round 0. The chat number is new in every round, which lets the page reuse
    // ids 1000 to 1049.
    PageOp page{++seq, 100 + round, seq, QString(), PageKind::newest};
    for (int i = 0; i < 50; ++i)
        page.messages << message(100 + round, 1000 + i, 900);
    page.hasOlder = true;
    page.live = true;
    page.sortDate = 5;
    b.ops.push_back(page);
    for (int i = 0; i < 10; ++i) {
        // Reaction i names the chat and id of put i in this same batch, so it must come after the
        // puts.
        b.ops.push_back(ReactionOp{++seq, 1 + i % kChats, base + i, QString(), QStringLiteral("❤️")});
        b.ops.push_back(DeleteOp{++seq, 1 + (i + 5) % kChats, base + 100 + i, QString()});
    }
    b.marks[QString()] = StoreMark{QStringLiteral("e"), round};
    b.lowWater = seq;
    return b;
}

// The same rows written straight through SQLite: bodies and full-text texts prepared beforehand.
struct RawBatch {
    struct Row {
        qint64 chat, id;
        QByteArray body, fts;
    };
    std::vector<Row> puts;
    std::vector<Row> page;
    qint64 pageChat = 0;
    // Each pair is the chat, then the message id; applyRaw unpacks them in that order.
    std::vector<std::pair<qint64, qint64>> reactions, deletes;
    qint64 round = 0;
};

RawBatch rawOf(const StoreBatch &b, int round)
{
    RawBatch r;
    r.round = round;
    for (const StoreOp &op : b.ops) {
        // Serialising the JSON and extracting the full-text text happen here, while the
        // benchmark's timer is paused, so applyRaw is timed on SQLite work alone.
        if (auto p = std::get_if<PutOp>(&op))
            r.puts.push_back({p->chat, p->message["id"].toInteger(),
                              QJsonDocument(p->message).toJson(QJsonDocument::Compact),
                              ftsTextOf(p->message).toUtf8()});
        else if (auto g = std::get_if<PageOp>(&op)) {
            r.pageChat = g->chat;
            for (const QJsonObject &m : g->messages)
                r.page.push_back({g->chat, m["id"].toInteger(), QJsonDocument(m).toJson(QJsonDocument::Compact),
                                  ftsTextOf(m).toUtf8()});
        } else if (auto x = std::get_if<ReactionOp>(&op))
            r.reactions.emplace_back(x->chat, x->id);
        else if (auto d = std::get_if<DeleteOp>(&op))
            r.deletes.emplace_back(d->chat, d->id);
    }
    return r;
}

void applyRaw(Db &db, const RawBatch &r)
{
    transaction(db, [&] {
        // The CAST makes length() count bytes; on text it would count characters, and "à" is one
        // character but two bytes. The full-text row takes the row id of the message just
        // inserted, so no other insert may come between the two statements.
        const auto insert = [&](const RawBatch::Row &row) {
            Query(db,
                  "INSERT INTO msg (chat, home, id, edit, reply, file, bytes, body) VALUES (?, 0, ?, 0, NULL, NULL, "
                  "length(CAST(? AS BLOB)) + 48, ?)",
                  row.chat, row.id, row.body, row.body)
                .run();
            Query(db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", db.lastInsertRowid(), row.fts).run();
        };
        for (const auto &row : r.puts)
            insert(row);
        Query(db, "INSERT INTO chats (chat, home, sort_date, used_at) VALUES (?, 0, 5, 5)", r.pageChat).run();
        for (const auto &row : r.page)
            insert(row);
        // The segment's lower end is the first page id, 1000 here. That is the lowest id only
        // because batchOf fills the page in ascending order, and front() needs a page that is not
        // empty.
        Query(db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, 0, ?, ?)", r.pageChat, r.page.front().id, kOpen)
            .run();
        Query(db, "UPDATE chats SET head_live = 1 WHERE chat = ?", r.pageChat).run();
        // Expressions in an UPDATE see the row as it was before, so the new body is built a second
        // time to measure it. Taking the length of body itself would store the size without the
        // reaction.
        for (const auto &[chat, id] : r.reactions)
            Query(db,
                  "UPDATE msg SET body = json_set(body, '$.reaction', ?), bytes = length(CAST(json_set(body, "
                  "'$.reaction', ?) AS BLOB)) + 48 WHERE chat = ? AND home = 0 AND id = ?",
                  QStringLiteral("❤️"), QStringLiteral("❤️"), chat, id)
                .run();
        for (const auto &[chat, id] : r.deletes) {
            // The message and its full-text row share one row id, so it is looked up before either
            // is deleted. The inner block ends the SELECT before the deletes start.
            qint64 rid = 0;
            {
                Query q(db, "SELECT rid FROM msg WHERE chat = ? AND home = 0 AND id = ?", chat, id);
                if (q.next())
                    rid = q.i64(0);
            }
            Query(db, "DELETE FROM msg_fts WHERE rowid = ?", rid).run();
            Query(db, "DELETE FROM msg WHERE rid = ?", rid).run();
        }
        // The first round inserts the row for home 0 and later rounds overwrite it, so the table
        // keeps a single mark holding the latest round.
        Query(db,
              "INSERT INTO marks (home, epoch, pts) VALUES (0, 'e', ?) ON CONFLICT (home) DO UPDATE SET epoch = "
              "excluded.epoch, pts = excluded.pts",
              r.round)
            .run();
    });
}

// Ten live chats, each with an open segment, so puts land inside it.
std::shared_ptr<Db> batchStore(const QString &path)
{
    // Both sides of the batch comparison start from this same content, each in its own database.
    auto db = openStoreDatabase(path, kOrigin, 7);
    transaction(*db, [&] {
        for (int c = 1; c <= kChats; ++c) {
            Query(*db, "INSERT INTO chats (chat, home, sort_date, used_at, head_live) VALUES (?, 0, 1, 1, 1)", c).run();
            Query(*db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, 0, 0, ?)", c, kOpen).run();
        }
    });
    return db;
}

double median(std::vector<double> v)
{
    // The vector is a copy, so sorting leaves the samples in their recorded order. An even count
    // takes the upper middle value: with 40 samples, index 20, the 21st smallest.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // With 20,000 samples and p = 0.99 the index is 19,800, which leaves 199 samples above it. The
    // min keeps p = 1 from pointing one past the end.
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// Samples in milliseconds, added by the benchmark functions and read by main after the run. The
// goals are worked out from these, not from the benchmark library's own report.
std::vector<double> g_store, g_raw, g_storeCpu, g_rawCpu, g_read, g_readCpu, g_rawRead, g_rawReadCpu;

double cpuMs()
{
    // This clock counts the calling thread only, so both readings of a difference must be taken on
    // the thread that does the work. One second and 500,000,000 ns give 1500 ms.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Store and raw batches alternate on two files of their own, so both meet the same machine load.
void BM_Batch(benchmark::State &state)
{
    // Declared first so that it is destroyed last: the databases are released before the directory
    // is removed.
    QTemporaryDir dir;
    auto storeDb = batchStore(dir.filePath("store.db"));
    auto rawDb = batchStore(dir.filePath("raw.db"));
    DeviceStoreWorker worker(storeDb);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const StoreBatch b = batchOf(round);
        const RawBatch r = rawOf(b, round++);
        // The library's own timing covers the store and raw batches together; the separate figures
        // come from the clock readings below.
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpuMs();
        worker.apply(b);
        g_storeCpu.push_back(cpuMs() - c0);
        g_store.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        c0 = cpuMs();
        applyRaw(*rawDb, r);
        g_rawCpu.push_back(cpuMs() - c0);
        g_raw.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
}

constexpr int kReadChats = 2000;
constexpr int kPerChat = 100;

// 200,000 messages over 2,000 chats, each chat's history complete and live.
std::shared_ptr<Db> readStore(const QString &path)
{
    auto db = openStoreDatabase(path, kOrigin, 7);
    // One transaction spares a commit for every insert, of which there are over 400,000 counting
    // the full-text rows.
    transaction(*db, [&] {
        for (int c = 1; c <= kReadChats; ++c) {
            Query(*db, "INSERT INTO chats (chat, home, sort_date, used_at, head_live) VALUES (?, 0, ?, ?, 1)", c, c, c)
                .run();
            Query(*db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, 0, 0, ?)", c, kOpen).run();
            for (int i = 1; i <= kPerChat; ++i) {
                const QJsonObject m = message(c, i, 200);
                const QByteArray body = QJsonDocument(m).toJson(QJsonDocument::Compact);
                Query(*db,
                      "INSERT INTO msg (chat, home, id, bytes, body) VALUES (?, 0, ?, length(CAST(? AS BLOB)) + 48, ?)",
                      c, i, body, body)
                    .run();
                Query(*db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", db->lastInsertRowid(), ftsTextOf(m)).run();
            }
        }
    });
    // Moves the write-ahead log into the main database and empties it, so reads don't have to go
    // through a long log. It has to follow the commit, since a checkpoint cannot run inside this
    // connection's own write transaction.
    db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return db;
}

std::shared_ptr<Db> g_readDb;

void BM_StoreRead(benchmark::State &state)
{
    DeviceStoreWorker worker(g_readDb);
    QRandomGenerator random(7);
    for (auto _ : state) {
        const qint64 chat = 1 + random.bounded(kReadChats);
        // Anchors run from 2 to 99 while ids run from 1 to 100, so there is at least one message
        // on either side. The fixed seed repeats the same reads on every run.
        const qint64 anchor = 2 + random.bounded(kPerChat - 2);
        const int kind = int(random.bounded(4));
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuMs();
        std::optional<StoreWindow> w;
        switch (kind) {
        case 0:
            w = worker.readNewest(chat, QString(), 60);
            break;
        case 1:
            w = worker.readBefore(chat, QString(), anchor, 50);
            break;
        case 2:
            w = worker.readAfter(chat, QString(), anchor, 100);
            break;
        default:
            w = worker.readAround(chat, QString(), anchor, 25);
            break;
        }
        g_readCpu.push_back(cpuMs() - c0);
        g_read.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(w);
    }
}

void BM_RawRead(benchmark::State &state)
{
    Db &db = *g_readDb;
    // The seed matches BM_StoreRead, but only one number is drawn per read instead of three, so
    // the two visit different chats after the first.
    QRandomGenerator random(7);
    for (auto _ : state) {
        const qint64 chat = 1 + random.bounded(kReadChats);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuMs();
        // Adding up the sizes makes the loop fetch each body. The block ends the query before the
        // clocks are read, so its clean-up is timed too.
        qint64 bytes = 0;
        {
            Query q(db,
                    "SELECT body FROM msg WHERE chat = ? AND home = 0 AND id BETWEEN 0 AND ? ORDER BY id DESC "
                    "LIMIT 60",
                    chat, kOpen);
            while (q.next())
                bytes += q.bytes(0).size();
        }
        g_rawReadCpu.push_back(cpuMs() - c0);
        g_rawRead.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(bytes);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    benchmark::RegisterBenchmark("store_and_raw_batch", BM_Batch)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
    // Declared outside the if so that the directory outlives the benchmarks that read from it.
    QTemporaryDir readDir;
    // DOZ_BENCH_BATCH_ONLY=1 skips the read store (for profiling the batch).
    if (qEnvironmentVariableIntValue("DOZ_BENCH_BATCH_ONLY") == 0) {
        g_readDb = readStore(readDir.filePath("read.db"));
        benchmark::RegisterBenchmark("store_read", BM_StoreRead)->Iterations(20000)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("raw_read", BM_RawRead)->Iterations(20000)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A global would otherwise be released after main returns, when readDir has already removed
    // the directory under the open database.
    g_readDb.reset();

    const double store = median(g_store), raw = median(g_raw);
    const double storeCpu = median(g_storeCpu), rawCpu = median(g_rawCpu);
    // Thread CPU time decides: on a shared machine wall time mostly measures the neighbours.
    const double ratio = rawCpu > 0 ? storeCpu / rawCpu : 0;
    std::printf("batch median: store %.2f ms wall, %.2f ms cpu; raw %.2f ms wall, %.2f ms cpu (wall ratio %.2f)\n",
                store, storeCpu, raw, rawCpu, raw > 0 ? store / raw : 0);
    std::printf("goal: store_batch_vs_raw %.2f x limit 1.30 %s\n", ratio, ratio <= 1.3 ? "pass" : "miss");
    // These two are CPU times and decide the read goal; the line printed next shows wall times
    // from other samples.
    const double p99 = percentile(g_readCpu, 0.99), rawP99 = percentile(g_rawReadCpu, 0.99);
    std::printf("read p99 wall: store %.3f ms, raw SELECT ... LIMIT %.3f ms\n", percentile(g_read, 0.99),
                percentile(g_rawRead, 0.99));
    std::printf("goal: store_read_p99_ms %.3f ms limit 2 %s raw %.3f ms\n", p99, p99 <= 2.0 ? "pass" : "miss", rawP99);
    // A missed goal shows only in the printed text; the exit code is 0 either way.
    return 0;
}
