/*
 * Checks what the store worker returns for a chat: windows of messages at the head or next to an
 * anchor, and the snapshot read at boot. fill() sets messages and segments independently, so a
 * test can describe gaps. A read answers only from a segment that covers its position, and idsOf()
 * flattens the window into a string to compare. No window means the store cannot answer for that
 * range, which is different from a window that is complete and empty.
 */
#include "store_test_support.h"

namespace doz::store::test {
namespace {

// No window gives "none", while a window without messages gives an empty string plus its flags.
// Each flag brings its own leading space, so a complete empty chat reads " |start |head", starting
// with a space.
QString idsOf(const std::optional<StoreWindow> &w)
{
    if (!w)
        return QStringLiteral("none");
    QStringList out;
    for (const QJsonObject &m : w->messages)
        out << QString::number(m["id"].toInteger());
    return out.join(QLatin1Char(' ')) + (w->reachesStart ? QStringLiteral(" |start") : QString())
           + (w->reachesHead ? QStringLiteral(" |head") : QString());
}

class Reads : public StoreTest {
protected:
    // Stores the given ids of chat 5 and sets its segments exactly.
    void fill(std::initializer_list<std::pair<qint64, qint64>> stored, std::initializer_list<Segment> segments)
    {
        db->exec("DELETE FROM msg_fts; DELETE FROM msg; DELETE FROM seg");
        std::vector<StoreOp> ops;
        for (const auto &[a, b] : stored)
            for (qint64 i = a; i <= b; ++i)
                ops.push_back(PutOp{++seq, 5, {}, msg(i)});
        apply(ops);
        // Removes any segments the puts made themselves, so that just the given ones remain.
        db->exec("DELETE FROM seg");
        for (const auto &[lo, hi] : segments)
            Query(*db, "INSERT INTO seg (chat, home, lo, hi) VALUES (5, 0, ?, ?)", lo, hi).run();
    }
};

TEST_F(Reads, WindowsAndReachFlags)
{
    chat(5);
    enum Kind { Newest, Before, After, Around };
    struct Case {
        const char *name;
        // These lists only point at their arrays, which live as long as cases because each list is
        // braced in place. Do not assign one from a temporary list.
        std::initializer_list<std::pair<qint64, qint64>> stored;
        std::initializer_list<Segment> segments;
        Kind kind;
        qint64 anchor;
        int limit;
        const char *expected;
    };
    // Around takes up to limit older messages and up to limit counted from the anchor on, so
    // anchor 5 with limit 2 gives 3 4 and 5 6. The start flag needs a segment from 0 with nothing
    // older left: before 41 finds 40 messages of the 50 allowed. With 160 stored outside
    // [100,150], newest gives none and not the tail 148 to 150, which would pass off an old range
    // as the newest.
    const Case cases[] = {
        {"empty live chat", {}, {{0, kOpen}}, Newest, 0, 60, " |start |head"},
        {"newest of the newest closed segment",
         {{1, 40}, {100, 150}},
         {{0, 40}, {100, 150}},
         Newest,
         0,
         3,
         "148 149 150"},
        {"newest outside every segment", {{1, 40}, {160, 160}}, {{0, 40}, {100, 150}}, Newest, 0, 3, "none"},
        {"newest of the open segment", {{1, 5}}, {{0, kOpen}}, Newest, 0, 3, "3 4 5 |head"},
        {"newest whole open segment", {{1, 5}}, {{0, kOpen}}, Newest, 0, 10, "1 2 3 4 5 |start |head"},
        {"before in a gap", {{1, 40}, {100, 150}}, {{0, 40}, {100, 150}}, Before, 60, 50, "none"},
        {"before reaching the start",
         {{1, 40}},
         {{0, 60}},
         Before,
         41,
         50,
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 "
         "38 39 40 |start"},
        {"after at the head", {{1, 5}}, {{0, kOpen}}, After, 5, 100, " |head"},
        {"after within a closed segment", {{1, 9}}, {{0, 9}}, After, 5, 2, "6 7"},
        {"around with limit 2", {{1, 9}}, {{0, kOpen}}, Around, 5, 2, "3 4 5 6"},
        {"around an anchor that is not stored", {{1, 4}, {6, 9}}, {{0, kOpen}}, Around, 5, 2, "none"},
        {"around near the start", {{1, 9}}, {{0, kOpen}}, Around, 2, 3, "1 2 3 4 |start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.stored, c.segments);
        std::optional<StoreWindow> w;
        switch (c.kind) {
        case Newest:
            w = worker->readNewest(5, {}, c.limit);
            break;
        case Before:
            w = worker->readBefore(5, {}, c.anchor, c.limit);
            break;
        case After:
            w = worker->readAfter(5, {}, c.anchor, c.limit);
            break;
        case Around:
            w = worker->readAround(5, {}, c.anchor, c.limit);
            break;
        }
        EXPECT_EQ(idsOf(w), c.expected);
    }
}

// The 25 older ids, 25 to 49, take indexes 0 to 24, so anchor 50 sits at index 25 and the window
// ends at 74.
TEST_F(Reads, AroundWithLimit25PutsTheAnchor26th)
{
    chat(5);
    fill({{1, 100}}, {{0, kOpen}});
    const auto w = worker->readAround(5, {}, 50, 25);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->messages.size(), 50);
    EXPECT_EQ(w->messages.at(25)["id"].toInteger(), 50);
}

// A chat stored under another home and a chat without a row give the same quiet answer: none, and
// no log line. A page written under the wrong home, by contrast, is logged.
TEST_F(Reads, ReadNamingAnotherHomeGivesNone)
{
    chat(5, "https://b.example");
    apply({PutOp{++seq, 5, "https://b.example", msg(1)}});
    LogCapture log;
    EXPECT_EQ(idsOf(worker->readNewest(5, {}, 10)), "none");
    EXPECT_EQ(idsOf(worker->readNewest(6, {}, 10)), "none");
    EXPECT_EQ(idsOf(worker->readNewest(5, "https://b.example", 10)), "1");
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(Reads, BootReadsRowsHomesMarksAndTheFirst200Chats)
{
    std::vector<StoreOp> ops;
    for (int c = 1; c <= 250; ++c) {
        // The sort date 1000 - c falls as c rises, so chat 1 with 999 comes first and chat 250
        // last.
        ops.push_back(
            ChatRowOp{++seq, c, c == 3 ? QString("https://b.example") : QString(), QJsonObject{{"n", c}}, 1000 - c});
        ops.push_back(PutOp{++seq, c, c == 3 ? QString("https://b.example") : QString(), msg(1)});
    }
    for (int i = 2; i <= 70; ++i)
        ops.push_back(PutOp{++seq, 1, {}, msg(i)});
    apply(ops, std::nullopt, {{"https://b.example", {"e", 4}}});
    StoreBoot boot = worker->boot();
    // No op here sets a homes map, and boot does not build one from the rows, although chat 3 lies
    // under a named home.
    EXPECT_TRUE(boot.homes.empty());
    ASSERT_EQ(boot.chats.size(), 250);
    EXPECT_EQ(boot.chats.at(0).chat, 1);
    EXPECT_EQ(boot.chats.at(2).home, "https://b.example");
    EXPECT_EQ(boot.chats.at(0).summary, (QJsonObject{{"n", 1}}));
    // All 250 rows come back, but messages only for the first 200 in sort order, so chat 201 has a
    // row and no entry here.
    EXPECT_EQ(boot.messages.size(), 200u);
    EXPECT_EQ(boot.messages.count(201), 0u);
    // Chat 1 holds 70 messages and boot takes the newest 60, ids 11 to 70. Ten older ones remain,
    // so reachesStart is false.
    EXPECT_EQ(boot.messages.at(1).size(), 60);
    EXPECT_EQ(boot.messages.at(1).first()["id"].toInteger(), 11);
    EXPECT_FALSE(boot.reachesStart.at(1));
    EXPECT_EQ(boot.marks, (std::map<QString, StoreMark>{{"https://b.example", {"e", 4}}}));
}

// One unreadable summary stops the whole boot; the row is not skipped.
TEST_F(Reads, BootWithDamagedRowsThrows)
{
    chat(5);
    db->exec("UPDATE chats SET summary = 'not json'");
    EXPECT_THROW(worker->boot(), StoreDataError);
}

} // namespace
} // namespace doz::store::test
