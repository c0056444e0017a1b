/*
 * Drives page routes, popup menus, confirm dialogs and back-history entries in one 400 × 300
 * window and checks which of them answers a back request first. SetUp leaves a plain page at the
 * bottom of the navigator, so depth 1 means that everything a test pushed is gone, and pushScreen
 * raises it to 2. Two kinds of time matter: clock.advance moves the animations, while
 * processEvents runs the event-loop turn in which a closed menu or a new history entry settles.
 * Many neighbouring steps look alike and differ only in which of the two has passed between them.
 */
#include "fixture.h"

#include "widgets/controls/dialog_route.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPointingDevice>
#include <QPushButton>

using namespace doz;
using doz::test::WindowTest;

namespace {

// A page with one menu behind a button, guarded like every screen.
class Screen : public QWidget {
public:
    Screen()
    {
        auto *layout = new QHBoxLayout(this);
        button = new QPushButton("⋯", this);
        field = new QPushButton("field", this);
        layout->addWidget(button);
        layout->addWidget(field);
        // Both controllers are watched by one guard, which is what lets it refuse the second menu
        // while the first is open.
        guard = new MenuGuard(this);
        menu = guard->watch(new MenuController(this));
        other = guard->watch(new MenuController(this));
        menu->menu()->addAction("Ghim");
        other->menu()->addAction("Xoá");
        guard->anchor(menu, button);
        guard->anchor(other, field);
        // The menu tests need both calls: Escape inside the page closes an open menu before it
        // counts as Back, and the route refuses pops and swipes until the menu has settled.
        guard->escapeCloses(this);
        guard->keepsRoute(this);
    }
    QPushButton *button;
    QPushButton *field;
    MenuGuard *guard;
    MenuController *menu;
    MenuController *other;
};

class RouteTest : public WindowTest {
protected:
    // The base SetUp must run first because the layout is built on its window. The resize and the
    // pending events are handled before the first push, so pages enter a navigator that already
    // has its final size.
    void SetUp() override
    {
        WindowTest::SetUp();
        auto *layout = new QHBoxLayout(window.get());
        // Without margins the navigator fills the window, so page and window coordinates agree: a
        // page at rest maps to (0, 0) and an entering one starts at x = 400.
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new RouteNavigator;
        back = new DesktopBackNavigation(navigator);
        // The back widget only reports the request; desktopBack decides what it does. Passing back
        // as the context object ends the connection when that widget is destroyed.
        QObject::connect(back, &DesktopBackNavigation::backRequested, back, [this] { desktopBack(navigator); });
        layout->addWidget(back);
        window->resize(400, 300);
        QCoreApplication::processEvents();
        // The bottom page is a plain Route on purpose: it can't be swiped and is never popped,
        // which several tests rely on.
        navigator->push(new Route(new QWidget));
    }
    // Returns with the slide-in finished, since a page that is still arriving refuses to be
    // swiped. The returned pointer must not be used once the route has been popped and deleted.
    SwipeBackRoute *pushScreen(Screen **screen = nullptr)
    {
        auto *page = new Screen;
        if (screen)
            *screen = page;
        auto *route = new SwipeBackRoute(page);
        navigator->push(route);
        clock.advance(Route::kTransitionMs);
        return route;
    }
    // Sends the press straight to the widget, past the window system, so an open popup doesn't get
    // it first. A press that no widget accepts climbs through the parents, which is how it can
    // reach the back handling from a button deep in the page.
    void escape(QWidget *to)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(to, &press);
    }

    RouteNavigator *navigator = nullptr;
    DesktopBackNavigation *back = nullptr;
};

} // namespace

// ------------------------------------------------------------------------------------ menus

TEST_F(RouteTest, OneMenuAtATime)
{
    // Toggling a second menu while one is open does nothing at all: it neither opens the second
    // nor closes the first. Only toggling the open one closes it.
    Screen *screen;
    pushScreen(&screen);
    screen->guard->toggle(screen->menu);
    ASSERT_TRUE(screen->menu->isOpen());
    EXPECT_TRUE(screen->menu->menu()->isVisible()); // a real popup menu
    screen->guard->toggle(screen->other);
    EXPECT_TRUE(screen->menu->isOpen());
    EXPECT_FALSE(screen->other->isOpen());
    screen->guard->toggle(screen->menu);
    EXPECT_FALSE(screen->menu->isOpen());
}

TEST_F(RouteTest, OutsideClickOnlyClosesTheMenu)
{
    Screen *screen;
    pushScreen(&screen);
    int clicks = 0;
    QObject::connect(screen->field, &QPushButton::clicked, [&] { ++clicks; });
    screen->guard->toggle(screen->menu);
    // Through the window system, as a real click arrives (the popup sees it first).
    const QPoint at = screen->field->mapTo(window.get(), screen->field->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(screen->menu->isOpen());
    EXPECT_EQ(clicks, 0);
    // The first click was spent on closing the popup and never reached the button below it; the
    // same click at the same point now does.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_EQ(clicks, 1);
}

TEST_F(RouteTest, BackDuringAMenuOrInTheTurnItClosedIsRefused)
{
    Screen *screen;
    pushScreen(&screen);
    screen->guard->toggle(screen->menu);
    // settled stays false while a menu is open and for the rest of the turn in which it closes.
    // Without that extra wait, one press that both closes the menu and asks for Back would take
    // the page away as well.
    EXPECT_FALSE(screen->guard->settled());

    navigator->maybePop(); // refused, and it closes the menu
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_FALSE(screen->menu->isOpen());
    navigator->maybePop(); // the same turn as the close: still refused
    EXPECT_EQ(navigator->depth(), 2);

    QCoreApplication::processEvents(); // the next turn
    EXPECT_TRUE(screen->guard->settled());
    navigator->maybePop();
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(RouteTest, EscapeClosesTheMenuFirstThenPopsThePage)
{
    Screen *screen;
    pushScreen(&screen);
    screen->guard->toggle(screen->menu);
    escape(screen->field); // the screen's own Escape handling closes the menu, nothing more
    EXPECT_FALSE(screen->menu->isOpen());
    // Lets the guard settle. Without this turn the second Escape would be refused as Back, just
    // like a pop in the same turn as the close.
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator->depth(), 2);
    escape(screen->field); // nothing claims it now: Back
    EXPECT_EQ(navigator->depth(), 1);

    // The same through the window system: the open popup takes the key first.
    pushScreen(&screen);
    screen->guard->toggle(screen->menu);
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(screen->menu->isOpen());
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator->depth(), 2);
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(RouteTest, EscapeRunsClearTextWhenNoMenuIsOpen)
{
    Screen *screen;
    pushScreen(&screen);
    int cleared = 0;
    // With no menu open, Escape popped the page in the previous test. The difference here is the
    // connected listener: it makes the guard claim the key, so the page stays.
    QObject::connect(screen->guard, &MenuGuard::clearTextRequested, screen->guard, [&] { ++cleared; });
    escape(screen->field);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(navigator->depth(), 2);
}

TEST_F(RouteTest, CloseOpenMenusReachesEveryScreen)
{
    Screen *first;
    Screen *second;
    pushScreen(&first);
    pushScreen(&second);
    // The result tells whether any menu was closed, so it is false both before the first opens and
    // after the last closes.
    EXPECT_FALSE(MenuGuard::closeOpenMenus());
    first->guard->toggle(first->menu);
    // The one-menu rule holds within a guard, not between guards, so the covered page and the top
    // page can each have a menu open. The static call has to find both.
    second->guard->toggle(second->menu);
    ASSERT_TRUE(first->menu->isOpen() && second->menu->isOpen());
    EXPECT_TRUE(MenuGuard::closeOpenMenus());
    EXPECT_FALSE(first->menu->isOpen());
    EXPECT_FALSE(second->menu->isOpen());
    EXPECT_FALSE(MenuGuard::closeOpenMenus());
}

TEST_F(RouteTest, UnlessOpenAndTheBarrier)
{
    Screen *screen;
    pushScreen(&screen);
    int taps = 0;
    // Wraps the callback so that it runs only while no menu is open: the first tap counts, the
    // second is dropped, and taps ends at 1.
    auto tap = screen->guard->unlessOpen([&] { ++taps; });
    QWidget *barrier = screen->guard->covers(screen->field);
    EXPECT_EQ(barrier->objectName(), "menu-guard-barrier");
    EXPECT_FALSE(barrier->isVisible());
    tap();
    screen->guard->toggle(screen->menu);
    EXPECT_TRUE(barrier->isVisible());
    tap();
    EXPECT_EQ(taps, 1);
    screen->guard->closeAll();
    // The barrier is checked after the turn that follows the close, when the guard has settled.
    QCoreApplication::processEvents();
    EXPECT_FALSE(barrier->isVisible());
}

// ----------------------------------------------------------------------------------- swipe

TEST_F(RouteTest, ReleaseDecidesAndSettlesInTime)
{
    // At 1 page width per second or more, the direction of the fling decides. Below that the
    // position does: a value of 0.5 or less pops, anything above stays. A value of 1.0 is a page
    // fully in, 0.0 one fully out.
    struct Case {
        double value; // where the page is at release
        double velocity;
        bool pops;
        qint64 settleMs;
    };
    // The settle time is 320 ms times the distance left, rounded, with a floor of 60. A popped
    // page still has its value to travel, a kept one the rest up to 1.0: from 0.3 back to 1.0 is
    // 0.7 × 320 = 224.
    const Case cases[] = {
        {1.0, 1.0, true, 320},                            // a fling right pops
        {0.3, -1.0, false, 224},                          // a fling left keeps even past half
        {0.5, 0.0, true, 160},   {0.51, 0.0, false, 157}, // round(0.49 × 320) = 156.8
        {0.1, 0.5, true, 60},                             // max(60, 32)
        {0.95, 0.99, false, 60},                          // max(60, 16)
    };
    for (const Case &c : cases) {
        SwipeBackRoute *route = pushScreen();
        // Becomes null when the route is deleted, so the deletion can be checked without touching
        // the dead object.
        QPointer<SwipeBackRoute> alive(route);
        ASSERT_TRUE(route->canSwipe());
        ASSERT_TRUE(route->dragStart());
        EXPECT_TRUE(navigator->userGestureInProgress());
        // The argument is how far to move out, as a fraction of the page: starting from 1.0, an
        // update of 0.7 leaves the value at 0.3.
        route->dragUpdate(1.0 - c.value);
        ASSERT_NEAR(route->animation()->value(), c.value, 1e-9);
        route->dragEnd(c.velocity);
        // The depth drops at release, before the page has slid away; the route object stays alive
        // until the animation ends.
        EXPECT_EQ(navigator->depth(), c.pops ? 1 : 2) << c.value << " " << c.velocity;
        // Stops one millisecond short, so the next step pins the end of the animation to the exact
        // millisecond.
        clock.advance(c.settleMs - 1);
        EXPECT_TRUE(route->animation()->isRunning()) << c.value;
        EXPECT_TRUE(navigator->userGestureInProgress());
        clock.advance(1);
        // deleteLater is carried out by the event loop, which the test body doesn't return to, so
        // pending deletions are flushed by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(navigator->userGestureInProgress()) << c.value;
        if (c.pops) {
            EXPECT_FALSE(alive);
        } else {
            EXPECT_DOUBLE_EQ(route->animation()->value(), 1.0);
            // A kept page is popped here so that the next case starts from depth 1 again.
            navigator->pop();
            clock.advance(Route::kTransitionMs);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(navigator->depth(), 1);
    }
}

// The argument is the share of the page still to travel. The floor of 60 ms holds up to 60 / 320 =
// 0.1875, which is why 0.0 and 0.1 give the same time.
TEST_F(RouteTest, SettleDurations)
{
    EXPECT_EQ(SwipeBackRoute::settleMs(0.0), 60);
    EXPECT_EQ(SwipeBackRoute::settleMs(0.1), 60);
    EXPECT_EQ(SwipeBackRoute::settleMs(0.5), 160);
    EXPECT_EQ(SwipeBackRoute::settleMs(0.5015625), 161); // 160.5 rounds away from zero
    EXPECT_EQ(SwipeBackRoute::settleMs(1.0), 320);
}

TEST_F(RouteTest, WhenAPageCannotBeSwiped)
{
    EXPECT_FALSE(qobject_cast<SwipeBackRoute *>(navigator->top())); // the first page is a plain route
    auto *first = new SwipeBackRoute(new QWidget);
    // A separate navigator makes this swipeable route the first page, so the refusal comes from
    // its position and not from its type.
    RouteNavigator alone;
    alone.push(first);
    EXPECT_FALSE(first->canSwipe()); // the first page of its navigator

    Screen *screen;
    SwipeBackRoute *route = pushScreen(&screen);
    EXPECT_TRUE(route->canSwipe());
    screen->guard->toggle(screen->menu);
    EXPECT_FALSE(route->canSwipe()); // a menu is open
    screen->guard->closeAll();
    EXPECT_FALSE(route->canSwipe()); // still settling
    QCoreApplication::processEvents();
    EXPECT_TRUE(route->canSwipe());

    navigator->push(new SwipeBackRoute(new QWidget));
    // Part way through the transition, neither page can be swiped: the lower one is being covered
    // and the upper one hasn't arrived. The 200 ms further down complete the slide.
    clock.advance(100);
    EXPECT_FALSE(route->canSwipe());                                            // a page is arriving above it
    EXPECT_FALSE(qobject_cast<SwipeBackRoute *>(navigator->top())->canSwipe()); // not fully in yet
    clock.advance(200);
    EXPECT_FALSE(route->canSwipe()); // covered
    navigator->pop();
    clock.advance(Route::kTransitionMs);
    EXPECT_TRUE(route->canSwipe());

    // Enabled from the start, yet it holds its entry only from the next turn, hence the
    // processEvents before the check.
    BackHistoryScope scope(screen->field, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(route->canSwipe()); // a history entry
}

TEST_F(RouteTest, MouseDragNeverMovesAPage)
{
    Screen *screen;
    SwipeBackRoute *route = pushScreen(&screen);
    QWidget *page = route->page();
    QTest::mousePress(page, Qt::LeftButton, {}, QPoint(20, 150));
    // Nine moves from 40 to 360, 10 ms apart, cross 340 px in 90 ms. That is about 9.4 page widths
    // per second, far above the fling limit, so only the kind of pointer can keep the page in
    // place.
    for (int x = 40; x <= 380; x += 40) {
        clock.advance(10);
        QTest::mouseMove(page, QPoint(x, 150));
    }
    QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(380, 150));
    // Longer than the longest settle time of 320 ms, so a movement started by mistake would have
    // finished and would show in the checks.
    clock.advance(400);
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_DOUBLE_EQ(route->animation()->value(), 1.0);
    EXPECT_EQ(page->mapTo(window.get(), QPoint(0, 0)), QPoint(0, 0));
}

TEST_F(RouteTest, TouchFlingPopsAndATouchTapStillClicks)
{
    // Static, so repeated runs in one process share a single touch device instead of creating
    // another each time.
    static QPointingDevice *device = QTest::createTouchDevice();
    Screen *screen;
    SwipeBackRoute *route = pushScreen(&screen);
    int clicks = 0;
    QObject::connect(screen->field, &QPushButton::clicked, [&] { ++clicks; });

    const QPoint fieldCentre = screen->field->mapTo(window.get(), screen->field->rect().center());
    // Each touchEvent call makes a temporary sequence that sends its event when destroyed at the
    // end of the statement, so press and release arrive as two separate events.
    QTest::touchEvent(window.get(), device).press(0, fieldCentre);
    QTest::touchEvent(window.get(), device).release(0, fieldCentre);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(navigator->depth(), 2);

    QTest::touchEvent(window.get(), device).press(0, QPoint(20, 150));
    int x = 20;
    // The finger covers 150 of 400 px, which leaves the page at about 0.625. That is past half, so
    // position alone would keep it and the pop below must come from speed.
    for (int step = 0; step < 5; ++step) {
        clock.advance(20);
        x += 30;
        QTest::touchEvent(window.get(), device).move(0, QPoint(x, 150));
    }
    EXPECT_LT(route->animation()->value(), 1.0); // the page follows the finger
    QTest::touchEvent(window.get(), device).release(0, QPoint(x, 150));
    EXPECT_EQ(navigator->depth(), 1); // 150 px in 100 ms on a 400 px page: 3.75 widths/s
    EXPECT_EQ(clicks, 1);
}

// ------------------------------------------------------------------------------ back handling

TEST_F(RouteTest, EscapeUnderADialogPopsNothing)
{
    Screen *screen;
    pushScreen(&screen);
    QList<bool> answers;
    auto *dialog = ConfirmDialog::open(screen, "Rời nhóm?", "", "Rời", {});
    QObject::connect(dialog, &ConfirmDialog::answered, dialog, [&](bool a) { answers.append(a); });
    escape(back); // the root passes it on while a dialog is on top
    EXPECT_EQ(navigator->depth(), 2);
    // Focus is inside the open dialog, so Escape answers it with false. The single entry in
    // answers and the unchanged depth show that the key isn't also used as Back.
    escape(QApplication::focusWidget());
    EXPECT_EQ(answers, QList<bool>{false});
    clock.advance(Route::kTransitionMs);
    EXPECT_EQ(navigator->depth(), 2);
    Q_UNUSED(dialog);

    // The dialog has finished leaving, so focus is back where an unclaimed key can reach the back
    // handling.
    escape(QApplication::focusWidget()); // now Back
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(RouteTest, MouseBackButtonGoesBack)
{
    Screen *screen;
    pushScreen(&screen);
    // The click lands on a button inside the page rather than on the navigation widget and must
    // still count as Back.
    QTest::mouseClick(screen->field, Qt::BackButton);
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(RouteTest, TabStaysInsideTheDialog)
{
    auto *dialog = ConfirmDialog::open(window.get(), "Chặn?", "", "Chặn", {});
    QWidget *cancel = dialog->findChild<QWidget *>("confirm-cancel");
    QWidget *ok = dialog->findChild<QWidget *>("confirm-ok");
    QList<QWidget *> seen;
    // Four presses over two buttons go round twice, which shows that focus wraps inside the dialog
    // instead of reaching the window behind it.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << QApplication::focusWidget();
    }
    EXPECT_EQ(seen, (QList<QWidget *>{cancel, ok, cancel, ok}));
}

TEST_F(RouteTest, DialogsFromInsideAScopeCoverAndCentreOnItOnly)
{
    // A side column of the window marked as the scope; a button inside it opens the dialogs.
    auto *column = new QWidget(window.get());
    column->setGeometry(240, 20, 150, 260);
    markDialogScope(column);
    // The extra level means the lookup has to climb past a plain parent to find the marked column.
    // With no marked ancestor it ends at the window, as the second check shows.
    auto *inner = new QWidget(column);
    auto *opener = new QPushButton("x", inner);
    column->show();
    EXPECT_EQ(dialogScopeOf(opener), column);
    EXPECT_EQ(dialogScopeOf(window.get()), window.get());

    auto *card = new QWidget;
    // The callback gets the size of the scope, not of the window: 150 × 260 less 20 each way gives
    // a card of 130 × 240 at (10, 10).
    auto *route = new DialogRoute(opener, card, [](QSize area) { return QRect(QPoint(10, 10), area - QSize(20, 20)); });
    EXPECT_EQ(route->parentWidget(), column);
    EXPECT_EQ(route->geometry(), column->rect());
    EXPECT_EQ(card->geometry(), QRect(10, 10, 130, 240));
    route->pop();

    // confirmKey replaces the default object name of the confirm button, so "remove" is found and
    // "confirm-ok" is not.
    auto *confirm = ConfirmDialog::open(opener, "Mời An ra khỏi cuộc gọi?", "", "Mời ra", {.confirmKey = "remove"});
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->parentWidget(), column);
    EXPECT_TRUE(column->rect().contains(confirm->card()->geometry())) << confirm->card()->geometry().x();
    // QRect::center works in whole pixels, so centring may be off by one.
    EXPECT_NEAR(confirm->card()->geometry().center().x(), column->rect().center().x(), 1);
    EXPECT_TRUE(confirm->findChild<QWidget *>("remove"));
    EXPECT_FALSE(confirm->findChild<QWidget *>("confirm-ok"));
    // An empty message leaves the label in place but hidden. isVisibleTo asks about the label
    // within the dialog, whether or not the dialog itself is on screen.
    EXPECT_FALSE(confirm->findChild<QWidget *>("confirm-message")->isVisibleTo(confirm));
    confirm->dismiss();

    // Outside the scope the window is covered as before.
    auto *plain = ConfirmDialog::open(back, "Rời nhóm?", "Bạn sẽ không nhận tin nữa.", "Rời", {});
    EXPECT_EQ(plain->parentWidget(), window.get());
    plain->dismiss();
}

TEST_F(RouteTest, HistoryScopeClosesItsPaneFirst)
{
    Screen *screen;
    pushScreen(&screen);
    int closed = 0;
    auto *scope = new BackHistoryScope(screen->field, true);
    QObject::connect(scope, &BackHistoryScope::backTaken, scope, [&] { ++closed; });
    EXPECT_FALSE(scope->hasEntry()); // from the next turn on
    QCoreApplication::processEvents();
    EXPECT_TRUE(scope->hasEntry());

    // The entry takes this back request: the pane's handler runs once and the page stays.
    desktopBack(navigator);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_FALSE(scope->hasEntry());

    // The entry was used up although the scope is still enabled, so switching it off and on asks
    // for a new one.
    scope->setEnabled(false);
    scope->setEnabled(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(scope->hasEntry());
    scope->setEnabled(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(scope->hasEntry()); // removed without running onBack
    EXPECT_EQ(closed, 1);

    // With no entry left the same call reaches the navigator and pops the page.
    desktopBack(navigator);
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_FALSE(navigator->maybePop()); // the first page never pops
}

TEST_F(RouteTest, PushSlidesInAndPopHandsBackTheResult)
{
    auto *page = new QWidget;
    auto *route = new SwipeBackRoute(page);
    QVariant result;
    QObject::connect(route, &Route::finished, [&](const QVariant &r) { result = r; });
    navigator->push(route);
    EXPECT_EQ(page->mapTo(navigator, QPoint(0, 0)).x(), 400); // enters from the right edge
    clock.advance(150);
    const int midway = page->mapTo(navigator, QPoint(0, 0)).x();
    // Only the range is checked, so the test doesn't depend on the easing curve.
    EXPECT_GT(midway, 0);
    EXPECT_LT(midway, 400);
    QWidget *below = navigator->routes().first()->page();
    EXPECT_LT(below->mapTo(navigator, QPoint(0, 0)).x(), 0); // drifts left
    clock.advance(150);
    EXPECT_EQ(page->mapTo(navigator, QPoint(0, 0)).x(), 0);

    // The value travels as a QVariant and arrives with the finished signal. The page below must
    // also have undone its drift.
    navigator->pop(42);
    clock.advance(Route::kTransitionMs);
    EXPECT_EQ(result.toInt(), 42);
    EXPECT_EQ(below->mapTo(navigator, QPoint(0, 0)).x(), 0);
}

TEST_F(RouteTest, AFadingRouteStaysInPlaceAndLeavesThePageBelowAsItWas)
{
    QWidget *below = navigator->top()->page();
    auto *page = new QWidget;
    auto *route = new Route(page);
    // The first number is the fade-in time, the second the fade-out: the effect is gone after 90 +
    // 90 ms, and finished comes at 139 + 1.
    route->setFade(180, 140);
    navigator->push(route);
    // The opacity effect sits on the widget the navigator wraps around a page, not on the page, so
    // the checks look at the parent.
    const auto frameOf = [](QWidget *p) { return p->parentWidget(); };
    clock.advance(90);
    // Half in: in place, partly transparent; the page below neither drifts nor darkens.
    EXPECT_EQ(page->mapTo(window.get(), QPoint()), below->mapTo(window.get(), QPoint()));
    EXPECT_TRUE(frameOf(page)->graphicsEffect());
    clock.advance(90);
    EXPECT_FALSE(frameOf(page)->graphicsEffect());
    EXPECT_TRUE(frameOf(below)->isVisible()); // not opaque: the page below still shows
    EXPECT_EQ(below->mapTo(window.get(), QPoint()), QPoint(0, 0));

    bool finished = false;
    QObject::connect(route, &Route::finished, [&] { finished = true; });
    ASSERT_TRUE(navigator->maybePop());
    clock.advance(139);
    EXPECT_FALSE(finished);
    clock.advance(1);
    EXPECT_TRUE(finished);
}
