// The plan board: its loading, error and empty views, the done list's pages, the sections' folding
// defaults and keys, the seek to the current item and the minute clock's rebuilds. Plans reach the
// real state as live "plan" frames; the clock is the state's own manual one.

#include "appearance/theme_pictures.h"
#include "live/live_fixture.h"
#include "plans/ui/plan_item_tile.h"
#include "plans/ui/plan_panel.h"
#include "plans/ui/plan_summary.h"
#include "state/plans_state.h"
#include "support/print_qstring.h"
#include "support/shown_words.h"
#include "support/stand_in_plans.h"
#include "widgets/visible_list.h"

#include <QAction>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_panel_test {

using P = StandInPlans;

} // namespace plan_panel_test

using namespace plan_panel_test;

// Each test puts plans and jobs into the real state, opens one or more panels over it, and finds
// widgets by object name and rows by key. Panels belong to the test body, so they are gone before
// the fixture and its counter.
class PlanPanelTest : public LiveTest {
protected:
    // The time is fixed before a test body runs, and the ages in the plans are counted back from
    // it. From 14:00 an age of up to 14 hours stays on the same day.
    PlanPanelTest() { localNow = QDateTime(QDate(2026, 3, 10), QTime(14, 0)); }
    double nowSecs() const { return double(localNow.toSecsSinceEpoch()); }
    void send(const QJsonObject &plan)
    {
        live().onEvent(QJsonObject{{"type", "plan"}, {"bot_id", kBot}, {"plan", plan}, {"hidden_at", 0}}, QString());
    }
    // A panel comes back shown, sized and, if it has a plan view, laid out, so that a test can ask
    // for rows at once. State that should shape the first build, such as fold flags or the
    // language, has to be set before this call.
    std::unique_ptr<PlanPanel> open(PanelForm form = PanelForm::side, QSize size = QSize(420, 800))
    {
        PlanPanelInputs in;
        in.appState = state.get();
        in.chatId = kBot;
        in.form = form;
        auto panel = std::make_unique<PlanPanel>(std::move(in));
        // One counter serves the panels of a test, so an expected count of 1 also proves that no
        // other panel asked to close.
        QObject::connect(panel.get(), &PlanPanel::closeAsked, [this] { ++closes; });
        panel->resize(size);
        panel->show();
        // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which a
        // function returning a panel can't do.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        // A panel opened before its plan has arrived may have no plan view, hence the check.
        if (panel->planView())
            panel->planView()->relayout();
        return panel;
    }
    // done items ended two days ago and more
    QJsonArray doneItems(int n, int firstId = 100)
    {
        QJsonArray items;
        // The end times fall a minute apart, so the order by age is definite: item 0 ended 172,800
        // s ago, item 1 172,860 s ago. Ids start at 100 to stay clear of the small ids that tests
        // write by hand.
        for (int i = 0; i < n; ++i)
            items.append(P::item(firstId + i, 1, QStringLiteral("Việc cũ %1").arg(i), "done",
                                 {{"ended_at", nowSecs() - 2 * 86'400 - i * 60}}));
        return items;
    }
    int closes = 0;
};

// One side panel is led through three views in turn. The state is changed first and _changed() is
// called by hand after it, so each view is built from what the state says at that moment.
TEST_F(PlanPanelTest, LoadingErrorAndEmptyViews)
{
    auto loading = open();
    EXPECT_TRUE(loading->findChild<QWidget *>("plan-loading"));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(loading->findChild<QWidget *>(QStringLiteral("plan-skeleton-%1").arg(i)));
    chats().notePinBarFailed(kBot);
    loading->_changed();
    EXPECT_TRUE(loading->findChild<QWidget *>("plan-error"));
    EXPECT_TRUE(loading->findChild<QWidget *>("plan-retry"));
    // The failure noted above must not stick: once the state has dropped the plan, the same panel
    // moves on from the error view to the empty one.
    state->plans()._dropPlan(kBot);
    loading->_changed();
    EXPECT_TRUE(loading->findChild<QWidget *>("plan-empty"));
    EXPECT_FALSE(loading->findChild<QWidget *>("plan-footer"));
    EXPECT_FALSE(loading->findChild<QWidget *>("plan-menu"));
    EXPECT_TRUE(loading->findChild<QWidget *>("plan-close"));
    // The sheet opens on the same empty state, so what differs here comes from the form alone: it
    // has a handle where the side panel has a close button.
    auto sheet = open(PanelForm::sheet);
    EXPECT_TRUE(sheet->findChild<QWidget *>("plan-sheet-handle"));
    EXPECT_FALSE(sheet->findChild<QWidget *>("plan-close"));
    EXPECT_FALSE(sheet->findChild<QWidget *>("plan-footer"));
    // The key goes to the side panel, which by now shows the empty view, so closing by Escape
    // doesn't depend on having a plan.
    QTest::keyClick(loading.get(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
}

// All titles and group names sent here are English, so a Vietnamese word among those gathered can
// come only from the board's own texts. The words are taken from what is painted, from row labels
// and tooltips, from the menu and from the legend.
TEST_F(PlanPanelTest, InEnglishTheBoardSpeaksEnglishAndItsLegendShowsWhole)
{
    const auto ago = [this](double minutes) { return nowSecs() - minutes * 60; };
    // A stopped job under an item that is still "doing" is what the legend must count as "1
    // failed".
    QJsonObject lost = P::job("j-sync-3", "stopped", {{"started_at", ago(50)}, {"ended_at", ago(20)}});
    lost.insert("exit_code", 137);
    const QJsonObject running = P::job("j-build-7", "running", {{"started_at", ago(12)}});
    const QJsonArray items{
        P::item(1, 1, "Read the brief", "done", {{"ended_at", ago(200)}}),
        P::item(2, 1, "Draw the sign-up flow", "doing", {{"started_at", ago(12)}, {"job", running}}),
        P::item(3, 2, "Move the old data", "doing", {{"started_at", ago(50)}, {"job", lost}}),
        P::item(4, 2, "Write the guide", "pending"),
        P::item(5, 2, "Send the invitations", "cancelled", {{"ended_at", ago(30)}}),
        P::item(6, 1, "Old work", "done", {{"ended_at", ago(3000)}}),
    };
    const QJsonArray unfiled{QJsonObject{{"title", "Clean the temp files"},
                                         {"job", P::job("j-clean-1", "running", {{"started_at", ago(4)}})}}};
    send(P::plan("abcd1234", 1, {{1, "Design"}, {2, "Server"}}, items, unfiled));
    // The item that ended 3000 minutes (50 hours) ago sits in the done list, which is folded by
    // default. Unfolding it brings its words into the check.
    state->plans().setPlanCollapsed(kBot, "done", false);
    setAppLanguage(QStringLiteral("en"));
    // Rows are built only near the viewport. The height of 2400 brings the whole board into view,
    // so liveRows() below doesn't miss the lower sections, while the width of 360 forces the
    // legend to wrap.
    auto panel = open(PanelForm::side, QSize(360, 2400));
    QStringList words = shownWords(*panel);
    for (VisibleRow *row : panel->planView()->liveRows())
        words << row->accessibleLabel() << row->toolTipAt({});
    for (QAction *action : panel->menuEntries()->actions())
        words << action->text();
    auto *summary = dynamic_cast<PlanSummaryRow *>(panel->planView()->rowByKey("plan-summary"));
    ASSERT_TRUE(summary);
    const int width = panel->planView()->rowRect(summary).width();
    const auto boxes = summary->legendBoxes();
    ASSERT_EQ(boxes.size(), 4);
    for (const PlanSummaryRow::LegendBox &shown : boxes) {
        words << shown.entry.text;
        // Each legend entry has to end 16 px or more before the row's right edge: in a row 360 px
        // wide, at 344 or less.
        EXPECT_LE(shown.box.right(), width - 16) << shown.entry.text.toStdString();
        // The painted text is compared with the full one, so an entry cut short with an ellipsis
        // fails even if its box fits.
        EXPECT_EQ(shown.text, shown.entry.text) << "painted whole";
    }
    EXPECT_GT(boxes.last().box.top(), boxes.first().box.top()) << "the legend wraps in a side panel";
    EXPECT_EQ(boxes.last().entry.text, "1 failed");
    EXPECT_GE(summary->height(), int(boxes.last().box.bottom())) << "the row holds every line";
    // Comparing with an empty list, and not just testing for emptiness, makes a failure print the
    // words that were left in Vietnamese.
    EXPECT_EQ(vietnameseAmong(words), QStringList());
    const QString all = words.join(QLatin1Char('\n'));
    // The check above would also pass if nothing had been gathered. These phrases prove that the
    // heading, the unscheduled section, the hints and the menu were really read.
    for (const char *english : {"Plan", "UNSCHEDULED", "Each button sends the bot a message", "Cancel",
                                "Ask about this task", "Hide from the pin bar"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(english), Qt::CaseInsensitive)) << english;
    // Other tests compare Vietnamese texts, so the language is put back.
    setAppLanguage(QStringLiteral("vi"));
}

// With 120 old items the list shows 50, then 100, then 120. The button names what is left, 70 and
// then 20, and goes away when nothing is.
TEST_F(PlanPanelTest, TheDoneListGrowsByFiftyAPress)
{
    send(P::plan("abcd1234", 1, {{1, "Backend"}}, doneItems(120)));
    state->plans().setPlanCollapsed(kBot, "done", false);
    auto panel = open();
    // Row keys cover rows that have not been built as well, so this counts the whole open page of
    // the list and not just the tiles on screen.
    const auto tiles = [&] { return int(panel->rowKeys().filter(QRegularExpression("^plan-item-")).size()); };
    // The button is the last row and exists as an object only near the viewport. The first
    // relayout brings the content height up to date, the scroll goes to the end, and the second
    // relayout builds the rows there. Without the row the result is an empty string.
    const auto more = [&]() -> QString {
        panel->planView()->relayout();
        panel->planView()->setScrollOffset(panel->planView()->contentHeight());
        panel->planView()->relayout();
        auto *row = panel->planView()->rowByKey("plan-done-more");
        return row ? row->accessibleLabel() : QString();
    };
    // Rows are measured without being built: only those near the viewport are made.
    EXPECT_EQ(panel->rowsBuilt(), int(panel->planView()->liveRows().size()));
    // The 50 tiles of the first page are far more than 800 px can hold, so a count below 30 shows
    // that the rows out of view were left unbuilt.
    EXPECT_LT(panel->rowsBuilt(), 30);
    EXPECT_EQ(tiles(), 50);
    EXPECT_EQ(more(), "Xem thêm 70 việc");
    // The lookup relies on the more() call just before it, which scrolled the button into view.
    // Without that scroll there might be no row to press.
    panel->planView()->rowByKey("plan-done-more")->activate();
    EXPECT_EQ(tiles(), 100);
    EXPECT_EQ(more(), "Xem thêm 20 việc");
    panel->planView()->rowByKey("plan-done-more")->activate();
    EXPECT_EQ(tiles(), 120);
    EXPECT_FALSE(panel->rowKeys().contains("plan-done-more"));
    EXPECT_FALSE(more().size());
}

// The groups cover one folding rule each: 1 is all pending, 2 has work in doing, 3 holds only a
// recently finished item, and 4 is pending like 1 but has a stored flag against the default.
TEST_F(PlanPanelTest, SectionsFoldByTheirWorkAndAStoredFlagWins)
{
    QJsonArray items{
        P::item(1, 1, "a", "pending"),
        P::item(2, 1, "b", "pending"),
        P::item(3, 2, "c", "doing", {{"started_at", nowSecs() - 60}}),
        P::item(4, 2, "d", "pending"),
        P::item(5, 3, "e", "done", {{"ended_at", nowSecs() - 600}}),
        P::item(6, 4, "f", "pending"),
    };
    const QJsonArray unfiled{
        QJsonObject{{"title", "u"}, {"job", P::job("j1", "running", {{"started_at", nowSecs()}})}}};
    // These two name group 1 but ended over two days ago, so they belong to the done list. That is
    // why group 1 still counts as all pending.
    for (const QJsonValue &done : doneItems(2))
        items.append(done);
    send(P::plan("abcd1234", 1, {{1, "Thiết kế"}, {2, "Backend"}, {3, "Ra mắt"}, {4, "Khác"}}, items, unfiled));
    // False means unfolded. By its pending work group 4 would fold as group 1 does, so its item
    // showing below can come only from this flag.
    state->plans().setPlanCollapsed(kBot, "4", false);
    auto panel = open();
    const QStringList keys = panel->rowKeys();
    EXPECT_FALSE(keys.contains("plan-item-1")); // all pending: folded
    EXPECT_TRUE(keys.contains("plan-item-3"));  // something in doing
    EXPECT_TRUE(keys.contains("plan-item-5"));  // only recent items
    EXPECT_TRUE(keys.contains("plan-unfiled-j1"));
    EXPECT_FALSE(keys.contains("plan-item-100")); // the done list folded
    EXPECT_TRUE(keys.contains("plan-item-6"));    // the stored flag
    // A folded section still has its place: "1" and "done" are in the list although their items
    // are hidden. Unfiled jobs come first, the groups follow in the plan's order, and the done
    // list closes.
    EXPECT_EQ(PlanPanel::_visibleKeys(planSections(*state->plans().plan(kBot), localNow)),
              (QStringList{"unfiled", "1", "2", "3", "4", "done"}));

    auto *backend = panel->planView()->rowByKey("plan-group-2");
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->accessibleLabel(), "Nhóm Backend, 1 đang làm · 1 chờ");
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    EXPECT_TRUE(backend->keyPressed(&left));
    // The key writes the fold into the plan state, not just into the panel, so a board opened
    // later starts with it. The optional tells a stored choice from no choice at all.
    EXPECT_EQ(state->plans().planCollapsed(kBot, "2"), std::optional(true));
    panel->planView()->relayout();
    // The row is looked up again after the fold, since a pointer taken before it may no longer be
    // the row on show.
    auto *folded = panel->planView()->rowByKey("plan-group-2");
    EXPECT_TRUE(folded->keyPressed(&left)); // taken, nothing changes
    EXPECT_EQ(state->plans().planCollapsed(kBot, "2"), std::optional(true));

    // The phone opens only the current item's group; the unfiled job running first is current.
    auto phone = open(PanelForm::sheet);
    // No flag was stored for group 3, which is open on the side panel, so its being folded here is
    // the sheet's own default.
    EXPECT_FALSE(phone->rowKeys().contains("plan-item-5"));
}

// The current item is the one in "doing", id 151 of 160, with the rest in "review". It lies far
// below a 500 px window, so only a scroll made by the panel itself can bring it into view.
TEST_F(PlanPanelTest, TheCurrentItemFarDownIsSoughtOnceAndAFoldedOneNever)
{
    QJsonArray items;
    for (int i = 0; i < 160; ++i)
        items.append(P::item(i + 1, 1, QStringLiteral("Việc %1").arg(i), i == 150 ? "doing" : "review",
                             {{"started_at", nowSecs() - 60}}));
    send(P::plan("abcd1234", 1, {{1, "Backend"}}, items));
    auto panel = open(PanelForm::side, QSize(420, 500));
    // The seek comes through the event loop after the panel is shown. This loop waits for the
    // offset to leave zero and the next lets it settle; both are bounded, so a seek that never
    // comes ends in a failed check and not in a hang.
    for (int i = 0; i < 80 && panel->planView()->scrollOffset() == 0; ++i)
        QCoreApplication::processEvents();
    for (int i = 0; i < 80; ++i)
        QCoreApplication::processEvents();
    // A row far from the viewport isn't built and gives null, so finding it is already half the
    // proof. The rectangle, measured against the viewport, shows that the tile is wholly in view.
    auto *row = panel->planView()->rowByKey("plan-item-151");
    ASSERT_TRUE(row);
    const QRect rect = panel->planView()->rowRect(row);
    EXPECT_GE(rect.top(), 0);
    EXPECT_LE(rect.bottom(), panel->planView()->viewport()->height());

    // The group is folded while the panel opens and unfolded after. The offset staying at zero
    // shows that the seek was given up at opening, not put off until the item appears.
    state->plans().setPlanCollapsed(kBot, "1", true);
    auto folded = open(PanelForm::side, QSize(420, 500));
    state->plans().setPlanCollapsed(kBot, "1", false);
    folded->_changed();
    for (int i = 0; i < 80; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(folded->planView()->scrollOffset(), 0);
}

// Item 1 ended 90 s short of 24 hours ago. One minute later 30 s remain and the counts hold; after
// the second minute it is 30 s past the limit, so the board must be built once more.
TEST_F(PlanPanelTest, TheMinuteRebuildsOnlyWhenADayCountChanges)
{
    send(P::plan("abcd1234", 1, {{1, "Backend"}},
                 {P::item(1, 1, "a", "done", {{"ended_at", nowSecs() - 86'400 + 90}}), P::item(2, 1, "b", "pending")}));
    auto panel = open();
    const int before = panel->rebuilds();
    // The clock moves before the panel is told, because _minuteChanged() compares the counts at
    // the time it then reads.
    localNow = localNow.addSecs(60);
    panel->_minuteChanged();
    EXPECT_EQ(panel->rebuilds(), before);
    localNow = localNow.addSecs(60);
    panel->_minuteChanged();
    EXPECT_EQ(panel->rebuilds(), before + 1);
}

// A tile's step is found by job id among the chat's live jobs: the job's status, its title when
// the status is empty, and nothing when the job isn't among them.
TEST_F(PlanPanelTest, ALiveJobGivesItsItemItsStep)
{
    const double t = nowSecs();
    send(P::plan("abcd1234", 1, {{1, "Backend"}},
                 {P::item(1, 1, "a", "doing", {{"started_at", t - 60}, {"job", P::job("j1", "running")}}),
                  P::item(2, 1, "b", "doing", {{"started_at", t - 60}, {"job", P::job("j2", "running")}})}));
    // Each such event carries the full list of live jobs, so a job left out of the next one has
    // ended as far as the board is concerned.
    const auto typing = [&](const QJsonArray &jobs) {
        live().onEvent(QJsonObject{{"type", "typing"}, {"bot_id", kBot}, {"action", "typing"}, {"jobs", jobs}},
                       QString());
    };
    const auto job = [&](const char *id, const char *title, const char *status) {
        return QJsonObject{{"id", id}, {"title", title}, {"status", status}, {"started_at", t - 60}};
    };
    // The jobs arrive before the panel opens, so the first steps must come from the state and not
    // from an event the panel has seen.
    typing({job("j1", "Dựng", "bước 1"), job("j2", "Thử", "")});
    auto panel = open();
    const auto step = [&](const char *key) {
        panel->planView()->relayout();
        auto *tile = dynamic_cast<PlanItemTile *>(panel->planView()->rowByKey(key));
        // A missing tile gives a text of its own. With nullopt the last check of this test would
        // pass even if the tile weren't there.
        return tile ? tile->inputs().step : std::optional<QString>("(no tile)");
    };
    EXPECT_EQ(step("plan-item-1"), std::optional<QString>("bước 1"));
    EXPECT_EQ(step("plan-item-2"), std::optional<QString>("Thử")) << "the title when the status is empty";
    typing({job("j1", "Dựng", "bước 2"), job("j2", "Thử", "")});
    EXPECT_EQ(step("plan-item-1"), std::optional<QString>("bước 2"));
    // The list keeps its length but swaps its order, so an update that compared only the count, or
    // matched jobs by position, would show the wrong steps here.
    typing({job("j2", "Thử", "bước 3"), job("j1", "Dựng", "bước 4")}); // as many jobs, in another order
    EXPECT_EQ(step("plan-item-1"), std::optional<QString>("bước 4"));
    EXPECT_EQ(step("plan-item-2"), std::optional<QString>("bước 3"));
    // The plan itself still calls j1 running. The step goes all the same, because it follows the
    // live jobs and not the plan.
    typing({job("j2", "Thử", "")});
    EXPECT_EQ(step("plan-item-1"), std::nullopt) << "the job is no longer live";
}

TEST_F(PlanPanelTest, TheSummaryCountsAndItsMetaLine)
{
    const std::shared_ptr<const ChatPlan> none = std::make_shared<ChatPlan>();
    EXPECT_EQ(plan_summary::_headline(*none, {}), "Không còn việc đang mở");
    const double t = nowSecs();
    // The ages sit on both sides of each change of unit. Minutes are rounded down: 3599 s is 59.98
    // minutes and reads 59, and one second more reads as 1 hour.
    const struct {
        double age;
        QString text;
    } ages[] = {{59, "Trợ lý · vừa cập nhật · 2 nhóm"},
                {60, "Trợ lý · cập nhật 1 phút trước · 2 nhóm"},
                {3599, "Trợ lý · cập nhật 59 phút trước · 2 nhóm"},
                {3600, "Trợ lý · cập nhật 1 giờ trước · 2 nhóm"}};
    for (const auto &a : ages)
        EXPECT_EQ(plan_summary::_meta("Trợ lý", t - a.age, 2, localNow), a.text);
    // Without a name its separator goes too, so the line doesn't begin with a dot.
    EXPECT_EQ(plan_summary::_meta("", t - 10, 2, localNow), "vừa cập nhật · 2 nhóm");
    // The gap between the bar's segments narrows from 3 to 1 once there are more than 20 of them.
    EXPECT_EQ(plan_summary::_barGap(21), 1);
    EXPECT_EQ(plan_summary::_barGap(20), 3);
    send(P::plan("abcd1234", 1, {{1, "Backend"}},
                 {P::item(1, 1, "a", "doing", {{"started_at", t}}), P::item(2, 1, "b", "review", {{"started_at", t}}),
                  P::item(3, 1, "c", "pending"), P::item(4, 1, "d", "pending"), P::item(5, 1, "e", "pending")}));
    auto panel = open();
    auto *summary = dynamic_cast<PlanSummaryRow *>(panel->planView()->rowByKey("plan-summary"));
    ASSERT_TRUE(summary);
    // The item in "review" counts as in progress: one doing and one in review give the 2, and
    // three pending give the 3. The bar has one segment for each of the five.
    EXPECT_TRUE(summary->accessibleLabel().startsWith("2 đang làm · 3 chờ"));
    EXPECT_EQ(summary->barSegments().size(), 5);
    // Nothing open any more: the headline says so and the bar goes.
    send(P::plan("abcd1234", 2, {{1, "Backend"}}, {P::item(1, 1, "a", "done", {{"ended_at", t - 60}})}));
    summary = dynamic_cast<PlanSummaryRow *>(panel->planView()->rowByKey("plan-summary"));
    ASSERT_TRUE(summary);
    panel->planView()->relayout();
    EXPECT_TRUE(summary->accessibleLabel().startsWith("Không còn việc đang mở"));
    EXPECT_TRUE(summary->barSegments().isEmpty());
}

// The pictures are for people to look at; the test itself fails only if a picture can't be saved.
// The folder is made first because saving doesn't create it.
TEST_F(PlanPanelTest, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plan");
    QDir().mkpath(folder);
    send(P::demoPlan(nowSecs()));
    for (const auto &[form, size, name] : {std::tuple(PanelForm::side, QSize(420, 760), "board-wide"),
                                           std::tuple(PanelForm::sheet, QSize(380, 700), "board-narrow")}) {
        auto panel = open(form, size);
        EXPECT_TRUE(panel->grab().save(folder + QStringLiteral("/%1.png").arg(name)));
    }
}

// Light, dark and light again, on the side and the sheet forms: the board after each switch paints
// as a board opened afresh in that theme.
TEST_F(PlanPanelTest, ALiveThemeSwitchLeavesTheBoardAsAFreshStartPaintsIt)
{
    LiveTheme theme;
    send(P::demoPlan(nowSecs()));
    // Events are run first so that pending layout and theme changes reach the picture. One fixed
    // format without alpha lets two pictures be compared pixel by pixel.
    const auto picture = [](PlanPanel &panel) {
        QCoreApplication::processEvents();
        return panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (const auto &[form, size] :
         {std::pair(PanelForm::side, QSize(420, 760)), std::pair(PanelForm::sheet, QSize(380, 700))}) {
        theme.choose(AppTheme::dark);
        auto panel = open(form, size);
        // The panel opened afresh at the end of a turn is the one that lives through the next
        // switch, so each switch starts from a clean board in the theme before it.
        for (const AppTheme next : {AppTheme::light, AppTheme::dark, AppTheme::light}) {
            // The picture is thrown away. It makes the board paint in the old theme first, so that
            // a colour or image kept from then would show up after the switch.
            picture(*panel);
            theme.choose(next);
            const QImage after = picture(*panel);
            panel.reset();
            // Running events doesn't carry out deferred deletions, so they are flushed here and
            // nothing of the old panel is left when the fresh one opens.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            panel = open(form, size);
            const PictureDifference difference = comparePictures(after, picture(*panel), panel.get());
            EXPECT_EQ(difference.count, 0)
                << size.width() << " to " << int(next) << ":" << difference.where.toStdString();
        }
    }
}

} // namespace doz::test
