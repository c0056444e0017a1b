// The rules every plan view counts with, and the plan as text: plans are made by the wire parser
// from the records the stand-in serves, on a fixed clock.

#include "models/plan.h"
#include "plans/plan_rules.h"
#include "plans/plan_texts.h"
#include "support/stand_in_plans.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_rules_test {

// The same moment twice: the rules take a QDateTime built from milliseconds, the records carry
// seconds. Change both together, or every age in these tests shifts.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
constexpr double kNowSecs = 1'700'000'000;

using P = StandInPlans;

// Sends the records through ChatPlan::tryParse, so a rule is tested on what the parser really
// yields. Items refer to groups by id, 1 for "G" and 2 for "H" unless a test passes its own. A
// record that does not parse fails the test here and gives an empty plan, so callers can use the
// result without a check.
ChatPlan planOf(const QJsonArray &items, const QJsonArray &unfiled = {},
                const QList<std::pair<qint64, QString>> &groups = {{1, "G"}, {2, "H"}})
{
    const std::optional<ChatPlan> plan = ChatPlan::tryParse(P::plan("abcd1234", 1, groups, items, unfiled));
    EXPECT_TRUE(plan);
    return plan.value_or(ChatPlan{});
}

QJsonObject unfiled(const QString &title, const QJsonObject &job)
{
    return QJsonObject{{"title", title}, {"job", job}};
}

// Extra fields for an item or a job: endedAgo(60) gives an ended_at of 1,699,999,940.
QJsonObject endedAgo(double seconds)
{
    return QJsonObject{{"ended_at", kNowSecs - seconds}};
}

// Keeps the order of the list, so comparing ids checks the sorting as well as the members.
QList<qint64> ids(const QList<const PlanItem *> &items)
{
    QList<qint64> out;
    for (const PlanItem *item : items)
        out << item->id;
    return out;
}

} // namespace plan_rules_test

using namespace plan_rules_test;

TEST(PlanRules, AnUnfiledFailureKeepsTheRowForADayAndIsThenCountedNowhere)
{
    // The day is open at its far end: a failure 86,399 s old still counts, one of exactly 86,400 s
    // does not.
    const struct {
        double ago;
        bool needsRow;
        int failed;
    } cases[] = {{86'399, true, 1}, {86'400, false, 0}};
    for (const auto &c : cases) {
        // The finished item needs no row by itself, so the age of the unfiled failure alone
        // decides the result.
        const ChatPlan plan = planOf({P::item(1, 1, "a", "done", endedAgo(60))},
                                     {unfiled("u", P::job("j1", "failed", endedAgo(c.ago)))});
        EXPECT_EQ(planNeedsRow(plan, kNow), c.needsRow) << c.ago;
        EXPECT_EQ(unfiledCounts(plan, kNow), (UnfiledCounts{0, c.failed, 0})) << c.ago;
        EXPECT_EQ(planSummary(plan, kNow).failed, c.failed) << c.ago;
    }
}

TEST(PlanRules, ASummaryCountsAFailedItemAsActiveAndLeavesFinishedUnfiledJobsOut)
{
    // Item 1 is active and failed at once because its job is lost. With the running job j3 that
    // makes 2 active. Item 2 waits and item 3 ended within the day. Item 4 ended exactly a day ago
    // and adds to nothing, and the finished job j2 is left out of the summary.
    const ChatPlan plan = planOf(
        {P::item(1, 1, "a", "doing", {{"job", P::job("j1", "lost")}}), P::item(2, 1, "b", "pending"),
         P::item(3, 2, "c", "done", endedAgo(3600)), P::item(4, 2, "d", "cancelled", endedAgo(86'400))},
        {unfiled("u", P::job("j2", "done", endedAgo(7 * 86'400))), unfiled("v", P::job("j3", "running"))});
    EXPECT_EQ(planSummary(plan, kNow), (PlanSummary{2, 1, 1, 1, 0}));
    // The finished job is counted here although it ended seven days ago; the one-day limit that
    // drops failures does not apply to it.
    EXPECT_EQ(unfiledCounts(plan, kNow), (UnfiledCounts{1, 0, 1}));
    EXPECT_TRUE(planNeedsRow(plan, kNow));
}

TEST(PlanRules, SectionsListEveryEndedItemOnceNewestFirstWithUnknownEndsLast)
{
    // Items 2 and 4 end at the same second, as do 6 and 7, to show that ties keep the order of the
    // plan. An age of 90,000 s is past the 86,400 s of a day, so 6 and 7 belong to the older list,
    // together with item 5, whose end is unknown.
    const ChatPlan plan = planOf({
        P::item(1, 1, "open", "doing"),
        P::item(2, 1, "tie a", "done", endedAgo(100)),
        P::item(3, 1, "newer", "cancelled", endedAgo(50)),
        P::item(4, 1, "tie b", "done", endedAgo(100)),
        P::item(5, 2, "no end", "done"),
        P::item(6, 2, "old", "done", endedAgo(90'000)),
        P::item(7, 1, "old tie", "done", endedAgo(90'000)),
    });
    const PlanSections sections = planSections(plan, kNow);
    // Group 2 holds only items 5 and 6, neither open nor recent. The check is an assertion because
    // the next lines index the first section.
    ASSERT_EQ(sections.groups.size(), 1) << "a group with only old items gets no section";
    EXPECT_EQ(sections.groups[0].group->id, 1);
    EXPECT_EQ(ids(sections.groups[0].open), QList<qint64>{1});
    EXPECT_EQ(ids(sections.groups[0].recent), (QList<qint64>{3, 2, 4}));
    EXPECT_EQ(ids(sections.done), (QList<qint64>{6, 7, 5}));
}

TEST(PlanRules, TheCurrentItemIsDoingThenARunningUnfiledJobThenReviewThenTheNextPending)
{
    const QJsonObject running = unfiled("u", P::job("j1", "running"));
    // Each row lets one rank beat the next: doing over a running job, the job over review, review
    // over pending. In the fourth row item 2 wins although item 1 is listed first and has the
    // lower id, since group 1 comes before group 2. Only that pending item is marked as next. In
    // the last row a deployed item, though still open, is not current.
    const struct {
        QJsonArray items;
        QJsonArray unfiled;
        std::optional<qint64> item; // none: the unfiled job, or nothing when noCurrent
        bool isNext;
        bool noCurrent;
    } cases[] = {
        {{P::item(1, 1, "r", "review"), P::item(2, 2, "d", "doing")}, {running}, 2, false, false},
        {{P::item(1, 1, "r", "review")}, {running}, std::nullopt, false, false},
        {{P::item(1, 1, "r", "review"), P::item(2, 1, "p", "pending")}, {}, 1, false, false},
        {{P::item(1, 2, "p", "pending"), P::item(2, 1, "q", "pending")}, {}, 2, true, false},
        {{P::item(1, 1, "x", "deployed")}, {}, std::nullopt, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        const ChatPlan plan = planOf(c.items, c.unfiled);
        const std::optional<PlanCurrent> current = planCurrent(plan);
        // Settles whether there is a current entry before the lines below dereference it.
        ASSERT_EQ(current.has_value(), !c.noCurrent) << i;
        if (c.noCurrent)
            continue;
        if (c.item) {
            ASSERT_TRUE(current->item) << i;
            EXPECT_EQ(current->item->id, *c.item) << i;
            EXPECT_EQ(current->groupTitle, current->item->group == 1 ? "G" : "H") << i;
        } else {
            ASSERT_TRUE(current->unfiled) << i;
            // A job outside the groups has no title to borrow, so this fixed wording takes its
            // place.
            EXPECT_EQ(current->groupTitle, "Chưa xếp") << i;
        }
        EXPECT_EQ(current->isNext, c.isNext) << i;
    }
}

TEST(PlanRules, TheRowFallsBackToTheLatestUnfiledFailure)
{
    // The older failure is listed first, so the end time must decide and not the position. "ten"
    // and "ten too" both ended 600 s ago, and the tie goes to the one listed first. The statuses
    // failed, stopped and lost all count as failures.
    const ChatPlan plan = planOf({P::item(1, 1, "a", "done", endedAgo(60))},
                                 {unfiled("twenty", P::job("j1", "failed", endedAgo(1200))),
                                  unfiled("ten", P::job("j2", "stopped", endedAgo(600))),
                                  unfiled("ten too", P::job("j3", "lost", endedAgo(600)))});
    // planCurrent does not look at failures; only planRowCurrent falls back to them, which is why
    // it also needs the time.
    EXPECT_FALSE(planCurrent(plan));
    const std::optional<PlanCurrent> row = planRowCurrent(plan, kNow);
    ASSERT_TRUE(row && row->unfiled);
    EXPECT_EQ(row->unfiled->title, "ten");
}

TEST(PlanRules, AHiddenPlanShowsAgainOnlyAfterNewActivity)
{
    const ChatPlan bare = planOf({});
    // A hidden time of 0 means not hidden, so even a plan without items passes.
    EXPECT_TRUE(planShownAfter(bare, 0)) << "never hidden";
    const double latest = kNowSecs - 10;
    // The newest creation time is 1,699,999,990. Item 2 was created 50 s earlier and ended at
    // 1,700,000,000, yet the attention time stays at the first number.
    const ChatPlan plan = planOf({P::item(1, 1, "a", "pending", {{"created_at", latest}}),
                                  P::item(2, 1, "b", "done", {{"created_at", latest - 50}, {"ended_at", kNowSecs}})});
    EXPECT_EQ(planAttention(plan), latest) << "an item's end is no news";
    // News must be strictly later than the hidden time: equal times keep the plan hidden, one
    // second less shows it.
    EXPECT_FALSE(planShownAfter(plan, latest));
    EXPECT_TRUE(planShownAfter(plan, latest - 1));
}

TEST(PlanRules, TheBarHasOneSegmentPerOpenItemUpToFortyThenOnePerStatus)
{
    // The two counts sit on either side of the switch from single items to totals.
    for (const int open : {40, 41}) {
        QJsonArray items;
        const char *statuses[] = {"doing", "review", "deployed", "pending"};
        // The statuses repeat every four items. With 40 the last index is 39, which gives pending.
        // With 41, index 40 starts a new round, so doing has 11 and the others 10 each.
        for (int i = 0; i < open; ++i)
            items.append(P::item(i + 1, 1, "t", statuses[i % 4]));
        // An ended item must add neither a segment nor weight.
        items.append(P::item(100, 1, "ended", "done", endedAgo(5)));
        const QList<PlanBarSegment> segments = planBarSegments(planOf(items));
        int sum = 0;
        for (const PlanBarSegment &s : segments)
            sum += s.weight;
        // The weights add up to the number of open items in both forms, so a segment's share of
        // the bar keeps its meaning when the form changes.
        EXPECT_EQ(sum, open);
        if (open == 40) {
            EXPECT_EQ(segments.size(), 40);
            EXPECT_EQ(segments.first().status, PlanStatus::doing);
            EXPECT_EQ(segments.last().status, PlanStatus::pending);
        } else {
            EXPECT_EQ(segments, (QList<PlanBarSegment>{{PlanStatus::doing, 11},
                                                       {PlanStatus::review, 10},
                                                       {PlanStatus::deployed, 10},
                                                       {PlanStatus::pending, 10}}));
        }
    }
    const ChatPlan jobs = planOf({}, {unfiled("a", P::job("j1", "running")), unfiled("b", P::job("j2", "running")),
                                      unfiled("c", P::job("j3", "running"))});
    // Running unfiled jobs count as open work too: three jobs make three doing segments of weight
    // 1, without a single item.
    EXPECT_EQ(planBarSegments(jobs), QList<PlanBarSegment>(3, {PlanStatus::doing, 1}));
}

TEST(PlanTexts, APlanWithNothingOpenIsItsHeaderTheDayAndTheFooter)
{
    // The failure is 25 hours old, so it is past its day and leaves no trace in the text. The item
    // that ended an hour ago gives the line for the last 24 hours.
    const ChatPlan plan = planOf({P::item(1, 1, "a", "done", endedAgo(3600))},
                                 {unfiled("old", P::job("j1", "failed", endedAgo(25 * 3600)))});
    EXPECT_EQ(planAsText(plan, kNow), "📋 Kế hoạch · không còn việc đang mở ✅\n"
                                      "✅ 24 giờ qua: 1 xong\n"
                                      "gõ /plan để xem lại");
}

TEST(PlanTexts, OpenGroupsListWorkBeforeWaitingAndAFailedJobShowsItsExitCode)
{
    QJsonObject stopped = P::job("j9", "stopped");
    stopped.insert("exit_code", 137);
    // W comes first in the plan but last in its group's text, because waiting items follow the
    // ones in work. T, R and D make the 3 active, and T is counted again as the one failure. The
    // group lines carry no failure count. X has ended, so it appears only in the total for the
    // day.
    const ChatPlan plan = planOf({P::item(1, 1, "W", "pending"), P::item(3, 1, "T", "doing", {{"job", stopped}}),
                                  P::item(4, 1, "R", "review", {{"note", "xem lại"}}), P::item(5, 2, "D", "deployed"),
                                  P::item(6, 2, "X", "done", endedAgo(10))});
    EXPECT_EQ(planAsText(plan, kNow), "📋 Kế hoạch · 3 đang làm · 1 chờ · 1 lỗi\n"
                                      "▸ G (2 đang làm · 1 chờ)\n"
                                      "⚠️ 3. T · lỗi (thoát mã 137)\n"
                                      "👀 4. R — xem lại\n"
                                      "⏳ 1. W\n"
                                      "▸ H (1 đang làm)\n"
                                      "🚀 5. D\n"
                                      "✅ 24 giờ qua: 1 xong\n"
                                      "gõ /plan để xem lại");
}

TEST(PlanTexts, StatusWordsLetAFailureWinAndDropTheirContext)
{
    const struct {
        PlanStatus status;
        bool failed;
        QString label;
    } cases[] = {{PlanStatus::doing, true, "Lỗi"},
                 {PlanStatus::pending, false, "Chờ"},
                 {PlanStatus::doing, false, "Đang làm"},
                 {PlanStatus::review, false, "Đang review"},
                 {PlanStatus::deployed, false, "Đã lên máy"},
                 {PlanStatus::done, false, "Xong"},
                 {PlanStatus::cancelled, false, "Huỷ"}};
    for (const auto &c : cases)
        EXPECT_EQ(statusLabel(c.status, c.failed), c.label) << qPrintable(c.label);
}

TEST(PlanTexts, ActionTextsNameTheItemOrJob)
{
    // The item has a number and the job a textual id, so the texts write "#7" for one and a bare
    // "j-4" for the other.
    const ChatPlan plan = planOf({P::item(7, 1, "Viết", "pending")}, {unfiled("Dọn", P::job("j-4", "running"))});
    // The plan is const, so first() gives references into it; they hold only as long as the plan
    // does.
    const PlanItem &item = plan.items.first();
    const UnfiledJob &job = plan.unfiled.first();
    EXPECT_EQ(planAskPrefix(item), "Về việc #7 “Viết”: ");
    EXPECT_EQ(planAskJobPrefix(job), "Về việc độc lập j-4 “Dọn”: ");
    EXPECT_EQ(planStopText(job), "✖️ Dừng việc độc lập j-4: Dọn");
    EXPECT_EQ(planCancelText(item), "✖️ Huỷ việc #7 trong kế hoạch: Viết");
    EXPECT_EQ(planDoFirstText(item), "▶️ Làm trước việc #7 trong kế hoạch: Viết");
}

} // namespace doz::test
