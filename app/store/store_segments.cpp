/*
 * Keeps the id ranges in seg in step with the messages in msg. Segments of one chat and home
 * neither overlap nor touch: cover merges whatever a new range meets, hole splits a range around
 * one id, and clamp gives the open range an end. segmentOf depends on this, as it looks at a
 * single row.
 */
#include "store/store_segments.h"

#include "store/store_sql.h"

#include <vector>

namespace doz::store {

std::optional<Segment> segmentOf(Db &db, qint64 chat, qint64 home, qint64 id)
{
    // Only the segment with the greatest lo up to id can contain it. With [1, 5] and [10, 20], id
    // 7 finds [1, 5], whose hi is too small.
    Query q(db, "SELECT lo, hi FROM seg WHERE chat = ? AND home = ? AND lo <= ? ORDER BY lo DESC LIMIT 1", chat, home,
            id);
    if (q.next() && q.i64(1) >= id)
        return Segment{q.i64(0), q.i64(1)};
    return std::nullopt;
}

void cover(Db &db, qint64 chat, qint64 home, qint64 lo, qint64 hi)
{
    if (hi < lo)
        return;
    std::vector<Segment> touching;
    {
        // Widened by one on both sides to catch neighbours: covering [11, 15] beside [5, 10] asks
        // for hi >= 10 and ends as [5, 15].
        Query q(db, "SELECT lo, hi FROM seg WHERE chat = ? AND home = ? AND lo <= ? AND hi >= ?", chat, home, hi + 1,
                lo - 1);
        while (q.next())
            touching.emplace_back(q.i64(0), q.i64(1));
    }
    for (const auto &[l, h] : touching) {
        Query(db, "DELETE FROM seg WHERE chat = ? AND home = ? AND lo = ?", chat, home, l).run();
        lo = std::min(lo, l);
        hi = std::max(hi, h);
    }
    Query(db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, ?, ?, ?)", chat, home, lo, hi).run();
}

void hole(Db &db, qint64 chat, qint64 home, qint64 id)
{
    std::optional<qint64> rid;
    {
        Query q(db, "SELECT rid FROM msg WHERE chat = ? AND home = ? AND id = ?", chat, home, id);
        if (q.next())
            rid = q.i64(0);
    }
    if (rid) {
        // A full-text row shares the rid of its message, and no trigger removes it.
        Query(db, "DELETE FROM msg_fts WHERE rowid = ?", *rid).run();
        Query(db, "DELETE FROM msg WHERE rid = ?", *rid).run();
    }
    const auto seg = segmentOf(db, chat, home, id);
    if (!seg)
        return;
    const auto [lo, hi] = *seg;
    Query(db, "DELETE FROM seg WHERE chat = ? AND home = ? AND lo = ?", chat, home, lo).run();
    // A hole at 5 turns [3, 9] into [3, 4] and [6, 9]; at either end of a segment the empty part
    // is not written.
    if (id - 1 >= lo)
        Query(db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, ?, ?, ?)", chat, home, lo, id - 1).run();
    if (hi >= id + 1)
        Query(db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, ?, ?, ?)", chat, home, id + 1, hi).run();
}

void cut(Db &db, qint64 chat, qint64 home, qint64 id)
{
    std::vector<qint64> replies;
    {
        // Collected before hole deletes from the table being read. Replies to these replies are
        // not followed.
        Query q(db, "SELECT id FROM msg WHERE chat = ? AND home = ? AND reply = ?", chat, home, id);
        while (q.next())
            replies.push_back(q.i64(0));
    }
    hole(db, chat, home, id);
    for (qint64 r : replies)
        hole(db, chat, home, r);
}

void clamp(Db &db, qint64 chat, qint64 home)
{
    std::optional<qint64> lo;
    {
        Query q(db, "SELECT lo FROM seg WHERE chat = ? AND home = ? AND hi = ?", chat, home, kOpen);
        if (q.next())
            lo = q.i64(0);
    }
    if (lo) {
        std::optional<qint64> newest;
        {
            // max() over no rows still yields one row, holding NULL, so optI64 tells whether a
            // message was found.
            Query q(db, "SELECT max(id) AS m FROM msg WHERE chat = ? AND home = ? AND id >= ?", chat, home, *lo);
            if (q.next())
                newest = q.optI64(0);
        }
        // With lo 10 and newest 42 the segment becomes [10, 42]. Without a message there is no id
        // to end at, so it is deleted.
        if (newest)
            Query(db, "UPDATE seg SET hi = ? WHERE chat = ? AND home = ? AND lo = ?", *newest, chat, home, *lo).run();
        else
            Query(db, "DELETE FROM seg WHERE chat = ? AND home = ? AND lo = ?", chat, home, *lo).run();
    }
    Query(db, "UPDATE chats SET head_live = 0 WHERE chat = ?", chat).run();
}

// The message rows stay; only the claim that their ranges are complete goes.
void dropSegments(Db &db, qint64 chat)
{
    Query(db, "DELETE FROM seg WHERE chat = ?", chat).run();
    Query(db, "UPDATE chats SET head_live = 0 WHERE chat = ?", chat).run();
}

} // namespace doz::store
