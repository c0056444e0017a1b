/*
 * Exercises the segment functions on a real store database: a test plants rows in seg, by raw
 * insert or through the worker's apply, runs one function and compares the ranges left as text.
 * Tests that end with invariantProblems also prove that counters, ranges and full-text rows still
 * agree.
 */
#include "store_test_support.h"

namespace doz::store::test {
namespace {

class Segments : public StoreTest {
protected:
    // Writes rows for chat 5, home 0 directly, so nothing is merged: the list must already be
    // disjoint with gaps between ranges.
    void set(std::initializer_list<Segment> list)
    {
        for (const auto &[lo, hi] : list)
            Query(*db, "INSERT INTO seg (chat, home, lo, hi) VALUES (5, 0, ?, ?)", lo, hi).run();
    }
};

TEST_F(Segments, CoverAndHoleCases)
{
    enum Action { Cover, Hole };
    struct Case {
        std::initializer_list<Segment> before;
        Action action;
        // Hole cases take only a; their b is a filler 0.
        qint64 a, b;
        const char *after;
    };
    // Ranges are inclusive and join when they touch: covering 6 to 6 between [1,5] and [7,9] gives
    // [1,9], while 7 to 9 after [1,5] leaves 6 unclaimed and stays apart. A reversed range such as
    // 5 to 3 adds nothing.
    const Case cases[] = {
        {{}, Cover, 5, 3, ""},
        {{{1, 5}}, Cover, 6, 9, "[1,9]"},
        {{{1, 5}}, Cover, 7, 9, "[1,5] [7,9]"},
        {{{10, 12}}, Cover, 3, 9, "[3,12]"},
        {{{1, 5}, {8, 10}}, Cover, 3, 12, "[1,12]"},
        {{{1, 5}, {25, 30}}, Cover, 20, kOpen, "[1,5] [20,OPEN]"},
        {{{1, 5}, {7, 9}}, Cover, 6, 6, "[1,9]"},
        {{{3, 8}}, Hole, 3, 0, "[4,8]"},
        {{{3, 8}}, Hole, 8, 0, "[3,7]"},
        {{{4, 4}}, Hole, 4, 0, ""},
        {{{3, 8}}, Hole, 5, 0, "[3,4] [6,8]"},
        {{{3, 8}}, Hole, 20, 0, "[3,8]"},
        {{{10, kOpen}}, Hole, 12, 0, "[10,11] [13,OPEN]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.action == Cover ? "cover " : "hole ") << c.a << " → " << c.after);
        // The cases share one database, so rows of the previous case would leak in.
        db->exec("DELETE FROM seg");
        set(c.before);
        if (c.action == Cover)
            cover(*db, 5, 0, c.a, c.b);
        else
            hole(*db, 5, 0, c.a);
        EXPECT_EQ(segs(*db, 5), c.after);
        EXPECT_EQ(invariantProblems(*db), "");
    }
}

TEST_F(Segments, SegmentOfFindsOnlyContainingRange)
{
    set({{1, 5}, {8, kOpen}});
    EXPECT_EQ(segmentOf(*db, 5, 0, 3), Segment(1, 5));
    EXPECT_EQ(segmentOf(*db, 5, 0, 6), std::nullopt);
    EXPECT_EQ(segmentOf(*db, 5, 0, 1000), Segment(8, kOpen));
    // Id 3 lies in [1,5], but under home 0; home 1 has no segment.
    EXPECT_EQ(segmentOf(*db, 5, 1, 3), std::nullopt);
}

TEST_F(Segments, HoleDeletesTheStoredMessage)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(3)}});
    hole(*db, 5, 0, 3);
    EXPECT_EQ(ids(*db, 5), "");
    EXPECT_EQ(segs(*db, 5), "");
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Segments, CutTakesStoredRepliesWithIt)
{
    chat(5);
    // 11 names its target by reply_to and 12 by a nested reply object; 13 replies to nothing, so
    // it alone outlives the cut.
    apply({PutOp{++seq, 5, {}, msg(10)}, PutOp{++seq, 5, {}, msg(11, "a", {{"reply_to", 10}})},
           PutOp{++seq, 5, {}, msg(12, "b", {{"reply", QJsonObject{{"id", 10}, {"text", "x"}}}})},
           PutOp{++seq, 5, {}, msg(13)}});
    ASSERT_EQ(segs(*db, 5), "[10,13]");
    cut(*db, 5, 0, 10);
    EXPECT_EQ(ids(*db, 5), "13");
    EXPECT_EQ(segs(*db, 5), "[13,13]");
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Segments, ClampClosesTheOpenSegment)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(10)}, PutOp{++seq, 5, {}, msg(12)}, PutOp{++seq, 5, {}, msg(15)}});
    // Replaces the segments the puts made with one open range; clamping ends it at 15, the highest
    // stored id.
    db->exec("DELETE FROM seg; INSERT INTO seg VALUES (5, 0, 10, 9007199254740991); UPDATE chats SET head_live = 1");
    clamp(*db, 5, 0);
    EXPECT_EQ(segs(*db, 5), "[10,15]");
    EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), 0);

    // This range starts above the highest stored id, so no closed end fits and the whole segment
    // goes.
    db->exec("DELETE FROM seg; INSERT INTO seg VALUES (5, 0, 20, 9007199254740991); UPDATE chats SET head_live = 1");
    clamp(*db, 5, 0);
    EXPECT_EQ(segs(*db, 5), "");
    EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), 0);

    // No segment is left by now, yet head_live must still drop to 0.
    db->exec("UPDATE chats SET head_live = 1");
    clamp(*db, 5, 0);
    EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), 0);
}

TEST_F(Segments, DropSegmentsClearsEveryHome)
{
    chat(5);
    // The row of chat 6 is the one that must survive.
    db->exec("INSERT INTO seg VALUES (5, 0, 1, 3), (5, 1, 1, 9007199254740991), (6, 0, 1, 2);"
             "UPDATE chats SET head_live = 1");
    dropSegments(*db, 5);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM seg"), 1);
    EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), 0);
}

} // namespace
} // namespace doz::store::test
