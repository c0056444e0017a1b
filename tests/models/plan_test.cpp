/*
 * Checks how strictly plan JSON is read: which faults reject a whole record, which drop one entry
 * or field, and which fall back to a default. Input is given as raw JSON text because the spelling
 * of a number matters, 5 and 5.0 being read differently. Whole plans are parsed first, then jobs,
 * token counts and estimates on their own, along with the flags derived from them.
 */
#include "models/json_fixture.h"
#include "models/plan.h"

using namespace doz;
using doz::test::val;

namespace {

// Supplies a valid header so that a test can vary the rest. The argument must be empty or begin
// with a comma, since it follows the last header field, and the closing brace is added here. The
// temporary byte array lives until val has returned, so the pointer into it stays good for the
// call.
QJsonValue planWith(const char *rest)
{
    return val((QByteArray(R"({"v":1,"plan_id":"abcd1234")") + rest + "}").constData());
}

TEST(ChatPlan, HeaderRules)
{
    EXPECT_TRUE(ChatPlan::tryParse(planWith("")));
    // A wrong version or id costs the whole plan: version 2, a capital letter, or seven characters
    // instead of eight gives no result.
    EXPECT_FALSE(ChatPlan::tryParse(val(R"({"v":2,"plan_id":"abcd1234"})")));
    EXPECT_FALSE(ChatPlan::tryParse(val(R"({"v":1,"plan_id":"Abcd1234"})")));
    EXPECT_FALSE(ChatPlan::tryParse(val(R"({"v":1,"plan_id":"abcd123"})")));
    EXPECT_FALSE(ChatPlan::tryParse(val("[]")));
    EXPECT_EQ(ChatPlan::tryParse(planWith(R"(,"revision":5)"))->revision, 5);
    // A bad revision costs only itself: the plan is still read, with revision 0.
    EXPECT_EQ(ChatPlan::tryParse(planWith(R"(,"revision":5.5)"))->revision, 0);
    EXPECT_EQ(ChatPlan::tryParse(planWith(R"(,"revision":"5")"))->revision, 0);
    EXPECT_EQ(ChatPlan::tryParse(planWith(R"(,"created_at":1.5)"))->createdAt, 1.5);
}

TEST(ChatPlan, IntegersAreOnlyThoseWrittenWithoutAFraction)
{
    // 5.0, 5e0 and 50E-1 all equal 5 but are read as 0, because a fraction or exponent makes them
    // no integer. The largest 64-bit value must come through exactly, which a detour through
    // double would break.
    struct Case {
        const char *revision;
        qint64 read;
    } revisions[] = {{"5", 5},
                     {"5.0", 0},
                     {"5e0", 0},
                     {"50E-1", 0},
                     {"-3", -3},
                     {"9223372036854775807", 9223372036854775807LL},
                     {"9223372036854775807.0", 0}};
    for (const Case &c : revisions)
        EXPECT_EQ(ChatPlan::tryParse(planWith((QByteArray(R"(,"revision":)") + c.revision).constData()))->revision,
                  c.read)
            << c.revision;
    EXPECT_FALSE(ChatPlan::tryParse(val(R"({"v":1.0,"plan_id":"abcd1234"})")));
    // Times are real numbers, so the fraction that spoils an id does no harm here.
    EXPECT_EQ(ChatPlan::tryParse(planWith(R"(,"created_at":1700000000.0)"))->createdAt, 1700000000.0);
    // Group 1 and item 1 fall out because their ids are written 1.0, and item 2 because its group
    // is 2.0. That leaves group 2 with item 3, whose job loses its exit code but keeps its start
    // time.
    const auto p = ChatPlan::tryParse(planWith(R"(,"groups":[{"id":1.0,"title":"x"},{"id":2,"title":"g"}],
        "items":[{"id":1.0,"group":2,"title":"a","status":"done"},{"id":2,"group":2.0,"title":"b","status":"done"},
                 {"id":3,"group":2,"title":"c","status":"done","job":{"id":"j","state":"done","exit_code":1.0,
                  "started_at":12.0}}])"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->groups.size(), 1);
    ASSERT_EQ(p->items.size(), 1);
    ASSERT_TRUE(p->items[0].job);
    EXPECT_FALSE(p->items[0].job->exitCode);
    EXPECT_EQ(p->items[0].job->startedAt, 12.0);
}

TEST(ChatPlan, GroupsAndItemsKeepTheFirstOfEachId)
{
    // Of the groups, A and C stay: B repeats an id, one has no title and one is not a map. Of the
    // items, 10 and 13 stay: the second 10 is a duplicate, 11 names a group that does not exist,
    // and 12 has its status in capitals.
    const auto p = ChatPlan::tryParse(planWith(R"(,
        "groups":[{"id":1,"title":"A"},{"id":1,"title":"B"},{"id":2},"x",{"id":3,"title":"C"}],
        "items":[{"id":10,"group":1,"title":"a","status":"done"},
                 {"id":10,"group":3,"title":"dup","status":"doing"},
                 {"id":11,"group":9,"title":"orphan","status":"done"},
                 {"id":12,"group":3,"title":"caps","status":"DONE"},
                 {"id":13,"group":3,"title":"badjob","status":"doing","job":{"id":"j.1","state":"done"}}],
        "unfiled":[{"title":"u","job":{"id":"j1","state":"done"}},{"title":"v","job":{"id":"j2","state":"nope"}}])"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->groups.size(), 2);
    EXPECT_EQ(p->groups[0], (PlanGroup{1, "A"}));
    ASSERT_EQ(p->items.size(), 2);
    EXPECT_EQ(p->items[0].title, "a");
    EXPECT_EQ(p->items[1].id, 13);
    // The dot makes the job id invalid, but the item outlives its job.
    EXPECT_FALSE(p->items[1].job);
    // An unfiled entry is dropped together with its unreadable job, where an item would only lose
    // the job.
    ASSERT_EQ(p->unfiled.size(), 1);
    EXPECT_TRUE(p->hasOpenWork()); // item 13 is doing
}

TEST(PlanJob, IdStateAndTimes)
{
    // Sixteen characters is the longest id accepted; the same pattern with one more is refused
    // below.
    EXPECT_TRUE(PlanJob::tryParse(val(R"({"id":"aZ09_-aZ09_-aZ09","state":"done"})")));
    EXPECT_FALSE(PlanJob::tryParse(val(R"({"id":"a.b","state":"done"})")));
    EXPECT_FALSE(PlanJob::tryParse(val(R"({"id":"aZ09_-aZ09_-aZ09_","state":"done"})")));
    EXPECT_FALSE(PlanJob::tryParse(val(R"({"id":"a","state":"paused"})")));
    // A start time may run from 0 up to and including 1099511627776, which is 2 to the power of
    // 40. Beyond that, or as text, only the time is lost and the job is still read.
    struct Case {
        const char *start;
        std::optional<double> kept;
    } cases[] = {{"-1", std::nullopt},
                 {"1099511627777", std::nullopt},
                 {"1099511627776", 1099511627776.0},
                 {"12.5", 12.5},
                 {"\"1\"", std::nullopt}};
    for (const Case &c : cases) {
        const auto job = PlanJob::tryParse(
            val((QByteArray(R"({"id":"j","state":"running","started_at":)") + c.start + "}").constData()));
        ASSERT_TRUE(job);
        EXPECT_EQ(job->startedAt, c.kept) << c.start;
    }
}

TEST(JobTokens, Bounds)
{
    // One bad field rejects the whole map, even an optional one: cr may be left out, as in the
    // first row, but must not be null. The bound on i is inclusive, so 10000000000000 passes and
    // one more fails.
    struct Case {
        const char *map;
        bool valid;
    } cases[] = {
        {R"({"i":10000000000000,"o":0})", true},
        {R"({"i":10000000000001,"o":0})", false},
        {R"({"i":1,"o":1,"cr":null})", false},
        {R"({"i":1})", false},
        {R"({"i":1,"o":1,"n":10000001})", false},
        {R"({"i":1,"o":1,"at":1099511627777})", false},
        {R"({"i":1,"o":1,"sub":-1})", false},
        {R"({"i":1.5,"o":1})", false},
        {R"({"i":1.0,"o":1})", false},
        {R"({"i":1,"o":1,"n":2e0})", false},
        {R"({"i":1,"o":1,"at":1700000000.0})", false},
        {R"({"i":1,"o":1,"cr":5,"mid":3})", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JobTokens::fromJson(val(c.map)).has_value(), c.valid) << c.map;
    // Here cr and cw add up to 13, more than the 10 of i, and newInput gives 0 instead of a
    // negative count. A numeric mid does not reject the map; the model id is just empty.
    const auto t = JobTokens::fromJson(val(R"({"i":10,"o":1,"cr":4,"cw":9,"mid":3})"));
    EXPECT_EQ(t->calls, 0);
    EXPECT_EQ(t->modelId, "");
    EXPECT_EQ(t->newInput(), 0);
}

TEST(PlanFlags, OpenWorkEndedAndFailed)
{
    const auto done = ChatPlan::tryParse(planWith(R"(,"groups":[{"id":1,"title":"g"}],
        "items":[{"id":1,"group":1,"title":"t","status":"done"}],"unfiled":[{"title":"u","job":{"id":"j","state":"done"}}])"));
    EXPECT_FALSE(done->hasOpenWork());
    // An item under review still counts as open work.
    const auto review = ChatPlan::tryParse(planWith(R"(,"groups":[{"id":1,"title":"g"}],
        "items":[{"id":1,"group":1,"title":"t","status":"review"}])"));
    EXPECT_TRUE(review->hasOpenWork());

    // The status is the same in both items below, so the job state alone decides whether the item
    // has failed.
    const auto lost = PlanItem::tryParse(
        val(R"({"id":1,"group":1,"title":"t","status":"doing","job":{"id":"j","state":"lost"}})"));
    EXPECT_TRUE(lost->failed());
    const auto fine = PlanItem::tryParse(
        val(R"({"id":1,"group":1,"title":"t","status":"doing","job":{"id":"j","state":"done"}})"));
    EXPECT_FALSE(fine->failed());
}

TEST(JobEta, AllOrNothing)
{
    // The values must be in order: a, c, b for a range, and tl, typ, th for a run. So 1, 2, 3
    // passes and 3, 2, 3 fails, and tl 11 above typ 10 fails. A missing, misplaced or null value
    // rejects the whole estimate, not just that field.
    struct Case {
        const char *map;
        bool valid;
    } cases[] = {
        {R"({"m":"range","at":5,"a":1,"c":2,"b":3})", true},
        {R"({"m":"range","at":5,"a":3,"c":2,"b":3})", false},
        {R"({"m":"before","at":5,"b":3})", true},
        {R"({"m":"before","at":5,"b":3,"a":1})", false},
        {R"({"m":"wait","at":5,"wait":10})", true},
        {R"({"m":"wait","at":5,"wait":0})", false},
        {R"({"m":"wait","at":5,"wait":10,"b":4})", true},
        {R"({"m":"late","at":5,"c":1})", false},
        {R"({"m":"run","at":5,"typ":10,"tl":5,"th":20})", true},
        {R"({"m":"run","at":5,"tl":5})", false},
        {R"({"m":"run","at":5,"typ":10,"tl":11})", false},
        {R"({"m":"run","at":5,"n":null})", false},
        {R"({"m":"run","at":5,"src":"guess"})", false},
        {R"({"m":"run","at":5,"step":[3,2]})", false},
        {R"({"m":"run","at":5,"step":[2,3]})", true},
        {R"({"m":"run","at":1099511627777})", false},
        {R"({"m":"jog","at":5})", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JobEta::fromJson(val(c.map)).has_value(), c.valid) << c.map;
    const auto eta = JobEta::fromJson(val(R"({"m":"run","at":5})"));
    // Fields left out get defaults, although the same n written as null is refused above.
    EXPECT_EQ(eta->src, "hist");
    EXPECT_EQ(eta->n, 0);
}

TEST(PlanCardRef, NeedsPlanTypeAndTextId)
{
    EXPECT_EQ(PlanCardRef::tryParse(val(R"({"type":"plan","plan_id":"p"})"))->planId, "p");
    EXPECT_FALSE(PlanCardRef::tryParse(val(R"({"type":"plan","plan_id":1})")));
    EXPECT_FALSE(PlanCardRef::tryParse(val(R"({"type":"card","plan_id":"p"})")));
    EXPECT_EQ(plan_status::parse(val("\"review\"")), PlanStatus::review);
    EXPECT_FALSE(plan_status::parse(val("\"Review\"")));
}

} // namespace

namespace {

TEST(WorkJob, ListKeepsTitledMapsInOrderAndDropsMalformedParts)
{
    // Only a map with a title that is not empty makes a job, so three of the five entries fall
    // out. The second job that stays has a numeric id, an unknown estimate mode and a fractional
    // start, and loses each of them without being dropped.
    const QList<WorkJob> jobs = WorkJob::listFrom(val(R"([{"title":"a","id":"j1","status":null,"started_at":1700000000},
        {"title":""}, {"status":"x"}, 7,
        {"title":"b","id":5,"status":"chạy","eta":{"m":"soon"},"started_at":1.5,"kind":"code","fam":"doz"}])"));
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs[0].title, "a");
    EXPECT_EQ(jobs[0].id, "j1");
    // A null status reads as empty text.
    EXPECT_EQ(jobs[0].status, "");
    ASSERT_TRUE(jobs[0].startedAt);
    EXPECT_EQ(jobs[0].startedAt->toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(jobs[1].title, "b");
    EXPECT_FALSE(jobs[1].id);
    EXPECT_EQ(jobs[1].status, "chạy");
    EXPECT_FALSE(jobs[1].eta);
    // Unlike the start time of a plan job, this one must be a whole number.
    EXPECT_FALSE(jobs[1].startedAt);
    EXPECT_EQ(jobs[1].kind, "code");
    EXPECT_EQ(jobs[1].fam, "doz");
    // A single map is not taken as a list of one.
    EXPECT_TRUE(WorkJob::listFrom(val(R"({"title":"a"})")).isEmpty());
}

} // namespace
