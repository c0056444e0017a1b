// The plan board's item actions and its menu against the stand-in: which buttons a tile offers,
// what each sends (at once or after its confirmation), the failures a send reports, which tile
// shows its row on hover or tap, hiding from the pin bar, folding every section and copying.

#include "appearance/doz_palette.h"
#include "plans/plan_texts.h"
#include "plans/ui/plan_actions.h"
#include "plans/ui/plan_item_tile.h"
#include "plans/ui/plan_panel.h"
#include "send/send_fixture.h"
#include "state/plans_state.h"
#include "support/print_qstring.h"
#include "support/stand_in_plans.h"
#include "widgets/controls/dialogs.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_actions_test {

using P = StandInPlans;

// The text a rich-text label shows.
QString shownText(const QLabel *label)
{
    // Reading the label's text through a document gives what a person would see. Escaped markup
    // comes back as written, "<b>x</b>", while markup taken as real formatting would come back as
    // just "x".
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

} // namespace plan_actions_test

using namespace plan_actions_test;

// Only a pending item can be moved to the front, and cancelling ends once an item is done or
// cancelled. Asking is offered in every status here. An unfiled job can be stopped only while it
// runs.
TEST(PlanActionIds, EachStatusOffersItsActions)
{
    const struct {
        const char *status;
        QStringList ids;
    } items[] = {{"pending", {"first", "cancel", "ask"}},
                 {"doing", {"cancel", "ask"}},
                 {"review", {"cancel", "ask"}},
                 {"deployed", {"cancel", "ask"}},
                 {"done", {"ask"}},
                 {"cancelled", {"ask"}}};
    for (const auto &c : items) {
        // Each call passes either an item or an unfiled job and null for the other.
        const PlanItem item = *PlanItem::tryParse(P::item(12, 1, "T", c.status));
        EXPECT_EQ(planActionIds(&item, nullptr), c.ids) << c.status;
    }
    for (const auto &[state, ids] : {std::pair("running", QStringList{"stop", "ask"}),
                                     std::pair("done", QStringList{"ask"}), std::pair("failed", QStringList{"ask"})}) {
        const UnfiledJob job = *UnfiledJob::tryParse(QJsonObject{{"title", "u"}, {"job", P::job("j1", state)}});
        EXPECT_EQ(planActionIds(nullptr, &job), ids) << state;
    }
}

class PlanActionsTest : public SendTest {
protected:
    void SetUp() override
    {
        signIn();
        // No consent is needed, so an action goes straight to its send unless a test changes that.
        server.on("GET", consentPath()).json(200, QJsonObject{{"needed", false}});
        const double t = double(state->plans().planNow().toSecsSinceEpoch());
        // Item 11 is the current one, 12 is the only pending one and so the only one with "first",
        // and 13 has markup in its title. Item 30 ended three days ago and lies under the done
        // section. The running job "j1" belongs to no item.
        plan(P::plan("abcd1234", 1, {{1, "Backend"}, {2, "Ra mắt"}},
                     {P::item(11, 1, "Đang làm", "doing", {{"started_at", t - 60}}), P::item(12, 1, "T", "pending"),
                      P::item(13, 1, "<b>x</b>", "review", {{"started_at", t - 60}}),
                      P::item(21, 2, "Khác", "doing", {{"started_at", t - 30}}),
                      P::item(30, 2, "Cũ", "done", {{"ended_at", t - 3 * 86'400}})},
                     {QJsonObject{{"title", "Dọn dẹp"}, {"job", P::job("j1", "running", {{"started_at", t - 10}})}}}));
    }
    QString consentPath() const { return QStringLiteral("/api/v1/consents/%1").arg(kBot); }
    // Brings a plan in the way a live update would, without a request. The hiding time of 0 means
    // that the plan is not hidden.
    void plan(const QJsonObject &plan)
    {
        state->live().onEvent(QJsonObject{{"type", "plan"}, {"bot_id", kBot}, {"plan", plan}, {"hidden_at", 0}},
                              QString());
    }
    // The panel gets a plain pointer to the fixture's state, and the signal writes into the
    // fixture's list, so a panel must not outlive the test that opened it.
    std::unique_ptr<PlanPanel> open(PanelForm form)
    {
        PlanPanelInputs in;
        in.appState = state.get();
        in.chatId = kBot;
        in.form = form;
        auto panel = std::make_unique<PlanPanel>(std::move(in));
        QObject::connect(panel.get(), &PlanPanel::askAsked, [this](const QString &text) { asked.append(text); });
        panel->resize(420, 900);
        panel->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }
    // The rows are laid out again first, so that the search sees the buttons as they stand after
    // the last tap or event. The error view has no plan view and skips this. Null means that the
    // button is not offered.
    QAbstractButton *button(PlanPanel &panel, const QString &key)
    {
        if (panel.planView())
            panel.planView()->relayout();
        return panel.findChild<QAbstractButton *>(key);
    }
    // Gives null when the key has no row or the row is not an item tile. The tests use the result
    // at once, so the key must be one that is on the board.
    PlanItemTile *tile(PlanPanel &panel, const QString &key)
    {
        panel.planView()->relayout();
        return dynamic_cast<PlanItemTile *>(panel.planView()->rowByKey(key));
    }
    QStringList sentTexts() const
    {
        QStringList texts;
        for (const RecordedRequest &r : server.requests("POST", textPath(kBot)))
            texts << r.json().toObject().value("text").toString();
        return texts;
    }
    // The confirmation waiting for an answer; an answered one may still be leaving.
    ConfirmDialog *dialog(PlanPanel &panel)
    {
        for (ConfirmDialog *d : panel.findChildren<ConfirmDialog *>())
            if (!d->hasAnswered())
                return d;
        return nullptr;
    }
    // Empty when no notice is up. A test that waits for a notice must clear the old one first, or
    // the wait ends at once with the old text.
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    QStringList asked;
};

TEST_F(PlanActionsTest, DoFirstSendsAtOnceCancelAndStopOnlyAfterTheirConfirmation)
{
    auto panel = open(PanelForm::sheet);
    // In the sheet a tile shows its buttons after a tap, so each tile is activated before its
    // buttons are used.
    tile(*panel, "plan-item-12")->activate();
    for (const char *key : {"plan-act-first-12", "plan-act-cancel-12", "plan-act-ask-12"})
        EXPECT_TRUE(button(*panel, key)) << key;

    button(*panel, "plan-act-first-12")->click();
    ASSERT_TRUE(spinUntil([&] { return sentTexts().size() == 1; }, 30'000));
    EXPECT_EQ(sentTexts()[0], "▶️ Làm trước việc #12 trong kế hoạch: T");
    EXPECT_FALSE(dialog(*panel));

    button(*panel, "plan-act-cancel-12")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog(*panel); }));
    EXPECT_EQ(dialog(*panel)->findChild<QLabel *>("confirm-title")->text(), "Huỷ việc #12?");
    // Turning the question down must send nothing; the count is checked once the second question
    // is open.
    dialog(*panel)->findChild<QAbstractButton *>("confirm-cancel")->click();
    // The answered dialog may still be leaving. Waiting here makes sure that the next one found is
    // new.
    ASSERT_TRUE(spinUntil([&] { return !dialog(*panel); }));
    button(*panel, "plan-act-cancel-12")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog(*panel); }));
    EXPECT_EQ(dialog(*panel)->findChild<QAbstractButton *>("confirm-ok")->text(), "Huỷ việc");
    EXPECT_EQ(sentTexts().size(), 1) << "nothing before the confirmation";
    dialog(*panel)->findChild<QAbstractButton *>("confirm-ok")->click();
    ASSERT_TRUE(spinUntil([&] { return sentTexts().size() == 2; }, 30'000));
    EXPECT_EQ(sentTexts()[1], "✖️ Huỷ việc #12 trong kế hoạch: T");

    // Asking sends nothing to the server: it hands the opening words of a question to whoever
    // listens to the panel.
    button(*panel, "plan-act-ask-12")->click();
    ASSERT_TRUE(spinUntil([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, QStringList{"Về việc #12 “T”: "});

    // A title with markup is shown as written.
    tile(*panel, "plan-item-13")->activate();
    button(*panel, "plan-act-cancel-13")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog(*panel); }));
    EXPECT_TRUE(shownText(dialog(*panel)->findChild<QLabel *>("confirm-message")).startsWith("<b>x</b>\n"));
    dialog(*panel)->findChild<QAbstractButton *>("confirm-cancel")->click();

    tile(*panel, "plan-unfiled-j1")->activate();
    button(*panel, "plan-act-stop-j1")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog(*panel); }));
    EXPECT_EQ(dialog(*panel)->findChild<QLabel *>("confirm-title")->text(), "Dừng việc độc lập j1?");
    dialog(*panel)->findChild<QAbstractButton *>("confirm-ok")->click();
    ASSERT_TRUE(spinUntil([&] { return sentTexts().size() == 3; }, 30'000));
    // Compared with the function that makes the text, so the wording itself is not tested here.
    EXPECT_EQ(sentTexts()[2], planStopText(state->plans().plan(kBot)->unfiled[0]));
    // The three posts are the first, the cancel and the stop. The questions turned down and the
    // asking added none.
    EXPECT_EQ(sentTexts().size(), 3);
}

// Each failed send must say why: in the server's own words when it answered, or in a general text
// when no answer came. A refusal for lack of consent also makes the next action ask before it
// sends.
TEST_F(PlanActionsTest, ARefusedSendToastsWhyAndConsentRequiredAsksAgainNextTime)
{
    const struct {
        int status;
        QJsonObject body;
        QString toast;
        bool asksAgain;
    } cases[] = {
        {500, {{"error", "Máy chủ bận."}}, "Máy chủ bận.", false},
        {403, {{"error", "Cần đồng ý trước."}, {"code", "consent_required"}}, "Cần đồng ý trước.", true},
    };
    auto panel = open(PanelForm::sheet);
    tile(*panel, "plan-item-12")->activate();
    // A send that ends without an answer of the server (the session's sends were called off).
    server.on("POST", textPath(kBot)).stall();
    TopNotice::clear();
    button(*panel, "plan-act-first-12")->click();
    // Waits until the server holds the request, so that the sends are called off while this one is
    // under way and not before it began.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 30'000));
    state->sends()._cancelPendingSends();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Chưa gửi được tin — thử lại");
    for (const auto &c : cases) {
        // The new answer takes the place of the one before, so both presses of this case get the
        // same refusal.
        server.on("POST", textPath(kBot)).json(c.status, c.body);
        TopNotice::clear();
        button(*panel, "plan-act-first-12")->click();
        ASSERT_TRUE(spinUntil([&] { return !toastText().isEmpty(); }, 30'000)) << c.status;
        EXPECT_EQ(toastText(), c.toast);
        // The next action: straight to the server, or the consent question first.
        const qsizetype posts = sentTexts().size();
        button(*panel, "plan-act-first-12")->click();
        if (c.asksAgain) {
            ASSERT_TRUE(spinUntil([&] { return dialog(*panel); }, 30'000));
            EXPECT_EQ(sentTexts().size(), posts);
            dialog(*panel)->findChild<QAbstractButton *>("confirm-cancel")->click();
        } else {
            ASSERT_TRUE(spinUntil([&] { return sentTexts().size() == posts + 1; }, 30'000));
            EXPECT_FALSE(dialog(*panel));
        }
        // The second press has an answer or a closing dialog of its own still to come. These
        // rounds let it finish, so that its notice is not taken for that of the next case.
        for (int i = 0; i < 6; ++i)
            spinOnce();
    }
}

// The rest needed is more than 250 ms and at most 300 ms, and it starts over on each tile. The
// fixture's clock is moved by hand, so no real time passes.
TEST_F(PlanActionsTest, ARowShowsAfterThePointerRestsOnATileAndStays)
{
    auto panel = open(PanelForm::side);
    const auto shown = [&](const char *key) { return bool(button(*panel, key)); };
    EXPECT_TRUE(shown("plan-act-cancel-11")) << "the current tile";
    EXPECT_FALSE(shown("plan-act-first-12"));

    tile(*panel, "plan-item-12")->hoverChanged(true);
    clock.advance(250);
    EXPECT_FALSE(shown("plan-act-first-12"));
    tile(*panel, "plan-item-12")->hoverChanged(false);
    // The pointer has moved on to another tile. Tile 12 has had its 250 ms and must not open
    // later, and tile 13 counts from zero.
    tile(*panel, "plan-item-13")->hoverChanged(true);
    clock.advance(250);
    EXPECT_FALSE(shown("plan-act-first-12"));
    EXPECT_FALSE(shown("plan-act-cancel-13"));
    // With these 50 ms tile 13 reaches 300 ms of rest and its row appears.
    clock.advance(50);
    EXPECT_TRUE(shown("plan-act-cancel-13"));
    tile(*panel, "plan-item-13")->hoverChanged(false);
    clock.advance(1000);
    EXPECT_TRUE(shown("plan-act-cancel-13")) << "kept after the pointer left";
    EXPECT_TRUE(shown("plan-act-cancel-11"));
}

// A tap works as a switch, and at most one row is open at a time: closing the current tile opens
// no other, and opening one tile closes the one opened before.
TEST_F(PlanActionsTest, OnThePhoneATapOpensOnlyItsOwnRow)
{
    auto panel = open(PanelForm::sheet);
    const auto shown = [&](const char *key) { return bool(button(*panel, key)); };
    EXPECT_TRUE(shown("plan-act-cancel-11")) << "the current tile is open at first";
    tile(*panel, "plan-item-11")->activate();
    EXPECT_FALSE(shown("plan-act-cancel-11"));
    EXPECT_FALSE(shown("plan-act-first-12"));
    tile(*panel, "plan-item-12")->activate();
    EXPECT_TRUE(shown("plan-act-first-12"));
    EXPECT_FALSE(shown("plan-act-cancel-11"));
    tile(*panel, "plan-item-13")->activate();
    EXPECT_TRUE(shown("plan-act-cancel-13"));
    EXPECT_FALSE(shown("plan-act-first-12"));
}

TEST_F(PlanActionsTest, TheMenuHidesShowsFoldsAndCopies)
{
    StandInPlans plans(server);
    auto panel = open(PanelForm::side);
    ASSERT_TRUE(panel->findChild<QWidget *>("plan-menu"));
    // Finds a menu entry by its object name. The null is cast so that both returns have the same
    // type, which a lambda without a declared return type needs.
    const auto menuOwn = [&](const char *key) {
        for (QAction *a : panel->menuEntries()->actions())
            if (a->objectName() == QLatin1String(key))
                return a;
        return static_cast<QAction *>(nullptr);
    };
    EXPECT_TRUE(menuOwn("plan-menu-hide")->isVisible());
    EXPECT_FALSE(menuOwn("plan-menu-show")->isVisible());

    // The server refuses the hiding. The entry must still offer to hide afterwards, as the plan
    // counts as hidden only when the server has agreed.
    server.on("PUT", QStringLiteral("/api/v1/chats/%1/plan/hidden").arg(kBot)).json(500, QJsonObject{});
    menuOwn("plan-menu-hide")->trigger();
    ASSERT_TRUE(spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Không ẩn được kế hoạch — thử lại");
    EXPECT_TRUE(menuOwn("plan-menu-hide")->isVisible());

    server.on("PUT", QStringLiteral("/api/v1/chats/%1/plan/hidden").arg(kBot)).json(200, QJsonObject{});
    menuOwn("plan-menu-hide")->trigger();
    // Waits for the stored hiding time and not for the menu, whose two entries must have changed
    // places by then.
    ASSERT_TRUE(spinUntil([&] { return state->plans().hiddenAt(kBot) > 0; }, 30'000));
    EXPECT_TRUE(menuOwn("plan-menu-show")->isVisible());
    EXPECT_FALSE(menuOwn("plan-menu-hide")->isVisible());
    // New activity after the hiding brings the plan back, and the entry with it.
    const double later = state->plans().hiddenAt(kBot) + 120;
    plan(P::plan("abcd1234", 2, {{1, "Backend"}}, {P::item(11, 1, "Đang làm", "doing", {{"started_at", later}})}));
    EXPECT_TRUE(menuOwn("plan-menu-hide")->isVisible());
    EXPECT_FALSE(menuOwn("plan-menu-show")->isVisible());
}

TEST_F(PlanActionsTest, TheMenuIsDrawnInTheAppsOwnLookInBothThemes)
{
    auto panel = open(PanelForm::side);
    QMenu *menu = panel->menuEntries();
    ASSERT_TRUE(menu);
    // A style sheet of the menu's own would put Qt's style-sheet style in place of the app's, which
    // draws a stock square panel unlike every other menu.
    for (const DozPalette *palette : {&DozPalette::light(), &DozPalette::dark()}) {
        DozPalette::setCurrent(*palette);
        // Lets whatever reacts to the new palette run before the menu is looked at.
        QCoreApplication::processEvents();
        EXPECT_EQ(menu->style(), QApplication::style()) << palette->isLight();
        EXPECT_TRUE(menu->styleSheet().isEmpty());
    }
}

TEST_F(PlanActionsTest, FoldingAllStoresAFlagPerSectionAndCopyGivesThePlanAsText)
{
    auto panel = open(PanelForm::side);
    // Triggers the entry with this name. A wrong name triggers nothing and gives no message, so it
    // shows only when the wait that follows runs out.
    const auto act = [&](const char *key) {
        for (QAction *a : panel->menuEntries()->actions())
            if (a->objectName() == QLatin1String(key))
                a->trigger();
    };
    act("plan-menu-collapse");
    // Folding is stored as a flag for each section. The wait watches only "done" and the others
    // are read right after it, so they must be stored by the time "done" is.
    ASSERT_TRUE(spinUntil([&] { return state->plans().planCollapsed(kBot, "done").has_value(); }));
    for (const char *key : {"unfiled", "1", "2", "done"})
        EXPECT_EQ(state->plans().planCollapsed(kBot, key), std::optional(true)) << key;
    // A folded section takes its tiles out of the list's rows, not just out of sight.
    EXPECT_FALSE(panel->rowKeys().contains("plan-item-11"));
    act("plan-menu-expand");
    ASSERT_TRUE(spinUntil([&] { return state->plans().planCollapsed(kBot, "done") == std::optional(false); }));
    // The old finished item is in the list once its section is unfolded.
    EXPECT_TRUE(panel->rowKeys().contains("plan-item-30"));

    // Both are emptied first, so that the text and the notice checked below can only come from
    // this copy.
    QGuiApplication::clipboard()->clear();
    TopNotice::clear();
    act("plan-menu-copy");
    ASSERT_TRUE(spinUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "Đã sao chép");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), planAsText(*state->plans().plan(kBot), state->plans().planNow()));
    // The copy is plain text, so a title with markup goes in exactly as it was written.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("<b>x</b>"));
}

// Starts from a failed load, with the error view on the board, and checks that one press on retry
// makes one request and brings the plan.
TEST_F(PlanActionsTest, RetryAfterAFailedLoadAsksOnce)
{
    // A bot chat whose pin bar failed: the error view, and one load per press.
    const QString bar = QStringLiteral("/api/v1/chats/%1/pinbar").arg(kBot);
    // Drops the plan that the fixture gave this chat. With it still there the board would have
    // something to show instead of the error.
    state->plans()._forgetChat(kBot);
    server.on("GET", bar).json(500, QJsonObject{});
    // The load is meant to fail and may throw. The exception is let go because the failure is
    // checked in the state right after.
    try {
        await(state->chatsState().loadPinBar(kBot));
    } catch (...) {
    }
    ASSERT_TRUE(state->chatsState().pinBarFailed(kBot));
    auto panel = open(PanelForm::side);
    ASSERT_TRUE(panel->findChild<QWidget *>("plan-error"));
    // Counted after the failed load and after the panel opened, so only the requests caused by the
    // press are added.
    const qsizetype before = server.requests("GET", bar).size();
    const double t = double(state->plans().planNow().toSecsSinceEpoch());
    server.on("GET", bar)
        .json(200, QJsonObject{{"pins", QJsonObject{{"total", 0}}},
                               {"plan", P::plan("abcd1234", 3, {{1, "Backend"}},
                                                {P::item(11, 1, "a", "doing", {{"started_at", t}})})},
                               {"hidden_at", 0}});
    panel->findChild<QAbstractButton *>("plan-retry")->click();
    ASSERT_TRUE(spinUntil([&] { return panel->planView() != nullptr; }, 30'000));
    // Gives a second request time to show up before the count is checked, since the plan view
    // already appears with the first answer.
    for (int i = 0; i < 6; ++i)
        spinOnce();
    EXPECT_EQ(server.requests("GET", bar).size(), before + 1);
    EXPECT_FALSE(panel->findChild<QWidget *>("plan-error"));
}

} // namespace doz::test
