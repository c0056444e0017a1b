// The boot read and the windowed reads. A read answers only from inside one segment: outside the
// segments the store does not know what exists.

#include "store/device_store_worker.h"

#include "store/store_segments.h"
#include "store/store_sql.h"

namespace doz::store {

namespace {
// Limits how many chats get their messages loaded at boot; the chat rows themselves are all
// returned.
constexpr int kBootChats = 200;
constexpr int kBootMessages = 60;
} // namespace

// Gives nothing unless the chat's current home has this url, so a read for a former home fails
// instead of mixing histories. Unlike _home(), it neither caches nor logs.
std::optional<qint64> DeviceStoreWorker::_readHome(qint64 chat, const QString &url)
{
    Query q(*_db, "SELECT c.home FROM chats c JOIN homes h ON h.home = c.home WHERE c.chat = ? AND h.url = ?", chat,
            url);
    if (q.next())
        return q.i64(0);
    return std::nullopt;
}

// The inner query picks the rows nearest one end and the outer one sorts them ascending. For ids 1
// to 10 and a limit of 3, newest gives 8, 9, 10 and otherwise 1, 2, 3. An inverted range, such as
// one before the segment's first id, gives no rows.
QList<QJsonObject> DeviceStoreWorker::_rows(qint64 chat, qint64 home, qint64 lo, qint64 hi, int limit, bool newest)
{
    QList<QJsonObject> rows;
    if (hi < lo)
        return rows;
    Query q(*_db,
            newest ? "SELECT body FROM (SELECT id, body FROM msg WHERE chat = ? AND home = ? AND id BETWEEN ? AND ? "
                     "ORDER BY id DESC LIMIT ?) ORDER BY id"
                   : "SELECT body FROM (SELECT id, body FROM msg WHERE chat = ? AND home = ? AND id BETWEEN ? AND ? "
                     "ORDER BY id ASC LIMIT ?) ORDER BY id",
            chat, home, lo, hi, limit);
    while (q.next())
        rows.push_back(decodeObject(q.bytes(0)));
    return rows;
}

bool DeviceStoreWorker::_anyStored(qint64 chat, qint64 home, qint64 lo, qint64 hi)
{
    Query q(*_db, "SELECT 1 FROM msg WHERE chat = ? AND home = ? AND id BETWEEN ? AND ? LIMIT 1", chat, home, lo, hi);
    return q.next();
}

// lo and hi are the ends of the segment, boundLo and boundHi those of the part that was asked for.
// Rows must be ascending, as the first and last decide what lies beyond the window.
StoreWindow DeviceStoreWorker::_window(qint64 chat, qint64 home, qint64 lo, qint64 hi, qint64 boundLo, qint64 boundHi,
                                       QList<QJsonObject> rows)
{
    // Dereferencing without a check relies on rowOf() having refused messages without an integer
    // id before they were stored.
    const auto idOf = [](const QJsonObject &m) { return *jsonInteger(m.value(QLatin1String("id"))); };
    // Without rows, the ends are placed just outside the bounds. For a read before 50 in segment
    // 10 to 90, first becomes 50 and last 9, so the checks below look at 10 to 49 and at 10 to 90.
    const qint64 first = rows.isEmpty() ? boundHi + 1 : idOf(rows.first());
    const qint64 last = rows.isEmpty() ? boundLo - 1 : idOf(rows.last());
    const bool olderStored = first - 1 >= lo && _anyStored(chat, home, lo, first - 1);
    const bool newerStored = hi >= last + 1 && _anyStored(chat, home, last + 1, hi);
    StoreWindow w;
    w.messages = std::move(rows);
    // The start is reached only if the segment goes down to 0 and no stored row lies below the
    // window. The head likewise needs an open segment and no stored row above.
    w.reachesStart = lo == 0 && !olderStored;
    w.reachesHead = hi == kOpen && !newerStored;
    return w;
}

// Prefers the segment that is open at the top, and otherwise takes the one holding the highest
// stored id. An open segment without messages gives an empty window, not nullopt, because the chat
// is then known to be empty there.
std::optional<StoreWindow> DeviceStoreWorker::readNewest(qint64 chat, const QString &url, int limit)
{
    const auto home = _readHome(chat, url);
    if (!home)
        return std::nullopt;
    std::optional<Segment> seg;
    {
        Query q(*_db, "SELECT lo FROM seg WHERE chat = ? AND home = ? AND hi = ?", chat, *home, kOpen);
        if (q.next())
            seg = Segment{q.i64(0), kOpen};
    }
    if (!seg) {
        std::optional<qint64> newest;
        {
            // max() returns one row even when nothing matches, with a null value, hence the
            // optional read.
            Query q(*_db, "SELECT max(id) AS m FROM msg WHERE chat = ? AND home = ?", chat, *home);
            if (q.next())
                newest = q.optI64(0);
        }
        if (!newest)
            return std::nullopt;
        seg = segmentOf(*_db, chat, *home, *newest);
        if (!seg)
            return std::nullopt;
    }
    const auto [lo, hi] = *seg;
    return _window(chat, *home, lo, hi, lo, hi, _rows(chat, *home, lo, hi, limit, true));
}

// The anchor must lie in a segment but need not be stored, so paging still works from a deleted
// message. The anchor itself is not returned.
std::optional<StoreWindow> DeviceStoreWorker::readBefore(qint64 chat, const QString &url, qint64 anchor, int limit)
{
    const auto home = _readHome(chat, url);
    if (!home)
        return std::nullopt;
    const auto seg = segmentOf(*_db, chat, *home, anchor);
    if (!seg)
        return std::nullopt;
    const auto [lo, hi] = *seg;
    return _window(chat, *home, lo, hi, lo, anchor - 1, _rows(chat, *home, lo, anchor - 1, limit, true));
}

// Mirrors readBefore(): takes the rows closest above the anchor, hence the ascending pick.
std::optional<StoreWindow> DeviceStoreWorker::readAfter(qint64 chat, const QString &url, qint64 anchor, int limit)
{
    const auto home = _readHome(chat, url);
    if (!home)
        return std::nullopt;
    const auto seg = segmentOf(*_db, chat, *home, anchor);
    if (!seg)
        return std::nullopt;
    const auto [lo, hi] = *seg;
    return _window(chat, *home, lo, hi, anchor + 1, hi, _rows(chat, *home, anchor + 1, hi, limit, false));
}

std::optional<StoreWindow> DeviceStoreWorker::readAround(qint64 chat, const QString &url, qint64 anchor, int limit)
{
    const auto home = _readHome(chat, url);
    if (!home)
        return std::nullopt;
    const auto seg = segmentOf(*_db, chat, *home, anchor);
    if (!seg)
        return std::nullopt;
    {
        // Unlike the reads before and after, this one needs the anchor's own row, since the window
        // is built around it.
        Query q(*_db, "SELECT 1 FROM msg WHERE chat = ? AND home = ? AND id = ?", chat, *home, anchor);
        if (!q.next())
            return std::nullopt;
    }
    const auto [lo, hi] = *seg;
    // The limit applies to each side, and the anchor counts towards the upper one, so a limit of
    // 30 can give 60 messages. Both parts are ascending and do not overlap, so appending keeps the
    // order.
    QList<QJsonObject> rows = _rows(chat, *home, lo, anchor - 1, limit, true);
    rows += _rows(chat, *home, anchor, hi, limit, false);
    return _window(chat, *home, lo, hi, lo, hi, std::move(rows));
}

// Collects the state needed at start, then the newest messages of the first chats. A row that
// can't be decoded or names an unknown home throws, so no partial result is returned.
StoreBoot DeviceStoreWorker::boot()
{
    Db &db = *_db;
    StoreBoot boot;
    std::map<qint64, QString> urls;
    {
        Query q(db, "SELECT home, url FROM homes");
        while (q.next())
            urls[q.i64(0)] = q.text(1);
    }
    const auto urlOf = [&](qint64 home) {
        const auto it = urls.find(home);
        if (it == urls.end())
            throw StoreDataError("row names an unknown home");
        return it->second;
    };
    {
        // This order also decides which chats get messages below; the chat id makes ties stable.
        Query q(db, "SELECT chat, home, summary, head_live, sort_date FROM chats ORDER BY sort_date DESC, chat");
        while (q.next()) {
            StoreChat c;
            c.chat = q.i64(0);
            c.home = urlOf(q.i64(1));
            if (!q.isNull(2))
                c.summary = decodeObject(q.bytes(2));
            c.headLive = q.i64(3) == 1;
            boot.chats.push_back(std::move(c));
        }
    }
    {
        Query q(db, "SELECT value FROM meta WHERE key = 'homes'");
        if (q.next()) {
            const QJsonObject homes = decodeObject(q.bytes(0));
            // JSON object keys are strings, so the chat ids that HomesOp wrote as decimal text are
            // parsed back here.
            for (auto it = homes.begin(); it != homes.end(); ++it) {
                bool ok = false;
                const qint64 chat = it.key().toLongLong(&ok, 10);
                if (!ok)
                    throw StoreDataError("homes key is not a chat id");
                boot.homes[chat] = it.value().toString();
            }
        }
    }
    {
        // The kept keys are the prefix followed by the key; '_' in the pattern is escaped.
        Query q(db, "SELECT key, value FROM meta WHERE substr(key, 1, ?) = ?", qint64(kKeptPrefix.size()), kKeptPrefix);
        // Cutting off the prefix gives back the key that KeepOp was given.
        while (q.next())
            boot.kept[q.text(0).mid(kKeptPrefix.size())] = decodeObject(q.bytes(1));
    }
    {
        Query q(db, "SELECT home, epoch, pts FROM marks");
        while (q.next())
            boot.marks[urlOf(q.i64(0))] = StoreMark{q.text(1), q.i64(2)};
    }
    const qsizetype n = std::min<qsizetype>(boot.chats.size(), kBootChats);
    for (qsizetype i = 0; i < n; ++i) {
        const StoreChat &c = boot.chats.at(i);
        // A chat without a readable window gets no entry in messages or reachesStart, which
        // differs from an entry with an empty list.
        if (auto w = readNewest(c.chat, c.home, kBootMessages)) {
            boot.messages[c.chat] = std::move(w->messages);
            boot.reachesStart[c.chat] = w->reachesStart;
        }
    }
    return boot;
}

} // namespace doz::store
