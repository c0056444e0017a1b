// The plan's line in the pin bar: its header, current line and clock, the failure tail, the fitting
// of the current line, the ring's eased move on the manual clock, the spoken label with its one
// announcement, and the done strip. Review pictures go under review/plan.

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_row.h"
#include "support/print_qstring.h"
#include "support/stand_in_plans.h"
#include "widgets/display_settings.h"
#include "widgets/copy_chip.h"

#include <QDir>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_row_test {

using P = StandInPlans;
const QDateTime kRowNow(QDate(2026, 3, 10), QTime(14, 0));
const double kRowT = double(kRowNow.toSecsSinceEpoch());

// A plan that doesn't parse turns into an empty one here, so a mistake in the items shows as a
// failed text check and not as an exception.
ChatPlan rowPlanOf(const QJsonArray &items, const QJsonArray &unfiled = {})
{
    return ChatPlan::tryParse(P::plan("abcd1234", 1, {{1, "G"}}, items, unfiled)).value_or(ChatPlan{});
}

// The row gets its time from a function, and this one gives a fixed moment, so ages and clock
// texts come out the same on each run.
PlanRowInputs rowInputsOf(const ChatPlan &plan, bool wide = false, const QString &status = {})
{
    PlanRowInputs in;
    in.plan = plan;
    in.now = [] { return kRowNow; };
    in.wide = wide;
    in.liveStatus = status;
    return in;
}

// It is handed over by pointer, so a test that installs one must take it out again before it goes
// out of scope.
struct Recorded : Announcer {
    QStringList said;
    void announce(QWidget *, const QString &text, Qt::LayoutDirection) override { said << text; }
};

} // namespace plan_row_test

using namespace plan_row_test;

TEST(PlanRowTexts, OneDoingItemTellsItsGroupTitleAndClock)
{
    const ChatPlan plan = rowPlanOf({P::item(1, 1, "T", "doing", {{"started_at", kRowT - 180}})});
    const plan_row::RowTexts t = plan_row::_texts(rowInputsOf(plan), kRowNow);
    EXPECT_EQ(t.active, 1);
    EXPECT_EQ(t.fraction, 1.0);
    EXPECT_EQ(t.header, "KẾ HOẠCH · 1 đang làm");
    // The label carries its own separator, "G · ", so label and title are simply joined.
    EXPECT_EQ(t.label + t.title, "G · T");
    EXPECT_EQ(t.since, kRowT - 180);
    EXPECT_EQ(t.spoken, "Kế hoạch: 1 đang làm. Đang làm: G, T. Bấm để mở bảng kế hoạch.");
    // The language counts when the texts are made, so it is switched just around that call. The
    // row below is built after it is back, which is why its clock reads "3 phút" for 180 s.
    setAppLanguage(QStringLiteral("en"));
    const plan_row::RowTexts en = plan_row::_texts(rowInputsOf(plan), kRowNow);
    setAppLanguage(QStringLiteral("vi"));
    EXPECT_EQ(en.header, "PLAN · 1 in progress"); // one language throughout
    PlanRow row(rowInputsOf(plan));
    EXPECT_EQ(row.findChild<QLabel *>("plan-clock")->text(), "3 phút");
    EXPECT_TRUE(row.findChild<QWidget *>("plan-pulse"));
    EXPECT_TRUE(row.findChild<QWidget *>("pinbar-plan-open"));
}

TEST(PlanRowTexts, NextFailedAndNothingOpen)
{
    // With nothing in doing, the line offers the next pending item under a "Tiếp theo" label. It
    // has no start time, so there is nothing for a clock to count.
    const plan_row::RowTexts next = plan_row::_texts(rowInputsOf(rowPlanOf({P::item(1, 1, "T", "pending")})), kRowNow);
    EXPECT_EQ(next.header, "KẾ HOẠCH · 1 chờ");
    EXPECT_EQ(next.label, "Tiếp theo: G · ");
    EXPECT_FALSE(next.since);
    EXPECT_TRUE(next.spoken.contains("Tiếp theo: G, T."));
    EXPECT_EQ(plan_row::_texts(rowInputsOf(rowPlanOf({})), kRowNow).header, "KẾ HOẠCH · 0 chờ");

    // The job ran from 8100 s to 600 s before now, which is 7500 s or 2 hours 5 minutes. The tail
    // must measure to the job's end, not to the present.
    QJsonObject failed = P::job("j1", "failed", {{"started_at", kRowT - 7500 - 600}, {"ended_at", kRowT - 600}});
    failed.insert("exit_code", 1);
    const plan_row::RowTexts broke = plan_row::_texts(
        rowInputsOf(rowPlanOf({P::item(1, 1, "T", "doing", {{"job", failed}})}), true, "chạy"), kRowNow);
    // A live status was passed in for a wide bar too, and the failure tail takes its place.
    EXPECT_TRUE(broke.failed);
    EXPECT_EQ(broke.tail, " · thoát mã 1 sau 2 giờ 5 phút");
    EXPECT_FALSE(broke.since);
    // Without an exit code the tail only says that the job stopped, with no duration. This bar is
    // narrow, so unlike the live status the failure tail isn't kept for wide ones.
    failed.remove("exit_code");
    EXPECT_EQ(plan_row::_texts(rowInputsOf(rowPlanOf({P::item(1, 1, "T", "doing", {{"job", failed}})})), kRowNow).tail,
              " · đã dừng");
    // The failure mark takes the place of the running clock; the two aren't shown together.
    PlanRow row(rowInputsOf(rowPlanOf({P::item(1, 1, "T", "doing", {{"job", failed}})})));
    EXPECT_TRUE(row.findChild<QWidget *>("plan-failed"));
    EXPECT_FALSE(row.findChild<QWidget *>("plan-clock"));
}

TEST(PlanRowTexts, TheStatusAndStripOnlyInWideBars)
{
    const ChatPlan plan = rowPlanOf({P::item(1, 1, "T", "doing", {{"started_at", kRowT - 60}})});
    EXPECT_EQ(plan_row::_texts(rowInputsOf(plan, true, "đọc tệp"), kRowNow).tail, " · đọc tệp");
    EXPECT_EQ(plan_row::_texts(rowInputsOf(plan, false, "đọc tệp"), kRowNow).tail, "");
    EXPECT_EQ(plan_row::_texts(rowInputsOf(plan, true, ""), kRowNow).tail, "");
    EXPECT_FALSE(PlanRow(rowInputsOf(plan)).findChild<QWidget *>("plan-strip"));
    EXPECT_TRUE(PlanRow(rowInputsOf(plan, true)).findChild<QWidget *>("plan-strip"));
}

// Seconds are rounded before the unit is chosen: 59.6 becomes 60 and reads as 1 minute, 59.4 stays
// at 59 seconds. A negative time counts as zero, and whole hours leave the minutes out.
TEST(PlanRowTexts, SpokenDurations)
{
    EXPECT_EQ(plan_row::_spoken(59.6), "1 phút");
    EXPECT_EQ(plan_row::_spoken(59.4), "59 giây");
    EXPECT_EQ(plan_row::_spoken(-3), "0 giây");
    EXPECT_EQ(plan_row::_spoken(7200), "2 giờ");
    EXPECT_EQ(plan_row::_spoken(7500), "2 giờ 5 phút");
}

TEST(PlanRowSqueeze, TheTailGivesWayThenTheLabelThenTheTitle)
{
    // The widths stand for label, title and tail, and the second row of two has no tail. For 190
    // the tail gets 190 - 150 = 40. For 200 with {200, 150} the label stops at 40 %, 80, and the
    // title takes the other 120. In the last row the title's 100.2 rounds up to 101, while the cut
    // label gets 190.5 - 100.2 = 90.3, floored to 90.
    const struct {
        QList<double> natural;
        double available;
        QList<int> widths;
    } cases[] = {
        {{50, 100, 60}, 300, {50, 100, 60}},       // room for all
        {{50, 100, 60}, 190, {50, 100, 40}},       // the tail shrinks
        {{50, 100, 60}, 150, {50, 100, 0}},        // down to nothing
        {{120, 100, 60}, 200, {100, 100, 0}},      // then the label
        {{200, 150}, 200, {80, 120}},              // which keeps 40 % of the line; then the title
        {{30, 200, 60}, 100, {30, 70, 0}},         // a short label keeps its own width; the title gives
        {{120.7, 100.2, 10}, 190.5, {90, 101, 0}}, // floored where cut, whole boxes elsewhere
    };
    for (const auto &c : cases)
        EXPECT_EQ(plan_row::_squeeze(c.natural, c.available), c.widths) << c.available;
}

TEST(PlanRowRing, ANewFractionMovesOver400MsEasedOut)
{
    ManualClock clock(1'000'000);
    // The manual clock must be in place before the ring is first set, since the ring takes the
    // start of its move from the current clock.
    ScopedClock scoped(clock);
    CountRing ring;
    ring.set(1, 0.5);
    EXPECT_EQ(ring.shownFraction(), 0.5); // the first show jumps
    ring.set(2, 1.0);
    EXPECT_EQ(ring.shownFraction(), 0.5);
    clock.setNow(1'000'200);
    // Half of the 400 ms has passed, and the cubic ease-out gives 1 - 0.5³ = 0.875 of the way: 0.5
    // + 0.5 × 0.875 = 0.9375.
    EXPECT_NEAR(ring.shownFraction(), 0.5 + 0.5 * (1 - std::pow(0.5, 3)), 1e-9);
    clock.setNow(1'000'400);
    EXPECT_EQ(ring.shownFraction(), 1.0);
    // With reduced motion the new fraction shows at once, though the clock hasn't moved. The
    // setting reaches beyond this ring, so it is put back at the end.
    setReducedMotion(true);
    ring.set(0, 0.0);
    EXPECT_EQ(ring.shownFraction(), 0.0);
    setReducedMotion(false);
}

// Building the row says nothing. The first new inputs change the spoken label and are announced;
// the second are equal, so they must add nothing to the list.
TEST(PlanRowSpoken, ALabelChangeIsAnnouncedOnce)
{
    Recorded recorded;
    Announcer::setCurrent(&recorded);
    PlanRow row(rowInputsOf(rowPlanOf({P::item(1, 1, "T", "doing", {{"started_at", kRowT - 60}})})));
    EXPECT_TRUE(recorded.said.isEmpty());
    row.setInputs(rowInputsOf(
        rowPlanOf({P::item(1, 1, "T", "doing", {{"started_at", kRowT - 60}}), P::item(2, 1, "U", "pending")})));
    row.setInputs(rowInputsOf(
        rowPlanOf({P::item(1, 1, "T", "doing", {{"started_at", kRowT - 60}}), P::item(2, 1, "U", "pending")})));
    EXPECT_EQ(recorded.said, QStringList{"Kế hoạch: 1 đang làm, 1 chờ. Đang làm: G, T. Bấm để mở bảng kế hoạch."});
    // The announcer is a local of this test, so the pointer to it is cleared before it is
    // destroyed.
    Announcer::setCurrent(nullptr);
}

TEST(PlanRowDone, TheDoneStripHasNoOpenButtonAndItsTapOpensTheBoard)
{
    const ChatPlan plan = rowPlanOf({P::item(1, 1, "a", "done", {{"ended_at", kRowT - 60}}),
                                     P::item(2, 1, "b", "done", {{"ended_at", kRowT - 60}}),
                                     P::item(3, 1, "c", "done", {{"ended_at", kRowT - 60}}),
                                     P::item(4, 1, "d", "cancelled", {{"ended_at", kRowT - 60}})});
    PlanRowInputs in = rowInputsOf(plan);
    // The done strip is asked for by this flag; the plan supplies the counts, three done and one
    // cancelled within 24 hours.
    in.done = true;
    int taps = 0;
    PlanRow row(in);
    QObject::connect(&row, &PlanRow::tapped, [&] { ++taps; });
    row.resize(420, 54);
    row.show();
    EXPECT_EQ(row.findChild<QLabel *>("plan-done-title")->text().toStdString(), "ĐÃ XONG HẾT VIỆC ĐANG MỞ");
    EXPECT_TRUE(row.findChild<QLabel *>("plan-done-text")->text().contains("3 việc xong · 1 huỷ trong 24 giờ"));
    EXPECT_TRUE(row.findChild<QLabel *>("plan-done-text")->text().contains("mở bảng để xem “Đã xong”"));
    EXPECT_FALSE(row.findChild<QWidget *>("pinbar-plan-open"));
    // The click lands in the middle of the strip, so the whole strip has to act as the button, and
    // one click must give exactly one tap.
    QTest::mouseClick(row.findChild<QWidget *>("pinbar-plan"), Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

TEST(PlanRowReview, Pictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plan");
    QDir().mkpath(folder);
    const ChatPlan demo = ChatPlan::tryParse(P::demoPlan(kRowT)).value_or(ChatPlan{});
    PlanRowInputs done = rowInputsOf(rowPlanOf({P::item(1, 1, "a", "done", {{"ended_at", kRowT - 60}})}));
    done.done = true;
    const std::pair<PlanRowInputs, const char *> rows[] = {
        {rowInputsOf(demo, true, "đang dựng khung màn hình"), "row-wide"},
        {rowInputsOf(demo), "row-narrow"},
        {done, "row-done"}};
    for (const auto &[in, name] : rows) {
        QWidget frame;
        frame.setObjectName("frame");
        // The style is bound to the frame's object name so that the background doesn't spread to
        // the row's own widgets.
        frame.setStyleSheet(QStringLiteral("#frame{background:%1;}").arg(rgba(DozPalette::current().panel).name()));
        frame.resize(QString(name) == "row-narrow" ? 380 : 720, 58);
        // The frame owns the row and deletes it at the end of each turn.
        auto *row = new PlanRow(in, &frame);
        row->setGeometry(frame.rect());
        frame.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(frame.grab().save(folder + QStringLiteral("/%1.png").arg(name)));
    }
}

} // namespace doz::test
