// The chat's side panel: beside the messages from an 820 px area, else a dialog, a page or a
// sheet; toggling, replacing, sliding on the manual clock, narrowing and widening.

#include "conversation/ui/chat_header.h"
#include "conversation/ui/chat_screen.h"
#include "widgets/chat_side_panel.h"
#include "engine/clock.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace chat_side_panel_test {

using namespace doz;

namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;

// A panel that records the form it was made for.
QWidget *panel(const QString &kind, PanelForm form)
{
    auto *made = new QWidget;
    made->setObjectName(kind + "-panel");
    // The form travels as an int in a dynamic property, so a test can read back from the widget
    // alone which form openChatPanel asked for.
    made->setProperty("form", int(form));
    return made;
}

// Reads the number that panel() stored. A widget without the property yields 0, because an invalid
// QVariant converts to 0, so pass it nothing but widgets made by panel().
PanelForm formOf(const QWidget *made)
{
    return PanelForm(made->property("form").toInt());
}

// Holds one host and its controller in a 1000 px window, so the area can be narrow while the
// window stays wide. Tests set the area with layout(), ask for a panel with request(), then look
// at the controller, at the host's box or for a dialog route.
class ChatSidePanelTest : public ::testing::Test {
protected:
    ChatSidePanelTest()
    {
        window.resize(1000, 700);
        auto *column = new QWidget;
        host = new ChatSideHost(&side, column, &window);
    }
    // Reduced motion and the other display settings are shared by the whole process, so they are
    // put back for the next test. Widgets released with deleteLater are destroyed here rather than
    // in the middle of a later test.
    void TearDown() override
    {
        resetDisplaySettings();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Lays the host out at an area width inside the window.
    void layout(int areaWidth)
    {
        // The area is flush with the window's right edge: 820 px in the 1000 px window starts at x
        // = 180.
        host->setGeometry(window.width() - areaWidth, 0, areaWidth, window.height());
        // The first call alone shows the window; later calls just change the area's width. A
        // failed ASSERT in this helper leaves the helper, not the test that called it.
        if (!window.isVisible()) {
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        }
        QCoreApplication::processEvents();
    }
    // Starts the request without waiting for the panel to close, then runs the event loop once so
    // that the outcome can be checked right after the call. The builder lambda holds its own copy
    // of the kind.
    void request(const QString &kind, bool sheetOnPhone = false)
    {
        doz::detach(openChatPanel(
                        host, &side, [kind](PanelForm form) { return panel(kind, form); }, kind, sheetOnPhone),
                    "panel");
        QCoreApplication::processEvents();
    }
    QWidget *box() const { return host->panelBox(); }
    // Asks about visibility relative to the host, so the answer doesn't depend on whether the
    // window itself is on screen.
    bool boxShown() const { return box()->isVisibleTo(host); }
    // Returns the first dialog route found, which may be one that was popped but not yet
    // destroyed. A test that opens a second dialog has to search through all the routes.
    DialogRoute *dialog() const { return window.findChild<DialogRoute *>(); }

    // Slides run on the manual clock; dialogs, pages and sheets on the real one.
    void manualTime() { scoped = std::make_unique<ScopedClock>(clock); }

    // Declared before the scoped clock that refers to it, so it is destroyed after it.
    ManualClock clock;
    std::unique_ptr<ScopedClock> scoped;
    QWidget window;
    ChatSideController side;
    ChatSideHost *host;
};

} // namespace

TEST_F(ChatSidePanelTest, AWideAreaTogglesThePanelAtTheSideAndAnotherKindSlidesIn)
{
    // The clock is replaced before the first request, so each slide moves only when the test
    // advances it.
    manualTime();
    // 820 px is the narrowest area that still takes the panel beside the messages: 420 px go to
    // the panel and 400 px are left for the body.
    layout(820);
    request("pins");
    ASSERT_TRUE(side.panel());
    EXPECT_EQ(side.kind(), "pins");
    EXPECT_EQ(formOf(side.panel()), PanelForm::side);
    EXPECT_TRUE(boxShown());
    EXPECT_EQ(box()->objectName(), "chat-side-panel");
    EXPECT_EQ(box()->width(), 420);
    EXPECT_EQ(host->body()->width(), 400);
    clock.advance(ChatSideHost::kSlideMs);

    // Asking for the kind that is already open closes it: controller and box are both empty
    // afterwards.
    request("pins");
    EXPECT_FALSE(side.panel());
    EXPECT_FALSE(side.kind());
    EXPECT_FALSE(boxShown());

    request("pins");
    clock.advance(ChatSideHost::kSlideMs);
    // A QPointer turns null when its widget is destroyed, which is how the end of the replaced
    // panel is seen below.
    QPointer<QWidget> pins = side.panel();
    // The sheet flag makes no difference in a wide area: the plan still goes to the side.
    request("plan", true);
    EXPECT_EQ(side.kind(), "plan");
    EXPECT_EQ(host->slideOffset(), 1.0) << "the new kind starts off to the right";
    clock.advance(110);
    EXPECT_GT(host->slideOffset(), 0.0);
    EXPECT_LT(host->slideOffset(), 0.25) << "eased out: most of the way after half the time";
    // The offset is a fraction of the panel's 420 px width: 1.0 puts the panel wholly outside,
    // 0.25 would put it at x = 105, and 0 is its resting place.
    EXPECT_EQ(side.panel()->x(), int(std::lround(host->slideOffset() * 420)));
    clock.advance(110);
    EXPECT_EQ(host->slideOffset(), 0.0);
    EXPECT_EQ(side.panel()->x(), 0);
    // The deferred deletion has to be carried out by hand before the pointer can be checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(pins) << "the replaced panel goes";
    EXPECT_FALSE(dialog());
}

TEST_F(ChatSidePanelTest, WithReducedMotionThePanelIsInPlaceAtOnce)
{
    // Set before the request. No clock is advanced afterwards, so an offset of 0 can't come from a
    // slide that has finished.
    setReducedMotion(true);
    layout(900);
    request("plan");
    EXPECT_EQ(host->slideOffset(), 0.0);
    EXPECT_EQ(side.panel()->x(), 0);
}

TEST_F(ChatSidePanelTest, AnOpenPanelHidesWhileTheAreaIsNarrowAndSlidesInAgain)
{
    manualTime();
    layout(900);
    request("pins");
    clock.advance(ChatSideHost::kSlideMs);
    // One pixel below the limit hides the box, but the controller still holds the panel, so
    // widening needs no new request.
    layout(819);
    EXPECT_FALSE(boxShown());
    EXPECT_EQ(side.kind(), "pins") << "the controller keeps it";
    layout(820);
    EXPECT_TRUE(boxShown());
    // Coming back to 820 px starts a whole new slide from the right edge, although the earlier one
    // had ended.
    EXPECT_EQ(host->slideOffset(), 1.0);
    clock.advance(ChatSideHost::kSlideMs);
    EXPECT_EQ(host->slideOffset(), 0.0);
}

TEST_F(ChatSidePanelTest, ANarrowerAreaInAWideWindowOpensDialogs)
{
    // The area, not the window, rules out the side: 800 px is below 820 although the window has
    // 1000. The window's width then makes it a dialog and not a phone form.
    layout(800);
    request("pins");
    ASSERT_TRUE(dialog());
    QWidget *pins = dialog()->findChild<QWidget *>("pins-panel");
    ASSERT_TRUE(pins);
    EXPECT_EQ(formOf(pins), PanelForm::dialog);
    EXPECT_FALSE(side.panel());
    dialog()->pop();
    // The sheet flag applies to phone windows only, so the plan becomes a dialog here too.
    request("plan", true);
    QWidget *plan = nullptr;
    // The popped pins route may still be a child of the window, so every route is searched for the
    // plan instead of trusting the first.
    for (DialogRoute *route : window.findChildren<DialogRoute *>())
        plan = plan ? plan : route->findChild<QWidget *>("plan-panel");
    ASSERT_TRUE(plan);
    EXPECT_EQ(formOf(plan), PanelForm::dialog);
    EXPECT_FALSE(side.panel());
}

TEST_F(ChatSidePanelTest, ARequestBeforeTheFirstLayoutNeverOpensAtTheSide)
{
    // A wide window, but the host has not been laid out: its recorded width is 0.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // This controller is joined to no host, so nothing has reported a width to it. The width of 0
    // counts as too narrow, and the request falls back to a dialog in spite of the 1000 px window.
    ChatSideController fresh;
    EXPECT_EQ(fresh.width(), 0);
    doz::detach(openChatPanel(
                    &window, &fresh, [](PanelForm form) { return panel("pins", form); }, "pins"),
                "panel");
    QCoreApplication::processEvents();
    EXPECT_FALSE(fresh.panel());
    ASSERT_TRUE(dialog());
    EXPECT_EQ(formOf(dialog()->findChild<QWidget *>("pins-panel")), PanelForm::dialog);
}

TEST_F(ChatSidePanelTest, APhoneWindowShowsThePlanAsASheetAndThePinsAsAPage)
{
    RouteNavigator navigator;
    navigator.resize(639, 800);
    auto *page = new QWidget;
    auto *pageSide = new ChatSideController(page);
    auto *pageHost = new ChatSideHost(pageSide, new QWidget, page);
    navigator.push(new Route(page));
    navigator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    // Waits until the pushed route is the current one, so that the requests below start from a
    // settled navigator.
    ASSERT_TRUE(doz::test::spinUntil([&] { return Route::of(page) && Route::of(page)->isCurrent(); }));
    // The page has no layout of its own here, so the host gets its size by hand.
    pageHost->resize(639, 800);
    QCoreApplication::processEvents();

    doz::detach(openChatPanel(
                    pageHost, pageSide, [](PanelForm form) { return panel("plan", form); }, "plan", true),
                "plan");
    QCoreApplication::processEvents();
    auto *sheetRoute = navigator.window()->findChild<DialogRoute *>();
    ASSERT_TRUE(sheetRoute);
    QWidget *sheet = sheetRoute->findChild<QWidget *>("chat-panel-sheet");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(formOf(sheet->findChild<QWidget *>("plan-panel")), PanelForm::sheet);
    // 0.88 × 800 = 704, which leaves the sheet's top edge at y = 96.
    EXPECT_EQ(sheet->geometry(), QRect(0, 800 - 704, 639, 704)); // 88 % of 800, at the bottom
    // The sheet is popped and destroyed first, so that the pins request starts with the page alone
    // on the stack.
    sheetRoute->pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    doz::detach(openChatPanel(
                    pageHost, pageSide, [](PanelForm form) { return panel("pins", form); }, "pins"),
                "pins");
    QCoreApplication::processEvents();
    // The pins are pushed as a route of their own: the page is the first entry, the pins the
    // second.
    EXPECT_EQ(navigator.depth(), 2);
    QWidget *pins = navigator.findChild<QWidget *>("pins-panel");
    ASSERT_TRUE(pins);
    EXPECT_EQ(formOf(pins), PanelForm::fullScreen);
    ASSERT_TRUE(Route::of(pins));
    // Only one round of events has run since the request, so either state is accepted.
    EXPECT_TRUE(Route::of(pins)->isCurrent() || Route::of(pins)->isActive());
}

TEST_F(ChatSidePanelTest, TheConversationOpensItsPinsAndPlanBeside)
{
    doz::test::StateParts parts;
    AppState &state = *parts.state;
    state.setUser(doz::test::account(kSelf));
    state.chatsState().putWindow(kBot, {}, true);
    // A plan panel that asks about an item when named "ask" and closes when named anything else.
    struct StandInPlan : PlanPanelPart {
        QWidget *planPanel(AppState &, qint64, PanelForm form, PlanPanelHost &host) const override
        {
            auto *made = panel("plan", form);
            // The object name serves as a remote control: renaming the panel from the test
            // triggers one of the host's calls. The connection is made after panel() has set
            // "plan-panel", otherwise that first name would already ask to close. The host is
            // captured by reference and must outlive the panel.
            QObject::connect(made, &QObject::objectNameChanged, made, [&host](const QString &name) {
                if (name == "ask")
                    host.askAbout(QStringLiteral("Bước 2"));
                else
                    host.closePanel();
            });
            return made;
        }
    } plan;
    ConversationParts conversation;
    // The conversation parts keep a plain pointer, so the plan is declared outside the block in
    // which the screen lives.
    conversation.planPanels.append(&plan);
    {
        // The inner block destroys the screen while the state and the plan part it refers to still
        // exist; deletions it left behind are carried out after the block.
        ChatScreen screen(state, kBot, true, conversation);
        screen.resize(900, 640);
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        // Runs the frame now instead of waiting for the event loop, before the recorded width is
        // read.
        FrameClock::pumpFrame();
        EXPECT_EQ(screen.side().width(), 900);
        screen._openPins();
        EXPECT_EQ(screen.side().kind(), "pins");
        EXPECT_TRUE(screen.sideHost()->panelBox()->isVisibleTo(&screen));
        // The stand-in pins panel closes the side through its close button.
        QTest::mouseClick(screen.findChild<QWidget *>("pins-panel-close"), Qt::LeftButton);
        EXPECT_FALSE(screen.side().kind());

        screen._openPlan();
        ASSERT_EQ(screen.side().kind(), "plan");
        screen.side().panel()->setObjectName("ask");
        EXPECT_EQ(screen.composer()->text(), "Bước 2") << "asking about an item fills the composer";
        EXPECT_EQ(screen.side().kind(), "plan") << "at the side, asking keeps the panel";
        screen.side().panel()->setObjectName("close");
        EXPECT_FALSE(screen.side().kind());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace chat_side_panel_test
