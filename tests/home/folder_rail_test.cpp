/*
 * Drives a FolderRail in a shown window with synthetic mouse and enter events and checks what
 * comes back. Choices and orders land in the fake RailFolders, while taps on faces and on the
 * settings button arrive as signals that the fixture records. The fake sends no news of its own
 * changes, so a test that alters its data calls rebuild() or setTab() before looking at the rail
 * again. The fake goes into homeParts before the rail is built. Items are looked up by object
 * name, and a null result is how a test sees that a folder has no item.
 */
#include "shell_fixture.h"

#include "engine/clock.h"
#include "home/ui/folder_rail.h"
#include "widgets/controls/menu_guard.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

using namespace doz;

namespace {

// The folders the rail sees: those of a section, the selection, and what it wrote.
struct FakeFolders : RailFolders {
    std::map<HomeTab, QList<ChatFolder>> shown;
    std::optional<qint64> selectedId;
    // An entry of nullopt is the step back to all chats. Tests compare the whole list, so one call
    // too many fails as well as a missing one.
    QList<std::optional<qint64>> selects;
    QList<QList<qint64>> orders;

    QList<ChatFolder> shownIn(HomeTab tab) const override
    {
        // Looked up with find() because operator[] would insert an entry and cannot be used in a
        // const method. A tab without an entry shows no folders, which is how the people tab stays
        // empty.
        const auto it = shown.find(tab);
        return it == shown.end() ? QList<ChatFolder>{} : it->second;
    }
    // Folder 2 alone has unread messages, so a single unread mark, folder-rail-unread-2, can be
    // expected.
    TabUnread unreadIn(HomeTab, qint64 id) const override { return id == 2 ? TabUnread{4, true} : TabUnread{}; }
    std::optional<qint64> selected() const override { return selectedId; }
    // Also moves the selection, so the rail's next call of selected() sees its own choice. The
    // second click in TheCurrentFaceGoesBackToAllThenScrolls depends on this.
    void select(std::optional<qint64> id) override
    {
        selects.append(id);
        selectedId = id;
    }
    // Records only: the shown list keeps its order, so each case of the drop test starts again
    // from 1, 2, 3.
    void orderShown(QList<qint64> ids) override { orders.append(ids); }
};

ChatFolder folder(qint64 id, const QString &title)
{
    ChatFolder f;
    f.id = id;
    f.title = title;
    return f;
}

class FolderRailTest : public doz::test::ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // The third title is too long for the rail and gets cut there, which the tooltip test
        // needs.
        fake.shown[HomeTab::bot] = {folder(1, "Việc"), folder(2, "Nhà"), folder(3, "Bạn học cũ thời đại học")};
        homeParts.railFolders = &fake;
        window = std::make_unique<QWidget>();
        window->resize(400, 600);
        guard = new MenuGuard(window.get());
        rail = new FolderRail(*state, guard, homeParts, window.get());
        QObject::connect(rail, &FolderRail::tabTapped, [this](HomeTab tab) { tabs.append(tab); });
        QObject::connect(rail, &FolderRail::settingsRequested, [this] { ++settings; });
        QObject::connect(rail, &FolderRail::manageRequested, [this] { ++manage; });
        rail->setGeometry(0, 0, FolderRail::kWidth, 600);
        rail->setTab(HomeTab::bot, {});
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Lets pending layout and show events run, so that the positions the tests measure are
        // final.
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // A test may end with a menu still open; it is closed while the window it was opened from
        // still exists.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        // The rail works on the state and homeParts of ShellTest, so it has to go before the base
        // fixture takes those down.
        window.reset();
        ShellTest::TearDown();
    }
    QWidget *item(qint64 id) const { return rail->findChild<QWidget *>(QStringLiteral("folder-rail-%1").arg(id)); }
    // A missing widget and a hidden one both count as not shown. Visibility is asked relative to
    // the rail, so it does not depend on the window itself.
    bool shownInRail(const QString &key) const
    {
        const QWidget *w = rail->findChild<QWidget *>(key);
        return w && w->isVisibleTo(rail);
    }
    // The point is in the target's own coordinates and may lie outside it, as it does for a widget
    // that holds the mouse during a drag. A move has no button of its own in Qt, so the pressed
    // ones travel in held.
    void mouse(QWidget *target, QEvent::Type type, QPoint at, Qt::MouseButtons held)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    // Drags the folder's item by dy pixels and, when told, lets it go there.
    void drag(qint64 id, int dy, bool release = true)
    {
        QWidget *from = item(id);
        const QPoint start(from->width() / 2, from->height() / 2);
        mouse(from, QEvent::MouseButtonPress, start, Qt::LeftButton);
        // One pixel past the drag threshold, so the drag has begun before the long move. With a
        // distance of 10 this move is 11 pixels.
        mouse(from, QEvent::MouseMove, start + QPoint(0, QApplication::startDragDistance() + 1), Qt::LeftButton);
        mouse(from, QEvent::MouseMove, start + QPoint(0, dy), Qt::LeftButton);
        if (release)
            mouse(from, QEvent::MouseButtonRelease, start + QPoint(0, dy), Qt::NoButton);
    }

    FakeFolders fake;
    std::unique_ptr<QWidget> window;
    MenuGuard *guard = nullptr;
    FolderRail *rail = nullptr;
    QList<HomeTab> tabs;
    int settings = 0;
    int manage = 0;
};

} // namespace

TEST_F(FolderRailTest, SettingsButtonAndNothingOfFoldersWhenNoneIsShown)
{
    auto *menu = rail->findChild<QAbstractButton *>("rail-menu");
    ASSERT_NE(menu, nullptr);
    // The settings are always there to open, with or without the features' sections.
    ASSERT_TRUE(menu->isVisibleTo(rail));
    EXPECT_EQ(menu->toolTip(), "Cài đặt");
    QTest::mouseClick(menu, Qt::LeftButton);
    EXPECT_EQ(settings, 1);
    EXPECT_TRUE(shownInRail("folder-rail-divider"));
    EXPECT_TRUE(shownInRail("folder-rail-edit"));
    EXPECT_TRUE(shownInRail("folder-rail-unread-2"));

    // No events run between this call and the checks, so the old items must be out of reach by
    // name at once.
    rail->setTab(HomeTab::people, {});
    EXPECT_FALSE(shownInRail("folder-rail-divider"));
    EXPECT_FALSE(shownInRail("folder-rail-edit"));
    EXPECT_EQ(item(1), nullptr);
}

// With a folder selected, a click on the current tab's face clears the selection and reports no
// tap. Once nothing is selected, the same click reports the tab, and the face of another tab does
// so as well.
TEST_F(FolderRailTest, TheCurrentFaceGoesBackToAllThenScrolls)
{
    fake.selectedId = 2;
    rail->rebuild();
    auto *face = rail->findChild<HomeTabFace *>("home-tab-bot");
    QTest::mouseClick(face, Qt::LeftButton);
    EXPECT_EQ(fake.selects, QList<std::optional<qint64>>{std::nullopt});
    EXPECT_TRUE(tabs.isEmpty());
    QTest::mouseClick(face, Qt::LeftButton);
    EXPECT_EQ(tabs, QList<HomeTab>{HomeTab::bot});
    QTest::mouseClick(rail->findChild<HomeTabFace *>("home-tab-people"), Qt::LeftButton);
    EXPECT_EQ(tabs, (QList<HomeTab>{HomeTab::bot, HomeTab::people}));
}

TEST_F(FolderRailTest, DroppingReordersAndOntoItselfDoesNothing)
{
    struct Case {
        qint64 dragged;
        qint64 over; // 0: the end target
        QList<QList<qint64>> orders;
    };
    const QList<Case> cases{
        {3, 1, {{3, 1, 2}}}, // before the first: first
        {1, 0, {{2, 3, 1}}}, // the end target: last
        {2, 2, {}},          // onto itself: nothing
    };
    for (const Case &c : cases) {
        fake.orders.clear();
        // Starts the round with freshly built items and a settled layout, since the distance below
        // is measured from their places.
        rail->rebuild();
        QCoreApplication::processEvents();
        QWidget *from = item(c.dragged);
        QWidget *target = c.over ? item(c.over) : rail->findChild<QWidget *>("folder-rail-end");
        // The distance between the two centres in window coordinates, negative when the target is
        // higher up. A pointer pressed on the item's centre and moved by dy ends on the target's
        // centre.
        const int dy = target->mapTo(window.get(), QPoint(0, target->height() / 2)).y()
                       - from->mapTo(window.get(), QPoint(0, from->height() / 2)).y();
        // Kept held so that the lifted image and the line can be looked at. In the case 2 onto 2,
        // dy is 0: the first move starts the drag and the second brings the pointer back.
        drag(c.dragged, dy, false);
        QWidget *lifted = window->findChild<QWidget *>("folder-rail-lifted");
        ASSERT_NE(lifted, nullptr) << c.dragged;
        EXPECT_TRUE(shownInRail("folder-rail-drop-line") == (c.dragged != c.over)) << c.dragged;
        mouse(from, QEvent::MouseButtonRelease, QPoint(from->width() / 2, from->height() / 2 + dy), Qt::NoButton);
        EXPECT_EQ(fake.orders, c.orders) << c.dragged;
        // The list of choices is not cleared between rounds, so this covers the earlier drags too.
        EXPECT_TRUE(fake.selects.isEmpty()) << "a drag is no press";
    }
}

TEST_F(FolderRailTest, TheLiftedImageStandsFiftySixRightOfItsPlace)
{
    // The pointer moves straight down by 20, so a sideways offset can come only from the lift. The
    // vertical offset counts from the press, not from where the drag began.
    drag(1, 20, false);
    QWidget *lifted = window->findChild<QWidget *>("folder-rail-lifted");
    ASSERT_NE(lifted, nullptr);
    const QPoint itemAt = item(1)->mapTo(window.get(), QPoint(0, 0));
    const QPoint liftedFace = lifted->pos() + QPoint(12, 8); // the face inside its shadow room
    EXPECT_EQ(liftedFace.x() - itemAt.x(), FolderRail::kLiftShift);
    EXPECT_EQ(liftedFace.y() - itemAt.y(), 20);
    // Ends the drag, so the rail is not torn down in the middle of one.
    mouse(item(1), QEvent::MouseButtonRelease, QPoint(10, 10), Qt::NoButton);
}

TEST_F(FolderRailTest, ALongNameShowsWholeBesideTheRailAfterThreeHundredMilliseconds)
{
    // Time moves only by advance(), so nothing here really waits. The clock is declared before the
    // scope that uses it and therefore outlives it.
    ManualClock clock;
    ScopedClock scoped(clock);
    EXPECT_FALSE(rail->cut("Việc"));
    EXPECT_TRUE(rail->cut("Bạn học cũ thời đại học"));

    QEnterEvent enterShort(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(item(1), &enterShort);
    // Far beyond the delay, so the missing tooltip is due to the name fitting and not to the time.
    clock.advance(1000);
    EXPECT_EQ(rail->tip(), nullptr);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(item(3), &enter);
    clock.advance(299);
    EXPECT_EQ(rail->tip(), nullptr);
    clock.advance(1);
    ASSERT_NE(rail->tip(), nullptr);
    const QRect itemRect(item(3)->mapTo(window.get(), QPoint(0, 0)), item(3)->size());
    // QRect::right() is the last column inside the rectangle, hence the + 1 to reach the edge; the
    // gap is 12.
    EXPECT_EQ(rail->tip()->x(), itemRect.right() + 1 + 12);

    // Placed beside the item, kept 4 px inside the window at the top and the bottom.
    const QList<std::tuple<QRect, int, int>> cases{
        {QRect(4, 100, 68, 60), 600, 115}, // centred on the item
        {QRect(4, 0, 68, 20), 600, 4},     // kept off the top
        {QRect(4, 590, 68, 20), 600, 566}, // and off the bottom
        {QRect(4, 0, 68, 20), 20, 4},      // a window lower than the tooltip: the top
    };
    // The x is 4 + 68 + 12 = 84 each time. The y centres the 30 px tooltip: 100 + 30 - 15 = 115.
    // The second would be -5 and becomes 4; the third would be 585 and becomes 600 - 30 - 4 = 566.
    // In the window of 20 the bottom limit is -14, and the top limit wins.
    for (const auto &[rect, height, y] : cases)
        EXPECT_EQ(FolderRail::besideRail(rect, QSize(120, 30), height), QPoint(84, y)) << height << " " << y;
}

TEST_F(FolderRailTest, MenusOfFacesAndFoldersAndPressesWhileOneIsOpen)
{
    auto *peopleFace = rail->findChild<HomeTabFace *>("home-tab-people");
    QTest::mouseClick(peopleFace, Qt::RightButton);
    EXPECT_FALSE(guard->menuOpen()); // people shows no folder: no menu

    QTest::mouseClick(rail->findChild<HomeTabFace *>("home-tab-bot"), Qt::RightButton);
    ASSERT_TRUE(guard->menuOpen());
    auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr);
    ASSERT_NE(popup->findChild<QAction *>("folder-menu-manage"), nullptr);
    EXPECT_EQ(popup->findChild<QAction *>("folder-menu-manage")->text(), "Sửa thư mục chat");

    // A press anywhere on the rail only closes the menu.
    mouse(item(2), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    // The press has already closed the menu; its release must not count as a click on the folder
    // either.
    mouse(item(2), QEvent::MouseButtonRelease, QPoint(10, 10), Qt::NoButton);
    EXPECT_FALSE(guard->menuOpen());
    EXPECT_TRUE(fake.selects.isEmpty());

    QTest::mouseClick(item(2), Qt::RightButton, {}, QPoint(10, 10));
    ASSERT_TRUE(guard->menuOpen());
    auto *folderMenu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_NE(folderMenu, nullptr);
    EXPECT_NE(folderMenu->findChild<QAction *>("folder-menu-edit"), nullptr);
    EXPECT_NE(folderMenu->findChild<QAction *>("folder-menu-delete"), nullptr);
    // Sent straight to the face although a menu is open, so the press reaches the rail and has to
    // be swallowed there: the menu closes and no tab is reported.
    QTest::mouseClick(rail->findChild<HomeTabFace *>("home-tab-people"), Qt::LeftButton);
    EXPECT_FALSE(guard->menuOpen());
    EXPECT_TRUE(tabs.isEmpty());
}

// A burst of state changes (a chat scrolling, messages arriving) rebuilds the rail each time; the
// folders keep their items and every sampled frame shows them.
TEST_F(FolderRailTest, StateChangesKeepTheFoldersOnScreen)
{
    QCoreApplication::processEvents();
    const QImage first = rail->grab().toImage();
    // A QPointer turns null when its widget is destroyed, so the loop below can tell a kept item
    // from a new one under the same name.
    QList<QPointer<QWidget>> items;
    for (qint64 id : {1, 2, 3})
        items << item(id);
    int blank = 0;
    for (int i = 0; i < 200; ++i) {
        rail->setTab(HomeTab::bot, {});
        // Grabbed before any event runs: the rail has to be complete as soon as setTab() returns.
        if (rail->grab().toImage() != first)
            ++blank;
        QCoreApplication::processEvents();
        // Deferred deletions are delivered explicitly, so an item the rail had replaced would be
        // gone by now and its pointer null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(blank, 0);
    for (qsizetype i = 0; i < items.size(); ++i) {
        ASSERT_FALSE(items[i].isNull());
        EXPECT_EQ(items[i], item(i + 1));
        EXPECT_TRUE(items[i]->isVisibleTo(rail));
    }

    // A change of one folder reaches its item in place; the others are not touched.
    fake.selectedId = 2;
    fake.shown[HomeTab::bot][0].title = QStringLiteral("Việc gấp");
    rail->setTab(HomeTab::bot, {});
    EXPECT_EQ(items[0], item(1));
    EXPECT_EQ(item(1)->accessibleName(), "Việc gấp");
    // A folder that goes loses its item; the order follows the list.
    fake.shown[HomeTab::bot] = {fake.shown[HomeTab::bot][2], fake.shown[HomeTab::bot][0]};
    // The list is now folder 3 and then folder 1, with folder 2 gone.
    rail->setTab(HomeTab::bot, {});
    QCoreApplication::processEvents();
    EXPECT_EQ(item(2), nullptr);
    EXPECT_EQ(items[2], item(3));
    EXPECT_LT(item(3)->mapTo(rail, QPoint()).y(), item(1)->mapTo(rail, QPoint()).y());
}
