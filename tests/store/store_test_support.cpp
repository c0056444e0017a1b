/*
 * Gives the store tests their tools: a fixture that opens a store file and feeds batches to a
 * worker, readers that turn tables into comparable text, and two checkers that return an empty
 * result when the store is consistent. The readers query the database directly and so judge the
 * worker's result independently of it. A test usually calls chat, then apply, then compares segs,
 * ids or invariantProblems.
 */
#include "store_test_support.h"

#include "base/debug_log.h"

#include <QJsonDocument>

namespace doz::store::test {

QJsonObject msg(qint64 id, const QString &text, const QJsonObject &extra)
{
    // The extras go in first, so id and text win over equal keys in them.
    QJsonObject m = extra;
    m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("text"), text.isEmpty() ? QStringLiteral("tin nhắn %1").arg(id) : text);
    return m;
}

qint64 scalar(Db &db, const std::string &sql, qint64 arg)
{
    Query q(db, sql, arg);
    // No row and a stored 0 both read as 0.
    return q.next() ? q.i64(0) : 0;
}

qint64 scalar(Db &db, const std::string &sql)
{
    Query q(db, sql);
    return q.next() ? q.i64(0) : 0;
}

QString dumpStore(Db &db)
{
    QString out;
    // Every query is ordered, so equal contents give equal dumps whatever order the rows were
    // written in.
    const char *tables[] = {
        "SELECT key, value FROM meta WHERE key != 'created' ORDER BY key",
        "SELECT home, url FROM homes ORDER BY home",
        "SELECT home, epoch, pts FROM marks ORDER BY home",
        "SELECT chat, home, summary, sort_date, used_at, head_live, n, bytes FROM chats ORDER BY chat",
        "SELECT rid, chat, home, id, edit, reply, file, bytes, body FROM msg ORDER BY rid",
        "SELECT chat, home, lo, hi FROM seg ORDER BY chat, home, lo",
        "SELECT rowid, t FROM msg_fts ORDER BY rowid",
    };
    for (const char *sql : tables) {
        Query q(db, sql);
        out += QLatin1String(sql) + QLatin1Char('\n');
        while (q.next()) {
            QStringList cols;
            // The ∅ sign keeps NULL apart from an empty string.
            for (int c = 0; c < q.columns(); ++c)
                cols << (q.isNull(c) ? QStringLiteral("∅") : q.text(c));
            out += cols.join(QLatin1Char('|')) + QLatin1Char('\n');
        }
    }
    return out;
}

QString segs(Db &db, qint64 chat, qint64 home)
{
    QStringList out;
    Query q(db, "SELECT lo, hi FROM seg WHERE chat = ? AND home = ? ORDER BY lo", chat, home);
    while (q.next()) {
        const QString hi = q.i64(1) == kOpen ? QStringLiteral("OPEN") : QString::number(q.i64(1));
        out << QStringLiteral("[%1,%2]").arg(q.i64(0)).arg(hi);
    }
    return out.join(QLatin1Char(' '));
}

QString ids(Db &db, qint64 chat)
{
    QStringList out;
    // Not filtered by home: an id stored under two homes is listed twice.
    Query q(db, "SELECT id FROM msg WHERE chat = ? ORDER BY id", chat);
    while (q.next())
        out << QString::number(q.i64(0));
    return out.join(QLatin1Char(' '));
}

QString invariantProblems(Db &db)
{
    QStringList problems;
    {
        // The sum over no rows is NULL, and a comparison with NULL is never true; coalesce lets a
        // chat without messages but with leftover bytes be caught.
        Query q(db, "SELECT c.chat FROM chats c WHERE c.n != (SELECT count(*) FROM msg m WHERE m.chat = c.chat) OR "
                    "c.bytes != (SELECT coalesce(sum(m.bytes), 0) FROM msg m WHERE m.chat = c.chat)");
        while (q.next())
            problems << QStringLiteral("n/bytes of chat %1").arg(q.i64(0));
    }
    {
        // The cast makes length count bytes instead of characters. A body of 100 bytes must be
        // recorded as 148.
        Query q(db, "SELECT rid FROM msg WHERE bytes != length(CAST(body AS BLOB)) + 48");
        while (q.next())
            problems << QStringLiteral("bytes of row %1").arg(q.i64(0));
    }
    {
        // Disjoint and never adjacent: each segment starts at least two above the previous end.
        Query q(db, "SELECT chat, home, lo, hi FROM seg ORDER BY chat, home, lo");
        qint64 pc = 0, ph = 0, phi = 0;
        bool have = false;
        while (q.next()) {
            const qint64 c = q.i64(0), h = q.i64(1), lo = q.i64(2), hi = q.i64(3);
            if (hi < lo || lo < 0 || hi > kOpen)
                problems << QStringLiteral("bad segment %1 [%2,%3]").arg(c).arg(lo).arg(hi);
            // After [1,5] in the same chat and home, a start of 6 is reported and 7 passes.
            // Sorting by lo lets one look at the previous row catch overlaps too.
            if (have && pc == c && ph == h && lo <= phi + 1)
                problems << QStringLiteral("touching segments in chat %1 at %2").arg(c).arg(lo);
            pc = c, ph = h, phi = hi, have = true;
        }
    }
    // Equal counts alone could hide a missing row balanced by an orphan, so each rid is looked up
    // as well.
    if (scalar(db, "SELECT count(*) FROM msg") != scalar(db, "SELECT count(*) FROM msg_fts")
        || scalar(db, "SELECT count(*) FROM msg WHERE rid NOT IN (SELECT rowid FROM msg_fts)") != 0)
        problems << QStringLiteral("full-text rows out of step");
    return problems.join(QStringLiteral("; "));
}

QStringList claimedButMissing(Db &db, const QList<ServerMessage> &server, const QString &home)
{
    std::optional<qint64> homeRow;
    {
        Query q(db, "SELECT home FROM homes WHERE url = ?", home);
        if (q.next())
            homeRow = q.i64(0);
    }
    if (!homeRow)
        return {}; // nothing is stored under it
    // Without a stored mark this stays 0, so in an open segment only messages with pts 0 or below
    // are still checked.
    qint64 mark = 0;
    {
        Query q(db, "SELECT pts FROM marks WHERE home = ?", *homeRow);
        if (q.next())
            mark = q.i64(0);
    }
    QStringList missing;
    for (const ServerMessage &message : server) {
        std::optional<qint64> hi;
        {
            // Segments are disjoint, so only the nearest one starting at or below the id can
            // contain it.
            Query q(db, "SELECT hi FROM seg WHERE chat = ? AND home = ? AND lo <= ? ORDER BY lo DESC LIMIT 1",
                    message.chat, *homeRow, message.id);
            if (q.next())
                hi = q.i64(0);
        }
        // With a mark of 40, an open segment answers for a message with pts 40 but not 41; a
        // closed one answers whatever the pts.
        if (!hi || *hi < message.id || (*hi == kOpen && message.pts > mark))
            continue;
        Query held(db, "SELECT 1 FROM msg WHERE chat = ? AND home = ? AND id = ?", message.chat, *homeRow, message.id);
        if (!held.next())
            missing << QStringLiteral("%1:%2").arg(message.chat).arg(message.id);
    }
    return missing;
}

namespace {
QStringList g_lines;
void sink(const QString &line)
{
    g_lines << line;
}
} // namespace

LogCapture::LogCapture()
{
    // The lines are shared by all captures, so a new one starts by dropping those of the last;
    // keep one alive at a time.
    g_lines.clear();
    setDebugPrintSink(sink);
}

LogCapture::~LogCapture()
{
    setDebugPrintSink(nullptr);
}

QStringList LogCapture::lines() const
{
    return g_lines;
}

void StoreTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath(QStringLiteral("7.db"));
    reopen();
}

void StoreTest::reopen()
{
    // The worker was built on this database, so it goes before the close. The path stays the same,
    // so stored rows survive a reopen, and seq keeps counting.
    worker.reset();
    if (db)
        db->close();
    db = openStoreDatabase(path, kOrigin, kUser);
    worker = std::make_unique<DeviceStoreWorker>(db);
}

void StoreTest::apply(std::vector<StoreOp> ops, std::optional<qint64> lowWater, std::map<QString, StoreMark> marks)
{
    StoreBatch b;
    b.ops = std::move(ops);
    b.lowWater = lowWater;
    b.marks = std::move(marks);
    worker->apply(b);
}

void StoreTest::chat(qint64 c, const QString &home, qint64 sortDate)
{
    // Takes its number from the same counter the tests use for their puts, so operations keep
    // rising: the first one is 101.
    apply({ChatRowOp{++seq, c, home, std::nullopt, sortDate}});
}

} // namespace doz::store::test
