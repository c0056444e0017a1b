// The plan item tile: its time text by status, the spoken label, the step mark, and the job link
// that opens one detail per tile, closed with the tile. Painted in a real list on a fixed clock;
// review pictures go under review/plans.

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "support/print_qstring.h"
#include "models/plan.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/plan_item_tile.h"
#include "widgets/display_settings.h"
#include "widgets/visible_list.h"

#include <QAccessible>
#include <QDir>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_item_tile_test {

// These tests check the tile at two levels. The plan_tile functions are called directly with
// inputs and a time, for the texts, the failed state and the step fraction; the rest puts tiles in
// a shown VisibleListView and drives them by mouse, focus, accessibility and new inputs. Wall time
// comes from this constant through each tile's now callback, while the step fade runs on the
// engine clock, which a test replaces with a ManualClock. Language and reduced motion are global
// settings, so a test that changes one sets it back at its end.
const QDateTime kNow(QDate(2026, 3, 10), QTime(14, 0));
const double kNowSecs = double(kNow.toSecsSinceEpoch());

// The job started 600 seconds before kNow, which reads as 10 minutes, and every state but
// "running" also gets an end 60 seconds before it, at 13:59. The id is made from the state, so two
// jobs in the same state share one id.
PlanJob jobOf(const QString &state, std::optional<qint64> exit = {}, std::optional<std::pair<int, int>> step = {})
{
    PlanJob job;
    job.id = QStringLiteral("j-%1").arg(state);
    job.state = state;
    job.startedAt = kNowSecs - 600;
    if (state != QLatin1String("running"))
        job.endedAt = kNowSecs - 60;
    job.exitCode = exit;
    // The estimate exists only when a step is given; otherwise the job has none at all, which
    // differs from a step of 0 of 0.
    if (step) {
        JobEta eta;
        eta.m = QStringLiteral("run");
        eta.at = qint64(kNowSecs);
        eta.step = step;
        job.eta = eta;
    }
    return job;
}

// Every tile made here is item 12 of group 1, so a test that tells tiles apart by id has to change
// it. The optional times stay unset unless passed, which lets a case check a status with no time
// to show.
PlanItemTileInputs itemTile(PlanStatus status, std::optional<PlanJob> job = {}, std::optional<double> ended = {},
                            std::optional<double> started = {})
{
    PlanItem item;
    item.id = 12;
    item.group = 1;
    item.title = QStringLiteral("Dựng máy chủ thử");
    item.status = status;
    item.job = std::move(job);
    item.endedAt = ended;
    item.startedAt = started;
    PlanItemTileInputs in;
    in.item = item;
    in.groupTitle = QStringLiteral("Backend");
    in.now = [] { return kNow; };
    return in;
}

// A shown list holding the given tiles.
struct TileList {
    QWidget window;
    std::vector<PlanItemTile *> tiles;
    VisibleListView *list = nullptr;
    // The list takes ownership of the rows, and the tiles vector only keeps plain pointers to
    // them, which hold until the rows are replaced. The checks in here are EXPECT because
    // GoogleTest's ASSERT macros can't be used in a constructor.
    explicit TileList(std::vector<PlanItemTileInputs> inputs, QSize size = QSize(420, 500))
    {
        std::vector<std::unique_ptr<VisibleRow>> rows;
        for (PlanItemTileInputs &in : inputs) {
            auto tile = std::make_unique<PlanItemTile>(std::move(in));
            // The pointer is taken before the move on the next line, which leaves the unique_ptr
            // empty.
            tiles.push_back(tile.get());
            rows.push_back(std::move(tile));
        }
        window.resize(size);
        window.setObjectName(QStringLiteral("tile-window"));
        window.setStyleSheet(
            QStringLiteral("#tile-window{background:%1;}").arg(rgba(DozPalette::current().panel).name()));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        list = new VisibleListView(std::move(rows), 0, &window);
        QPalette back = list->palette();
        back.setColor(QPalette::Base, rgba(DozPalette::current().panel));
        list->setPalette(back);
        layout->addWidget(list);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Laid out again once the window is exposed, so the rows are placed before a test asks for
        // their rectangles or nodes.
        list->relayout();
    }
    int overlays() const
    {
        // An overlay closed with deleteLater stays a child of the window until its deferred delete
        // is delivered. Delivering those events first keeps closed overlays out of the count.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return int(window.findChildren<JobOverlay *>().size());
    }
};

} // namespace plan_item_tile_test

using namespace plan_item_tile_test;

TEST(PlanItemTileTime, EachStatusTellsItsOwnTime)
{
    // The two done cases sit on either side of one day. An end 60 seconds short of a day ago gives
    // only the time, 14:01; an end exactly a day ago already gets its date, 09/03 14:00.
    const double day = 86'400;
    const struct {
        PlanItemTileInputs in;
        QString text;
        // Expected true just where the text counts elapsed minutes and so goes stale as time
        // passes; exit codes and fixed clock times don't tick.
        bool ticks;
    } cases[] = {
        {itemTile(PlanStatus::doing, jobOf("failed", 2)), "thoát mã 2", false},
        {itemTile(PlanStatus::doing, jobOf("lost")), "", false},
        {itemTile(PlanStatus::doing, jobOf("running")), "10 phút", true},
        {itemTile(PlanStatus::doing, std::nullopt, {}, kNowSecs - 180), "3 phút", true},
        {itemTile(PlanStatus::doing), "", false},
        {itemTile(PlanStatus::pending), "", false},
        {itemTile(PlanStatus::done, std::nullopt, kNowSecs - day + 60), "xong 14:01", false},
        {itemTile(PlanStatus::done, std::nullopt, kNowSecs - day), "xong 09/03 14:00", false},
        {itemTile(PlanStatus::cancelled, std::nullopt, kNowSecs - 3600), "huỷ 13:00", false},
        {itemTile(PlanStatus::deployed, std::nullopt, {}, kNowSecs - 7200), "lên 12:00", false},
        {itemTile(PlanStatus::review, std::nullopt, {}, kNowSecs - 300), "review · 5 phút", true},
    };
    for (const auto &c : cases) {
        const plan_tile::TimeText t = plan_tile::_time(c.in, kNow);
        EXPECT_EQ(t.text, c.text) << c.text.toStdString();
        EXPECT_EQ(t.ticks, c.ticks) << c.text.toStdString();
    }
    // This item ended a minute ago, so by age it would show only 13:59. The chip flag alone brings
    // in the date.
    PlanItemTileInputs dated = itemTile(PlanStatus::done, std::nullopt, kNowSecs - 60);
    dated.chip = true;
    EXPECT_EQ(plan_tile::_time(dated, kNow).text, "xong 10/03 13:59");
}

TEST(PlanItemTileTime, UnfiledJobsRunFailOrFinish)
{
    // No item is set, so the time and the failed state have to come from the unfiled job. The
    // later cases copy these inputs and swap only the job.
    PlanItemTileInputs running;
    running.unfiled = UnfiledJob{QStringLiteral("Dọn tệp tạm"), jobOf("running")};
    EXPECT_EQ(plan_tile::_time(running, kNow).text, "10 phút");
    PlanItemTileInputs lost = running;
    // A lost job with an exit code shows that code; the lost job without one in the status table
    // above shows nothing.
    lost.unfiled->job = jobOf("lost", 137);
    EXPECT_TRUE(plan_tile::_state(lost).failed);
    EXPECT_EQ(plan_tile::_time(lost, kNow).text, "thoát mã 137");
    PlanItemTileInputs done = running;
    done.unfiled->job = jobOf("done");
    EXPECT_EQ(plan_tile::_time(done, kNow).text, "xong 13:59");
}

TEST(PlanItemTileLabel, TheSpokenLabelReadsCommasForDots)
{
    // The dot inside the time text "review · 5 phút" also turns into a comma, so "review" is
    // spoken twice: once in the status name and once in the time.
    PlanItemTileInputs review = itemTile(PlanStatus::review, std::nullopt, {}, kNowSecs - 300);
    review.item->note = QStringLiteral("chờ duyệt");
    EXPECT_EQ(plan_tile::_spoken(review, kNow),
              "#12, Dựng máy chủ thử, Backend, Đang review, review, 5 phút, chờ duyệt");
    setAppLanguage(QStringLiteral("en"));
    // The link text comes in two pieces, to go before and after the job id. They are read while
    // English is set and kept as copies, so the check can run after the language is back.
    const auto [before, after] = plan_tile::_linkPieces();
    setAppLanguage(QStringLiteral("vi"));
    EXPECT_EQ(before + "j1" + after, "· independent task j1");
    EXPECT_EQ(plan_tile::_linkPieces().first, "· việc độc lập ");
}

TEST(PlanItemTileMark, TheStepGivesABarADotOrNothing)
{
    // Step 3 of 4 gives the fraction 0.75. Step 0 of 0 must give no fraction at all, since there
    // is no total to divide by.
    PlanItemTileInputs three = itemTile(PlanStatus::doing, jobOf("running", {}, std::pair(3, 4)));
    three.step = QStringLiteral("chạy kiểm tra");
    PlanItemTileInputs zero = itemTile(PlanStatus::doing, jobOf("running", {}, std::pair(0, 0)));
    zero.step = QStringLiteral("đọc tệp");
    EXPECT_EQ(plan_tile::_fraction(three), 0.75);
    EXPECT_FALSE(plan_tile::_fraction(zero));
    // The live job's estimate wins, even when it has none.
    PlanItemTileInputs live = three;
    live.liveJob = [](const QString &) { return std::optional<WorkJob>(WorkJob{}); };
    EXPECT_FALSE(plan_tile::_fraction(live));
    // Both jobs run and have a step text. The one with a fraction gets the bar; the one without
    // falls back to the dot.
    TileList tiles({three, zero});
    EXPECT_EQ(tiles.tiles[0]->mark(), PlanItemTile::Mark::bar);
    EXPECT_EQ(tiles.tiles[1]->mark(), PlanItemTile::Mark::dot);
    // Reduced motion takes away the dot but keeps the bar, and it reaches tiles that are already
    // built, without new inputs.
    setReducedMotion(true);
    EXPECT_EQ(tiles.tiles[1]->mark(), PlanItemTile::Mark::none);
    EXPECT_EQ(tiles.tiles[0]->mark(), PlanItemTile::Mark::bar);
    setReducedMotion(false);
}

TEST(PlanItemTileJob, TheLinkOpensOneDetailAndTheTileClosesIt)
{
    auto tiles = std::make_unique<TileList>(std::vector{itemTile(PlanStatus::doing, jobOf("running"))});
    PlanItemTile *tile = tiles->tiles[0];
    QWidget *target = tile->jobTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->objectName(), "plan-job-id");
    // The link must stay at least 32 high so that it is easy to hit.
    EXPECT_GE(target->height(), 32);
    EXPECT_TRUE(target->isVisible());
    // The second click must not stack another detail on the first.
    QTest::mouseClick(target, Qt::LeftButton);
    QTest::mouseClick(target, Qt::LeftButton);
    EXPECT_EQ(tiles->overlays(), 1);
    // Emptying the list removes the tile, so tile and target must not be used after this. The
    // overlays are searched for under the window, which means one that outlived its tile would
    // still be counted.
    tiles->list->setRows({});
    EXPECT_EQ(tiles->overlays(), 0);
}

TEST(PlanItemTileStep, ANewStepFadesInOver220MsOfTheClock)
{
    // The clock is replaced before the tile is built, so the first step is timed by it too. Being
    // declared first, it also outlives the tile.
    ManualClock clock(1'000'000);
    ScopedClock scoped(clock);
    PlanItemTileInputs in = itemTile(PlanStatus::doing, jobOf("running"));
    in.step = QStringLiteral("đọc tệp");
    TileList tiles({in});
    PlanItemTile &tile = *tiles.tiles[0];
    EXPECT_EQ(tile.stepFade(), 1); // the first step shows at once
    in.step = QStringLiteral("chạy kiểm tra");
    tile.setInputs(in);
    // The fade is read from the clock at each call: 0 at the change, 110 / 220 = 0.5 halfway, and
    // 1 from 220 ms on.
    EXPECT_EQ(tile.stepFade(), 0);
    clock.setNow(1'000'110);
    EXPECT_DOUBLE_EQ(tile.stepFade(), 0.5);
    clock.setNow(1'000'220);
    EXPECT_EQ(tile.stepFade(), 1);
    tile.setInputs(in); // the same step again starts nothing
    EXPECT_EQ(tile.stepFade(), 1);
    setReducedMotion(true);
    in.step = QStringLiteral("ghi kết quả");
    tile.setInputs(in);
    // The clock hasn't moved since this step was set, so with motion on the fade would be 0 here.
    // Reduced motion skips it.
    EXPECT_EQ(tile.stepFade(), 1);
    setReducedMotion(false);
}

TEST(PlanItemTilePaint, APaintedTileFollowsEveryChangeOfItsLook)
{
    // The still parts are drawn again from a pixmap: each change must show, and going back must
    // give the first picture again.
    ManualClock clock(1'000'000);
    ScopedClock scoped(clock);
    PlanItemTileInputs in = itemTile(PlanStatus::doing, jobOf("running"));
    in.step = QStringLiteral("đọc tệp");
    TileList tiles({in});
    PlanItemTile &tile = *tiles.tiles[0];
    // Each picture moves only the engine clock, by 300 ms against a fade of 220. The tile's wall
    // time stays at kNow, so the elapsed text can't change and a difference between pictures comes
    // from the change under test.
    const auto picture = [&] {
        clock.setNow(clock.nowMs() + 300); // past any step fade
        tiles.list->relayout();
        return tiles.window.grab().toImage();
    };
    const QImage first = picture();
    // Each change is made on a copy, so that in still holds the inputs of the first picture for
    // the way back.
    PlanItemTileInputs renamed = in;
    renamed.item->title = QStringLiteral("Dựng máy chủ chính");
    tile.setInputs(renamed);
    EXPECT_NE(picture(), first);
    tile.setInputs(in);
    EXPECT_EQ(picture(), first);
    PlanItemTileInputs stepped = in;
    stepped.step = QStringLiteral("chạy kiểm tra");
    tile.setInputs(stepped);
    EXPECT_NE(picture(), first);
    tile.setInputs(in);
    EXPECT_EQ(picture(), first);
    tile.hoverChanged(true);
    EXPECT_NE(picture(), first);
    tile.hoverChanged(false);
    EXPECT_EQ(picture(), first);
}

TEST(PlanItemTileLabel, EachTileIsOneSpokenButtonThatTaps)
{
    int taps = 0;
    PlanItemTileInputs tapped = itemTile(PlanStatus::pending);
    tapped.onTap = [&] { ++taps; };
    PlanItemTileInputs still = itemTile(PlanStatus::pending);
    // The node's object name contains the item id, so a second id keeps the two nodes apart.
    still.item->id = 13;
    TileList tiles({tapped, still});
    QWidget *node = tiles.list->rowNode(tiles.tiles[0]);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->objectName(), "plan-item-sem-12");
    EXPECT_TRUE(node->isVisible());
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(node);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), "#12, Dựng máy chủ thử, Backend, Chờ");
    ASSERT_TRUE(face->actionInterface());
    // Pressing through the accessibility interface has to run the same onTap as a click, which
    // makes this the first of the two taps counted.
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(taps, 1);
    QAccessibleInterface *plain = QAccessible::queryAccessibleInterface(tiles.list->rowNode(tiles.tiles[1]));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->role(), QAccessible::Button); // no tap, no button
    EXPECT_TRUE(plain->actionInterface()->actionNames().isEmpty());
    // The node lets the pointer through to the row.
    QTest::mouseClick(tiles.list->viewport(), Qt::LeftButton, {}, tiles.list->rowRect(tiles.tiles[0]).center());
    EXPECT_EQ(taps, 2);
}

TEST(PlanItemTileFocus, TheKeyboardFocusShowsTheActions)
{
    QList<bool> shown;
    PlanItemTileInputs in = itemTile(PlanStatus::pending);
    in.onTap = [] {};
    // Records the flag of every call, so the last entry tells how the actions were most recently
    // built. Returning null means the tile gets no action widget.
    in.actions = [&shown](bool show) -> QWidget * {
        shown << show;
        return nullptr;
    };
    TileList tiles({in});
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_FALSE(shown.last());
    // Qt gives keyboard focus only inside an active window, so this comes before focusFirst.
    tiles.window.activateWindow();
    ASSERT_TRUE(tiles.list->focusFirst());
    EXPECT_TRUE(tiles.tiles[0]->focused());
    EXPECT_TRUE(tiles.tiles[0]->actionsShown());
    // The tile knows at once that its actions are shown; the layout pass makes sure the callback
    // has been asked again before its flag is read.
    tiles.list->relayout();
    EXPECT_TRUE(shown.last()); // built again with the show flag
    tiles.list->clearFocus();
    EXPECT_FALSE(tiles.tiles[0]->focused());
}

TEST(PlanItemTileHover, PointerEnterAndLeaveReachThePanel)
{
    QList<bool> told;
    PlanItemTileInputs in = itemTile(PlanStatus::pending);
    in.onHover = [&](bool inside) { told << inside; };
    TileList tiles({in, itemTile(PlanStatus::pending)});
    QWidget *viewport = tiles.list->viewport();
    // The events are sent straight to the viewport, so the real pointer plays no part. The list
    // fills the window without margins, which puts y = 10 in the first row.
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 10), viewport->mapToGlobal(QPointF(30, 10)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(tiles.tiles[0]->hover());
    const int below = tiles.list->rowRect(tiles.tiles[1]).center().y();
    QMouseEvent away(QEvent::MouseMove, QPointF(30, below), viewport->mapToGlobal(QPointF(30, below)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &away);
    EXPECT_FALSE(tiles.tiles[0]->hover());
    // The exact list also rules out repeated reports: one enter and one leave. The second tile has
    // no callback, so entering it adds nothing.
    EXPECT_EQ(told, (QList<bool>{true, false}));
}

TEST(PlanItemTileReview, Pictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plans");
    QDir().mkpath(folder);
    PlanItemTileInputs doing = itemTile(PlanStatus::doing, jobOf("running", {}, std::pair(2, 4)));
    doing.current = true;
    doing.step = QStringLiteral("chạy kiểm tra giao diện");
    PlanItemTileInputs failed = itemTile(PlanStatus::doing, jobOf("failed", 2));
    failed.item->note = QStringLiteral("hết bộ nhớ");
    PlanItemTileInputs pending = itemTile(PlanStatus::pending);
    PlanItemTileInputs noted = itemTile(PlanStatus::pending);
    noted.item->note = QStringLiteral("chờ khách gửi logo");
    // 90,000 seconds is 25 hours, so this end falls on the day before, at 13:00.
    PlanItemTileInputs done = itemTile(PlanStatus::done, std::nullopt, kNowSecs - 90'000);
    done.chip = true;
    PlanItemTileInputs cancelled = itemTile(PlanStatus::cancelled, std::nullopt, kNowSecs - 600);
    PlanItemTileInputs unfiled;
    unfiled.unfiled = UnfiledJob{QStringLiteral("Dọn tệp tạm"), jobOf("running")};
    // This tile isn't made by itemTile, so it has to be given the fixed time itself.
    unfiled.now = [] { return kNow; };
    unfiled.groupTitle = QStringLiteral("Chưa xếp");
    TileList tiles({doing, failed, pending, noted, done, cancelled, unfiled}, QSize(420, 640));
    // The test only checks that the picture was saved; how the tiles look is left to whoever opens
    // it.
    EXPECT_TRUE(tiles.window.grab().save(folder + QStringLiteral("/tiles.png")));
}

} // namespace doz::test
