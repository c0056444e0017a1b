/*
 * Measures the store and makes it smaller. An eviction is a Run that is pulled step by step:
 * next() asks _next() for a batch of old messages, deletes them with their search rows and
 * segments in one transaction, then measures again until the target is reached or nothing may be
 * deleted. The evictor also reports sizes per chat, rebuilds the file without its messages and
 * wipes a single chat. Checkpoints and vacuuming run outside the transactions, since SQLite cannot
 * checkpoint from within a write transaction.
 */
#include "store/store_evict.h"

#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"

#include <QFileInfo>

#include <cmath>
#include <vector>

namespace doz::store {

namespace {
// The chats with the newest sort dates keep their newest messages.
constexpr int kProtectedChats = 200;
constexpr int kProtectedMessages = 60;
// Upper bound of one transaction, which keeps each eviction step short.
constexpr int kStepMessages = 500;
constexpr qint64 kWalBound = 1048576;

bool inMemory(const QString &path)
{
    return path == QLatin1String(":memory:");
}
} // namespace

// With limit 1000, used 1200 and 600 messages the target is 900 and the estimate 600 * 300 / 1200
// = 150. It divides by used, which must not be zero; Run::next() calls it only when used is above
// the limit.
EvictPlan evictPlan(qint64 limit, qint64 used, qint64 total)
{
    EvictPlan p;
    p.target = limit * 9 / 10;
    p.estimate = qint64(std::ceil(double(total) * double(used - p.target) / double(used)));
    return p;
}

StoreEvictor::StoreEvictor(std::shared_ptr<Db> db, QString path) : _db(std::move(db)), _path(std::move(path)) {}

// An in-memory database has no files and a missing file counts as empty, so both give 0.
qint64 StoreEvictor::_length(const QString &suffix) const
{
    if (inMemory(_path))
        return 0;
    const QFileInfo info(_path + suffix);
    return info.exists() ? info.size() : 0;
}

qint64 StoreEvictor::usedBytes()
{
    Db &db = *_db;
    // Free pages are left out, so deleted messages lower the figure before the file itself
    // shrinks. With 1000 pages of 4096 bytes, 200 of them free, the result is 3276800 plus the
    // log.
    return (pragmaInt(db, "page_count") - pragmaInt(db, "freelist_count")) * pragmaInt(db, "page_size")
           + _length(QStringLiteral("-wal"));
}

void StoreEvictor::walCheckpointIfOver()
{
    // TRUNCATE cuts the log file to zero length; the other checkpoint modes may leave its size,
    // which usedBytes() counts.
    if (_length(QStringLiteral("-wal")) > kWalBound)
        _db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void StoreEvictor::shrink()
{
    // The vacuum's own changes go through the write-ahead log, so the checkpoint has to follow it
    // for the main file to get smaller.
    _db->exec("PRAGMA incremental_vacuum");
    _db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

StoreEvictor::Run StoreEvictor::evict(qint64 limit)
{
    // The run keeps a plain pointer to this evictor and must not outlive it.
    return Run(this, limit);
}

// Picks the next messages to delete: at most kStepMessages of the oldest ones, from the least
// recently used chat that has something to give. It is asked afresh for each step, so changes made
// between steps are taken into account.
std::optional<StoreEvictor::Victim> StoreEvictor::_next()
{
    Db &db = *_db;
    std::vector<qint64> protectedChats;
    {
        Query q(db, "SELECT chat FROM chats ORDER BY sort_date DESC, chat DESC LIMIT ?", kProtectedChats);
        while (q.next())
            protectedChats.push_back(q.i64(0));
    }
    std::vector<std::pair<qint64, qint64>> candidates;
    {
        Query q(db, "SELECT chat, home FROM chats WHERE n > 0 ORDER BY used_at, sort_date, chat");
        while (q.next())
            candidates.emplace_back(q.i64(0), q.i64(1));
    }
    for (const auto &[chat, home] : candidates) {
        qint64 bound = kOpen;
        if (std::find(protectedChats.begin(), protectedChats.end(), chat) != protectedChats.end()) {
            // Finds the 60th newest message, below which deletion is allowed. With ids 1 to 100
            // the bound is 41, so 1 to 40 may go. A protected chat with fewer than 60 messages has
            // no such row and is skipped.
            Query q(db, "SELECT id FROM msg WHERE chat = ? AND home = ? ORDER BY id DESC LIMIT 1 OFFSET ?", chat, home,
                    kProtectedMessages - 1);
            if (!q.next())
                continue;
            bound = q.i64(0);
        }
        Victim v{chat, home, {}, 0};
        Query q(db, "SELECT rid, id FROM msg WHERE chat = ? AND home = ? AND id < ? ORDER BY id LIMIT ?", chat, home,
                bound, kStepMessages);
        while (q.next()) {
            v.rids.push_back(q.i64(0));
            // Rows arrive in ascending order, so the final value is the highest id of the step.
            v.last = q.i64(1);
        }
        if (!v.rids.empty())
            return v;
    }
    return std::nullopt;
}

// The first call measures and plans; later calls rely on the size measured at the end of the step
// before. Once it has returned none, _done keeps it that way.
std::optional<EvictStep> StoreEvictor::Run::next()
{
    if (_done)
        return std::nullopt;
    StoreEvictor &ev = *_evictor;
    Db &db = *ev._db;
    if (!_started) {
        _started = true;
        _used = ev.usedBytes();
        qint64 total = 0;
        if (_used > _limit) {
            Query q(db, "SELECT count(*) FROM msg");
            total = q.next() ? q.i64(0) : 0;
        }
        if (_used <= _limit || total == 0) {
            _done = true;
            return std::nullopt;
        }
        const EvictPlan plan = evictPlan(_limit, _used, total);
        _target = plan.target;
        _estimate = plan.estimate;
    }
    if (_used <= _target) {
        _done = true;
        return std::nullopt;
    }
    const auto victim = ev._next();
    if (!victim) {
        _done = true;
        return std::nullopt;
    }
    EvictStep step;
    transaction(db, [&] {
        for (qint64 rid : victim->rids)
            Query(db, "DELETE FROM msg_fts WHERE rowid = ?", rid).run();
        // Covers the rows collected in the victim, because they were taken from the chat's oldest
        // message upwards without a gap.
        Query(db, "DELETE FROM msg WHERE chat = ? AND home = ? AND id <= ?", victim->chat, victim->home, victim->last)
            .run();
        qint64 left = 0;
        {
            // Read after the delete, in the same transaction: the choice below depends on n
            // already counting only what remains.
            Query q(db, "SELECT n FROM chats WHERE chat = ?", victim->chat);
            if (q.next())
                left = q.i64(0);
        }
        if (left > 0) {
            // A segment must not claim messages that are gone. With last = 500, a segment 1 to 300
            // is removed here, and one from 400 to 900 is cut to 501 to 900 by the next statement.
            Query(db, "DELETE FROM seg WHERE chat = ? AND home = ? AND hi <= ?", victim->chat, victim->home,
                  victim->last)
                .run();
            Query(db, "UPDATE seg SET lo = ? WHERE chat = ? AND home = ? AND lo <= ? AND hi > ?", victim->last + 1,
                  victim->chat, victim->home, victim->last, victim->last)
                .run();
        } else {
            dropSegments(db, victim->chat);
            step.emptied.push_back(victim->chat);
        }
    });
    // Checkpointing before measuring keeps a long log from counting against the target.
    ev.walCheckpointIfOver();
    _used = ev.usedBytes();
    _deleted += qint64(victim->rids.size());
    // The estimate is corrected to the real count at the end, or as soon as it is exceeded, so
    // deleted never passes it: 1000 deleted against an estimate of 700 reports 1000 of 1000.
    if (_used <= _target || _deleted > _estimate)
        _estimate = _deleted;
    step.deleted = _deleted;
    step.estimate = _estimate;
    return step;
}

StoreStats StoreEvictor::stats()
{
    Db &db = *_db;
    StoreStats s;
    if (inMemory(_path))
        s.bytes = pragmaInt(db, "page_count") * pragmaInt(db, "page_size");
    else
        s.bytes = _length(QString()) + _length(QStringLiteral("-wal")) + _length(QStringLiteral("-shm"));
    struct Row {
        qint64 chat, n, bytes;
    };
    std::vector<Row> rows;
    qint64 sum = 0;
    {
        Query q(db, "SELECT chat, n, bytes FROM chats WHERE n > 0 ORDER BY bytes DESC");
        while (q.next()) {
            rows.push_back({q.i64(0), q.i64(1), q.i64(2)});
            sum += q.i64(2);
        }
    }
    for (const Row &r : rows) {
        // Splits the real file size by each chat's part of the message bytes: 300 of 1200 bytes in
        // a file of 1000000 gives 250000. Index and free space are thereby spread over the chats,
        // and a zero sum gives 0.
        const qint64 share = sum == 0 ? 0 : qint64(std::round(double(s.bytes) * double(r.bytes) / double(sum)));
        s.chats.push_back(StoreChatSize{r.chat, r.n, share});
    }
    return s;
}

// Everything worth keeping is read into memory first, because the file is deleted before the new
// one is filled. The old connection is closed, so callers must go on with the returned one.
std::shared_ptr<Db> StoreEvictor::recreate()
{
    Db &db = *_db;
    std::vector<std::pair<QString, QString>> meta;
    std::vector<std::pair<qint64, QString>> homes;
    struct Mark {
        qint64 home;
        QString epoch;
        qint64 pts;
    };
    std::vector<Mark> marks;
    struct Chat {
        qint64 chat, home;
        std::optional<QByteArray> summary;
        qint64 sortDate, usedAt;
    };
    std::vector<Chat> chats;
    {
        Query q(db, "SELECT key, value FROM meta WHERE key != 'writer'");
        while (q.next())
            meta.emplace_back(q.text(0), q.text(1));
    }
    {
        Query q(db, "SELECT home, url FROM homes");
        while (q.next())
            homes.emplace_back(q.i64(0), q.text(1));
    }
    {
        Query q(db, "SELECT home, epoch, pts FROM marks");
        while (q.next())
            marks.push_back({q.i64(0), q.text(1), q.i64(2)});
    }
    {
        Query q(db, "SELECT chat, home, summary, sort_date, used_at FROM chats");
        while (q.next())
            chats.push_back({q.i64(0), q.i64(1), q.isNull(2) ? std::nullopt : std::optional<QByteArray>(q.bytes(2)),
                             q.i64(3), q.i64(4)});
    }
    std::optional<QString> user, origin;
    for (const auto &[k, v] : meta) {
        if (k == QLatin1String("user"))
            user = v;
        else if (k == QLatin1String("origin"))
            origin = v;
    }
    bool ok = false;
    const qint64 userId = user ? user->toLongLong(&ok) : 0;
    // Checked before the old file is touched: without a readable owner no new store could be
    // opened.
    if (!user || !origin || !ok)
        throw StoreStateError("store owner");

    db.close();
    deleteStore(_path);
    auto fresh = openStoreDatabase(_path, *origin, userId);
    Db &n = *fresh;
    transaction(n, [&] {
        // Opening the new database may already have written some of these keys, so the saved
        // values replace them.
        for (const auto &[k, v] : meta)
            Query(n, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", k, v).run();
        // Homes get their old numbers back, since the saved marks and chats refer to them by
        // number.
        for (const auto &[h, url] : homes)
            Query(n, "INSERT OR IGNORE INTO homes (home, url) VALUES (?, ?)", h, url).run();
        for (const Mark &m : marks)
            Query(n, "INSERT INTO marks (home, epoch, pts) VALUES (?, ?, ?)", m.home, m.epoch, m.pts).run();
        for (const Chat &c : chats)
            Query(n, "INSERT INTO chats (chat, home, summary, sort_date, used_at) VALUES (?, ?, ?, ?, ?)", c.chat,
                  c.home, c.summary, c.sortDate, c.usedAt)
                .run();
    });
    _db = fresh;
    return fresh;
}

void StoreEvictor::secureWipeChat(qint64 chat)
{
    Db &db = *_db;
    // Put back whatever the connection had before, not a fixed "off".
    const std::string restore = "PRAGMA secure_delete = " + std::to_string(pragmaInt(db, "secure_delete"));
    db.exec("PRAGMA secure_delete = FAST");
    try {
        transaction(db, [&] {
            // The search rows go first, as their row ids are looked up in msg, which the next
            // statement empties for this chat.
            Query(db, "DELETE FROM msg_fts WHERE rowid IN (SELECT rid FROM msg WHERE chat = ?)", chat).run();
            Query(db, "DELETE FROM msg WHERE chat = ?", chat).run();
            dropSegments(db, chat);
            // Deleted text can linger in the full-text index until its parts are merged; this
            // merges them at once.
            db.exec("INSERT INTO msg_fts (msg_fts) VALUES ('optimize')");
        });
    } catch (...) {
        // The setting belongs to the connection and is not undone by the rollback, so it is put
        // back on the failing path too.
        db.exec(restore.c_str());
        throw;
    }
    db.exec(restore.c_str());
    shrink();
}

} // namespace doz::store
