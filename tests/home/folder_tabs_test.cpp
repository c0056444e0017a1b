// The folder tab strip: its height at two text sizes, the thumb halfway between two tabs at half a
// page, the tabs' menus, the held tab lifted through a hole in the scrim, arrange mode with pointer
// drags, the shield and the saved order, the edge scroll, the more dot, the wheel, the centring of
// the selection and the sheet of all folders. Folder writes go to the stand-in's folder program.

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/folder_pages.h"
#include "home/ui/folder_strip_style.h"
#include "home/ui/folder_tabs.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_folders.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"

#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

// The id also makes up the user name and title, so bot(11) is "bot11" and "Bot 11". The unread
// count sits in the row's read marks, which setRows hands to the state separately.
ChatSummary bot(qint64 id, qint64 unread = 0)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = QStringLiteral("bot%1").arg(id);
    row.chat.storedName = QStringLiteral("Bot %1").arg(id);
    row.read.unread = unread;
    return row;
}

using Ids = QList<std::optional<qint64>>;

// The order of the members matters, as C++ builds them from top to bottom: the folder program and
// the state parts need the server. Destruction runs the other way, so the section, which is given
// the state and a pointer to the guard, goes before both.
class FolderTabsTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock useClock{clock};
    StandIn server;
    StandInFolders program{server};
    StateParts parts{server.origin()};
    // This refers to the pointer inside parts, so it must be declared after parts, and a test that
    // writes state-> works on the state that parts owns.
    std::unique_ptr<AppState> &state = parts.state;
    MenuGuard guard;
    std::unique_ptr<ChatListSection> section;

    void SetUp() override
    {
        state->setUser(account(1));
        state->origins().setSocketUp(true);
        // The folders in the tests name these ids. Chat 11 carries all the unread messages, so a
        // folder holding it has 150 unread, while one with just 12 or 13 has none.
        setRows({bot(11, 150), bot(12), bot(13)});
    }
    // The menus close while the section they hang on still exists, and only then is the section
    // destroyed. Display settings and the current palette live outside the fixture, so a text
    // scale, reduced motion or light palette set by one test would reach the next if not put back
    // here.
    void TearDown() override
    {
        guard.closeAll();
        section.reset();
        // Objects given up with deleteLater wait for an event loop, and none runs between tests.
        // Sending these events by hand deletes them now, while the state and the guard still
        // exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        DozPalette::setCurrent(DozPalette::dark());
    }
    void setRows(const QList<ChatSummary> &rows)
    {
        state->chatsState().setChats(rows);
        // The unread counts reach the state through the read marks, as those of a loaded list do.
        for (const ChatSummary &row : rows)
            state->chatsState()._sawReads(row.chat.id, row.read);
    }
    // The folders are the stand-in's, loaded as a session loads them.
    FolderTabs *open(const QList<ChatFolder> &folders, int width = 400)
    {
        for (const ChatFolder &folder : folders)
            EXPECT_EQ(program.add(folder.title, folder.emoji, folder.chats()), folder.id);
        // The folders are loaded before the section is built, so it starts with them in the state.
        await(state->chatFolders().loadFolders());
        SectionPageArgs args{*state, HomeTab::bot};
        args.guard = &guard;
        section = std::make_unique<ChatListSection>(args);
        section->resize(width, 640);
        section->show();
        // The mouse events of the tests go to the native window from window(), so the section has
        // to be on screen before a test sends its first one.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(section.get()));
        settle();
        return section->findChild<FolderTabs *>("folder-tabs");
    }
    // Pumps three frames in a row, which leaves room for work that one frame puts off to the next.
    // Tests that need an animation to progress move the manual clock themselves.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    QWidget *find(const QString &key) const { return section->findChild<QWidget *>(key); }
    // The section is the top-level widget, so a point in its coordinates is also a point in the
    // window and can go straight to QTest. The widget must exist: neither overload checks for
    // null.
    QPoint centreOf(QWidget *widget) const { return widget->mapTo(section.get(), widget->rect().center()); }
    QPoint centreOf(const QString &key) const { return centreOf(find(key)); }
    QWindow *window() const { return section->windowHandle(); }

    // A popup menu is a window of its own, so it is looked for among the application's top-level
    // widgets and not with find().
    QMenu *shownMenu() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
                return menu;
        return nullptr;
    }
    // Turns the menu of one tab into plain strings to compare. An entry is its object name, then "
    // off" if disabled, then its trailing text, as in "folder-menu-read 99+"; a separator is
    // "divider". If no menu opens the list is empty. The menu is closed again before returning, so
    // calls can follow one another.
    QStringList entries(FolderTabs *tabs, const QString &key)
    {
        const int position = int(tabs->ids().indexOf(key == "all" ? std::optional<qint64>() : key.toLongLong()));
        tabs->openMenu(position);
        QStringList out;
        if (QMenu *menu = shownMenu())
            for (QAction *a : menu->actions())
                out << (a->isSeparator() ? QStringLiteral("divider")
                                         : a->objectName() + (a->isEnabled() ? "" : " off")
                                               + (a->property("trailing").toString().isEmpty()
                                                      ? QString()
                                                      : " " + a->property("trailing").toString()));
        guard.closeAll();
        QCoreApplication::processEvents();
        return out;
    }
    // A failed ASSERT here leaves only this helper, not the test that called it, so callers check
    // the result, such as arranging(), afterwards. The action is looked up while the menu is open
    // and triggered before events are processed, so work that closing leaves to the event loop
    // comes after the trigger.
    void runEntry(FolderTabs *tabs, int position, const QString &key)
    {
        tabs->openMenu(position);
        QMenu *menu = shownMenu();
        ASSERT_NE(menu, nullptr);
        QAction *action = menu->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr);
        menu->close();
        action->trigger();
        QCoreApplication::processEvents();
        settle();
    }
    // A long press on a folder's tab, a move to a point of the window and the let-go there;
    // held runs while the folder is held over the point.
    void drag(qint64 folderId, QPoint to, const std::function<void()> &held = {})
    {
        QWidget *tab = find(QStringLiteral("folder-tab-%1").arg(folderId));
        ASSERT_NE(tab, nullptr) << folderId;
        // The press goes to the window and not to the tab, so Qt picks the receiver by position,
        // as for a real pointer, and a widget lying over the tab would get it.
        QTest::mousePress(window(), Qt::LeftButton, {}, centreOf(tab));
        // The press has to last this long on the manual clock before the pointer moves. Without
        // the advance no time would pass between press and move, and there would be no long press.
        clock.advance(FolderTabs::kArrangePressMs);
        QTest::mouseMove(window(), to);
        // The hovered target and the insert mark belong to the drag, so they have to be looked at
        // before the release ends it.
        if (held)
            held();
        QTest::mouseRelease(window(), Qt::LeftButton, {}, to);
        settle();
    }
    // A missing anchor, a missing mark and a hidden mark all count as not shown.
    bool markShown(qint64 folderId) const
    {
        QWidget *box = find(QStringLiteral("folder-anchor-%1").arg(folderId));
        QWidget *mark = box ? box->findChild<QWidget *>("folder-insert-mark") : nullptr;
        return mark && mark->isVisible();
    }
    QList<QString> serverOrder() const
    {
        QList<QString> titles;
        for (const QJsonValue &folder : program.snapshot().value("folders").toArray())
            titles << folder.toObject().value("title").toString();
        return titles;
    }
    // The titles are long so that the strip outgrows the 400 px window. unreadChatIn is the number
    // of the folder that gets chat 11: longFolders(6, 6) makes five empty folders and a sixth with
    // 150 unread. The default of -1 matches no folder, so all stay empty.
    static QList<ChatFolder> longFolders(int count, qint64 unreadChatIn = -1)
    {
        QList<ChatFolder> folders;
        for (int i = 1; i <= count; ++i)
            folders << ChatFolder(i, QStringLiteral("Thư mục dài số %1").arg(i), {},
                                  i == unreadChatIn ? QList<qint64>{11} : QList<qint64>{});
        return folders;
    }
};

TEST_F(FolderTabsTest, TheStripIsFortyFourHighAndGrowsWithTheText)
{
    struct Case {
        double scale;
        double height;
    };
    // The height does not grow in proportion to the text: the second scale is about 1.38, which
    // would turn 44 into about 61, but 50 is expected.
    for (const Case &c : {Case{1.0, 44}, Case{20.0 / 14.5, 50}}) {
        setTextScale(c.scale);
        EXPECT_DOUBLE_EQ(FolderTabs::stripHeight(), c.height) << c.scale;
    }
    // The loop leaves the larger scale set, so it goes back to 1.0 before the strip is built and
    // measured.
    setTextScale(1.0);
    FolderTabs *tabs = open({ChatFolder(1, "Việc", {}, {11})});
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->findChild<QWidget *>("folder-strip")->height(), 44);
    EXPECT_EQ(tabs->findChild<QWidget *>("folder-tab-all")->height(), 34);
}

TEST_F(FolderTabsTest, AtHalfAPageTheThumbStandsHalfwayBetweenTheTwoTabs)
{
    FolderTabs *tabs = open({ChatFolder(1, "Công việc", {}, {11})});
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->ids().size(), 2);
    section->pages()->jumpTo(0.5);
    const QRectF a = *tabs->rectOf(0);
    const QRectF b = *tabs->rectOf(1);
    const QRectF thumb = *tabs->thumbRect();
    // Both edges are interpolated on their own, so the thumb also changes width between tabs of
    // different widths. With tabs from 0 to 60 and from 70 to 150, the halfway thumb runs from 35
    // to 105.
    EXPECT_NEAR(thumb.left(), (a.left() + b.left()) / 2, 0.5);
    EXPECT_NEAR(thumb.right(), (a.right() + b.right()) / 2, 0.5);
    EXPECT_NEAR(thumb.top(), a.top(), 0.5);
    EXPECT_NEAR(thumb.bottom(), a.bottom(), 0.5);
    EXPECT_DOUBLE_EQ(tabs->position(), 0.5);
    // A share lies between 0 and 1, so -1 stands for a missing one and fails the comparison
    // instead of reading an empty optional.
    EXPECT_DOUBLE_EQ(tabs->activeShare(0).value_or(-1), 0.5);
    EXPECT_DOUBLE_EQ(tabs->activeShare(1).value_or(-1), 0.5);
    section->pages()->jumpTo(0);
    EXPECT_DOUBLE_EQ(tabs->activeShare(0).value_or(-1), 1.0);
    EXPECT_DOUBLE_EQ(tabs->activeShare(1).value_or(-1), 0.0);
    EXPECT_NEAR(tabs->thumbRect()->left(), a.left(), 0.5);
}

TEST_F(FolderTabsTest, TheMenusOfAllAndOfAFolder)
{
    // Chat 13 is muted before the strip opens. It is the one chat of folder 3, so that folder
    // counts as muted as a whole, which the label check further down relies on.
    Prefs prefs;
    prefs.chats[13].mute = QStringLiteral("always");
    state->preferences().setPrefs(prefs);
    FolderTabs *tabs = open(
        {ChatFolder(1, "Việc", {}, {11, 12}), ChatFolder(2, "Trống", {}, {}), ChatFolder(3, "Im lặng", {}, {13})});
    ASSERT_NE(tabs, nullptr);
    // The 150 unread messages of chat 11 are shown capped as "99+". All is not a folder that can
    // be changed, so its menu has no entries to add to, edit, mute or delete it.
    EXPECT_EQ(entries(tabs, "all"), (QStringList{"folder-menu-read 99+", "folder-menu-manage", "folder-menu-arrange"}));
    EXPECT_EQ(entries(tabs, "1"),
              (QStringList{"folder-menu-read 99+", "folder-menu-add", "folder-menu-edit", "folder-menu-mute",
                           "folder-menu-arrange", "divider", "folder-menu-delete"}));
    const QStringList empty = entries(tabs, "2");
    // value() gives an empty string for an index past the end, so a menu that is too short fails
    // the comparison and does not crash. Indexes 0 and 3 are the read and mute entries, as in the
    // full list above.
    EXPECT_EQ(empty.value(0), "folder-menu-read off");
    EXPECT_EQ(empty.value(3), "folder-menu-mute off") << "an empty folder has nothing to mute";

    auto muteText = [&](int position) {
        tabs->openMenu(position);
        QMenu *menu = shownMenu();
        const QString text = menu ? menu->findChild<QAction *>("folder-menu-mute")->property("label").toString() : "";
        guard.closeAll();
        QCoreApplication::processEvents();
        return text;
    };
    // Position 0 is All, so position 3 is folder 3. Its only chat is muted, so the entry offers to
    // turn notifications on. The empty folder at position 2 still offers to turn them off: having
    // no chats does not count as being muted.
    EXPECT_EQ(muteText(3), "Bật thông báo cả thư mục");
    EXPECT_EQ(muteText(2), "Tắt thông báo cả thư mục");

    // A right click while another menu of the guard is open opens nothing.
    MenuController other;
    guard.watch(&other);
    guard.anchor(&other, section.get());
    other.open();
    tabs->openMenu(1, QPoint(4, 4));
    int visible = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
            ++visible;
    EXPECT_EQ(visible, 1);
    guard.closeAll();
    // The other controller is a local of this test, while the guard lives on and is asked to close
    // everything again in TearDown. It must be forgotten before it goes out of scope.
    guard.forget(&other);
}

TEST_F(FolderTabsTest, TheHeldTabLiftsThroughAHoleInTheScrim)
{
    FolderTabs *tabs = open({ChatFolder(1, "Việc", {}, {11})});
    ASSERT_NE(tabs, nullptr);
    QTest::mouseClick(window(), Qt::RightButton, {}, centreOf("folder-tab-1"));
    QWidget *scrim = find("folder-menu-scrim");
    ASSERT_NE(scrim, nullptr);
    EXPECT_TRUE(scrim->isVisible());
    EXPECT_EQ(tabs->heldIndex(), 1);

    // The hole is the tab grown about its centre to 1.06 × its size + 4.
    QWidget *box = find("folder-anchor-1");
    // The anchor box gives the tab's size at rest, without the lift. A tab of 100 × 34 would get a
    // hole of 110 × 40.04 with the same centre.
    const QRectF tab(box->mapTo(section.get(), QPoint(0, 0)), box->size());
    const QRectF hole = *tabs->holeRect();
    EXPECT_NEAR(hole.width(), tab.width() * 1.06 + 4, 0.01);
    EXPECT_NEAR(hole.height(), tab.height() * 1.06 + 4, 0.01);
    EXPECT_NEAR(hole.center().x(), tab.center().x(), 0.01);
    EXPECT_NEAR(hole.center().y(), tab.center().y(), 0.01);

    // The image starts fully transparent, and the empty render flags leave out the window
    // background and child widgets that render() draws by default. The alpha of a pixel is
    // therefore what the scrim itself painted there: 0 in the hole, its full alpha elsewhere.
    QImage image(scrim->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    scrim->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(qAlpha(image.pixel(tab.center().toPoint())), 0) << "the held tab is not dimmed";
    const QRgb beside = image.pixel(tabs->width() / 2, tabs->mapTo(section.get(), QPoint(0, tabs->height())).y() + 40);
    EXPECT_EQ(qAlpha(beside), qAlpha(FolderStripColors::dark().scrim)) << "below the strip is dimmed";

    // The lift takes 120 ms.
    EXPECT_NE(find("folder-lifted"), nullptr);
    // Halfway through, only the bounds are checked, which leaves the easing curve free. The exact
    // 1.06 is due once the full time has passed.
    clock.advance(60);
    EXPECT_GT(tabs->liftOf(1), 1.0);
    EXPECT_LT(tabs->liftOf(1), 1.06);
    clock.advance(60);
    EXPECT_DOUBLE_EQ(tabs->liftOf(1), 1.06);

    // The scrim goes after the first frame with no held tab.
    guard.closeAll();
    QCoreApplication::processEvents();
    settle();
    EXPECT_FALSE(scrim->isVisible());
    EXPECT_EQ(find("folder-lifted"), nullptr);
    clock.advance(120);
    EXPECT_DOUBLE_EQ(tabs->liftOf(1), 1.0);

    // Without motion the tab lifts at once.
    setReducedMotion(true);
    // The clock is not advanced between opening and checking, so the full lift must be there
    // straight away.
    tabs->openMenu(0);
    EXPECT_DOUBLE_EQ(tabs->liftOf(0), 1.06);
    // The pointer is the one fetched for the first menu: the scrim is hidden and shown again, not
    // made anew for each menu.
    EXPECT_TRUE(scrim->isVisible());
}

TEST_F(FolderTabsTest, ArrangeDropsMoveTheFoldersAndDoneSavesOnlyAChange)
{
    FolderTabs *tabs = open(
        {ChatFolder(1, "Một", {}, {11}), ChatFolder(2, "Hai", {}, {12}), ChatFolder(3, "Ba", {}, {13})});
    ASSERT_NE(tabs, nullptr);

    // Leaving with the order unchanged saves nothing.
    runEntry(tabs, 0, "folder-menu-arrange");
    ASSERT_TRUE(tabs->arranging());
    EXPECT_TRUE(find("folder-arrange-done")->isVisible());
    EXPECT_FALSE(find("folder-more")->isVisible());
    EXPECT_FALSE(tabs->thumbRect());
    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf("folder-arrange-done"));
    EXPECT_FALSE(tabs->arranging());
    // Lets the event loop run once, so that a write posted by the button has a chance to go out
    // before the log is found empty.
    QCoreApplication::processEvents();
    EXPECT_TRUE(folderWrites(server).isEmpty());

    runEntry(tabs, 1, "folder-menu-arrange");
    ASSERT_TRUE(tabs->arranging());
    // Onto itself: no mark, nothing moves.
    drag(1, centreOf("folder-tab-1"), [&] {
        EXPECT_FALSE(markShown(1));
        EXPECT_FALSE(tabs->hoveredTarget());
    });
    EXPECT_EQ(tabs->ids(), (Ids{std::nullopt, 1, 2, 3}));
    // Onto the end target: last.
    const std::optional<std::optional<qint64>> end{std::optional<qint64>()};
    // The target has two layers. An empty outer optional means nothing is hovered, as in the drop
    // onto itself above; an outer one holding an empty id is the end target; one holding an id is
    // that folder. The value compared here is the second kind.
    drag(1, centreOf("folder-arrange-end"), [&] { EXPECT_EQ(tabs->hoveredTarget(), end); });
    EXPECT_EQ(tabs->ids(), (Ids{std::nullopt, 2, 3, 1}));
    // Onto the first folder: right after All, with the mark shown while it hovers there.
    drag(3, centreOf("folder-tab-2"), [&] { EXPECT_TRUE(markShown(2)); });
    // A drop on a folder puts the dragged one in front of it: from 2, 3, 1, dropping 3 on 2 gives
    // 3, 2, 1.
    EXPECT_EQ(tabs->ids(), (Ids{std::nullopt, 3, 2, 1}));
    EXPECT_TRUE(folderWrites(server).isEmpty()) << "nothing is saved while arranging";

    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf("folder-arrange-done"));
    EXPECT_FALSE(tabs->arranging());
    EXPECT_EQ(tabs->ids(), (Ids{std::nullopt, 3, 2, 1})) << "the new order shows at once";
    for (int i = 0; i < 200 && serverOrder() != QList<QString>{"Ba", "Hai", "Một"}; ++i)
        QTest::qWait(5);
    EXPECT_EQ(serverOrder(), (QList<QString>{"Ba", "Hai", "Một"}));
    // Two drags changed the order, but leaving the mode sends a single write with the final
    // result.
    EXPECT_EQ(folderWrites(server).size(), 1);
}

TEST_F(FolderTabsTest, TheShieldEndsArrangingAndReachesNothingElse)
{
    FolderTabs *tabs = open(
        {ChatFolder(1, "Một", {}, {11}), ChatFolder(2, "Hai", {}, {12}), ChatFolder(3, "Ba", {}, {13})});
    ASSERT_NE(tabs, nullptr);
    auto *button = new QPushButton(QStringLiteral("dưới"), section.get());
    button->setGeometry(40, 300, 120, 40);
    button->show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

    runEntry(tabs, 1, "folder-menu-arrange");
    QWidget *shield = find("folder-arrange-shield");
    ASSERT_NE(shield, nullptr);
    EXPECT_TRUE(shield->isVisible());
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(shield);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->role(), QAccessible::Button);
    EXPECT_EQ(node->text(QAccessible::Name), "Xong sắp xếp");

    // A tap inside the strip's box reaches the strip: All is still selectable.
    state->chatFolders().selectFolder(2);
    // Folder 2 was selected just before so that this tap has something to change; with All already
    // selected, the check below would pass even if the tap were swallowed.
    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf("folder-tab-all"));
    EXPECT_TRUE(tabs->arranging());
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);

    // A folder deleted elsewhere goes; the others stay movable.
    const QList<ChatFolder> held = state->chatFolders().folders();
    // The snapshot carries the version after the current one and leaves out the middle folder,
    // number 2. The list was copied first because this call replaces the folders in the state.
    state->chatFolders()._tookFolders(
        FolderSnapshot{state->chatFolders().folderSnap().version + 1, {held.at(0), held.at(2)}});
    settle();
    EXPECT_EQ(find("folder-tab-2"), nullptr);
    drag(3, centreOf("folder-tab-1"));
    EXPECT_EQ(tabs->ids(), (Ids{std::nullopt, 3, 1}));

    // A press outside the strip ends the mode and the button under it is not clicked.
    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf(button));
    EXPECT_FALSE(tabs->arranging());
    EXPECT_FALSE(shield->isVisible());
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf(button) + QPoint(5, 0));
    EXPECT_EQ(clicks, 1) << "with the mode over the button works again";

    // The shield's accessibility action ends the mode as well.
    runEntry(tabs, 1, "folder-menu-arrange");
    ASSERT_TRUE(tabs->arranging());
    // The accessibility node was fetched the first time the mode was on. It still works because
    // the shield is hidden, not destroyed, when arranging ends.
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    for (int i = 0; i < 200 && tabs->arranging(); ++i)
        QTest::qWait(5); // the press is animated on a real timer
    EXPECT_FALSE(tabs->arranging());
}

TEST_F(FolderTabsTest, ADragNearTheLeftEdgeScrollsTheStripToItsStart)
{
    FolderTabs *tabs = open(longFolders(8));
    ASSERT_NE(tabs, nullptr);
    runEntry(tabs, 1, "folder-menu-arrange");
    settle();
    QScrollBar *bar = tabs->scrollArea()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 40);
    // An offset of 40 leaves a known way to go, five steps of 8 px, before the strip reaches its
    // start.
    bar->setValue(40);
    QWidget *viewport = tabs->scrollArea()->viewport();
    // a folder well inside the visible part
    qint64 middle = 0;
    // Starts at 1 because All has no id to read. The folder's centre must be more than 80 px from
    // both ends of the viewport, so that the long press itself does not begin near an edge. The
    // first such folder is taken.
    for (int p = 1; p < tabs->ids().size() && !middle; ++p) {
        QWidget *box = find(QStringLiteral("folder-anchor-%1").arg(*tabs->ids().at(p)));
        const int x = box->mapTo(viewport, box->rect().center()).x();
        if (x > 80 && x < viewport->width() - 80)
            middle = *tabs->ids().at(p);
    }
    ASSERT_NE(middle, 0);
    QWidget *tab = find(QStringLiteral("folder-tab-%1").arg(middle));
    // The drag helper releases the button at the end, so the steps are done by hand here: the
    // pointer has to stay down near the edge while the ticks pass.
    QTest::mousePress(window(), Qt::LeftButton, {}, centreOf(tab));
    clock.advance(FolderTabs::kArrangePressMs);
    ASSERT_EQ(tabs->dragging(), middle);
    QTest::mouseMove(window(), tabs->scrollArea()->mapTo(section.get(), QPoint(30, viewport->height() / 2)));
    // Every tick moves the strip 8 px to the left. Five ticks take it from 40 to 0, and the last
    // two check that it stays there.
    for (int expected : {32, 24, 16, 8, 0, 0, 0}) {
        clock.advance(FolderTabs::kEdgeTickMs);
        EXPECT_EQ(bar->value(), expected);
    }
    QTest::mouseRelease(window(), Qt::LeftButton, {},
                        tabs->scrollArea()->mapTo(section.get(), QPoint(30, viewport->height() / 2)));
    EXPECT_FALSE(tabs->edgeScrolling());
}

TEST_F(FolderTabsTest, TheMoreDotShowsAnUnmutedUnreadFolderOutOfSight)
{
    FolderTabs *tabs = open(longFolders(6, 6));
    ASSERT_NE(tabs, nullptr);
    QWidget *dot = find("folder-more-dot");
    ASSERT_NE(dot, nullptr);
    EXPECT_TRUE(dot->isVisible()) << "the last folder lies beyond the right edge";

    QScrollBar *bar = tabs->scrollArea()->horizontalScrollBar();
    QWidget *viewport = tabs->scrollArea()->viewport();
    QWidget *last = find("folder-anchor-6");
    // Adding the scroll offset turns the position in the viewport into one in the content, so the
    // value holds however far the strip is scrolled. With a right edge at 700 and a viewport of
    // 350, an offset of 350 just shows the whole tab and 349 hides one pixel of it.
    const int right = last->mapTo(viewport, QPoint(last->width(), 0)).x() + bar->value();
    struct Case {
        int overhang;
        bool dot;
    };
    // One hidden pixel is enough to light the dot. Coming back to 0 checks that it also goes out
    // again, and there is no settle(), so it must follow the scroll bar directly.
    for (const Case &c : {Case{0, false}, Case{1, true}, Case{0, false}}) {
        bar->setValue(right - viewport->width() - c.overhang);
        EXPECT_EQ(dot->isVisible(), c.dot) << c.overhang;
    }
    // Brings the dot back first, so that the mute below has something to turn off. Chat 11 is the
    // only chat of the last folder.
    bar->setValue(0);
    EXPECT_TRUE(dot->isVisible());
    Prefs prefs;
    prefs.chats[11].mute = QStringLiteral("always");
    state->preferences().setPrefs(prefs);
    settle();
    EXPECT_FALSE(dot->isVisible()) << "a muted folder lights no dot";
}

TEST_F(FolderTabsTest, AVerticalWheelScrollsTheStripSideways)
{
    FolderTabs *tabs = open(longFolders(6));
    ASSERT_NE(tabs, nullptr);
    QWidget *viewport = tabs->scrollArea()->viewport();
    auto wheel = [&](QPoint angle) {
        // The pixel delta is left empty, so the strip has only the angle delta to go by. A step of
        // -120, one notch of a common wheel, moves it 50 px.
        QWheelEvent event(QPointF(20, 10), viewport->mapToGlobal(QPointF(20, 10)), QPoint(), angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
        return tabs->offset();
    };
    EXPECT_EQ(wheel(QPoint(30, -120)), 0) << "both deltas: not the strip's";
    EXPECT_EQ(wheel(QPoint(0, -120)), 50);
    EXPECT_EQ(wheel(QPoint(0, 120)), 0);
    EXPECT_EQ(wheel(QPoint(0, 120)), 0) << "held at the start";
}

TEST_F(FolderTabsTest, TheSelectionIsCentredUntilAPress)
{
    FolderTabs *tabs = open(longFolders(8));
    ASSERT_NE(tabs, nullptr);
    QWidget *viewport = tabs->scrollArea()->viewport();
    // The signed distance from the middle of the viewport, negative when the tab lies to the left.
    // The checks allow one pixel because the scroll bar moves in whole pixels.
    auto offCentre = [&](qint64 id) {
        QWidget *box = find(QStringLiteral("folder-anchor-%1").arg(id));
        return box->mapTo(viewport, box->rect().center()).x() - viewport->width() / 2.0;
    };
    // A single frame is pumped, which is enough to start the run. The clock stands still, so the
    // run is still at its beginning when the test looks at it.
    auto select = [&](std::optional<qint64> id) {
        state->chatFolders().selectFolder(id);
        FrameClock::pumpFrame();
    };

    select(4);
    EXPECT_TRUE(tabs->centering());
    clock.advance(FolderTabs::kCentreMs);
    EXPECT_FALSE(tabs->centering());
    EXPECT_LE(std::abs(offCentre(4)), 1.0);

    // Any press stops the run where it is.
    select(6);
    ASSERT_TRUE(tabs->centering());
    clock.advance(50);
    QWidget *strip = tabs->scrollArea()->viewport();
    const QPoint inStrip = strip->mapTo(section.get(), strip->rect().center());
    QTest::mousePress(window(), Qt::MiddleButton, {}, inStrip);
    EXPECT_FALSE(tabs->centering());
    // A whole run's time passes after the press and the offset must not change, which shows that
    // the run was dropped and not just held up.
    const double stopped = tabs->offset();
    clock.advance(FolderTabs::kCentreMs);
    EXPECT_EQ(tabs->offset(), stopped);
    QTest::mouseRelease(window(), Qt::MiddleButton, {}, inStrip);

    // Without motion the strip jumps.
    setReducedMotion(true);
    select(2);
    EXPECT_FALSE(tabs->centering());
    EXPECT_LE(std::abs(offCentre(2)), 1.0);
}

TEST_F(FolderTabsTest, AFolderAlreadyCentredDoesNotMove)
{
    FolderTabs *tabs = open({ChatFolder(1, "Một", {}, {11})});
    ASSERT_NE(tabs, nullptr);
    state->chatFolders().selectFolder(1);
    FrameClock::pumpFrame();
    EXPECT_FALSE(tabs->centering()) << "the whole strip fits: the offset stays 0";
    EXPECT_EQ(tabs->offset(), 0);
}

TEST_F(FolderTabsTest, TheSheetListsTheFoldersAndSelectsAfterClosing)
{
    // The ids handed out are expected to be 1 and 2, since the keys of the sheet rows looked up
    // below are built from them.
    for (const ChatFolder &folder : {ChatFolder(1, "Một", {}, {11}), ChatFolder(2, "Hai", "⭐", {12})})
        program.add(folder.title, folder.emoji, folder.chats());
    await(state->chatFolders().loadFolders());
    // The strip stands in a plain window of its own here, and section stays null, so find(),
    // centreOf() and drag() cannot be used. The window owns the strip and, being a local, is
    // destroyed before the fixture's state and guard.
    QWidget window;
    window.resize(400, 640);
    int manage = 0;
    auto *tabs = new FolderTabs(*state, HomeTab::bot, &guard, &window);
    QObject::connect(tabs, &FolderTabs::manageRequested, [&] { ++manage; });
    tabs->setGeometry(0, 0, 400, 52);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    auto click = [&](const QString &key) {
        QWidget *target = window.findChild<QWidget *>(key);
        ASSERT_NE(target, nullptr) << key.toStdString();
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
        // A sheet closed by the click may be waiting for its deferred delete. Running it now keeps
        // the next lookup by name from finding the old sheet.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    click("folder-more");
    QWidget *sheet = window.findChild<QWidget *>("folder-sheet");
    ASSERT_NE(sheet, nullptr);
    QStringList rows;
    for (const QString key : {"folder-sheet-all", "folder-sheet-1", "folder-sheet-2"}) {
        QWidget *row = sheet->findChild<QWidget *>(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        if (!rows.isEmpty()) {
            EXPECT_GT(row->y(), sheet->findChild<QWidget *>(rows.last())->y()) << key.toStdString();
        }
        rows << key;
    }
    QLabel *allName = sheet->findChild<QWidget *>("folder-sheet-all")->findChild<QLabel *>();
    ASSERT_NE(allName, nullptr);
    EXPECT_EQ(allName->text(), "Tất cả chat");
    EXPECT_NE(sheet->findChild<QWidget *>("folder-sheet-all")->findChild<QWidget *>("folder-sheet-check"), nullptr);
    EXPECT_EQ(sheet->findChild<QWidget *>("folder-sheet-1")->findChild<QWidget *>("folder-sheet-check"), nullptr);
    // The sheet may take up to three quarters of the window's height, which is 480 of 640 here.
    EXPECT_LE(sheet->height(), 640 * 0.75);

    click("folder-sheet-2");
    EXPECT_EQ(tabs->sheet(), nullptr);
    EXPECT_EQ(state->home().selectedFolder(), 2);

    click("folder-more");
    ASSERT_NE(window.findChild<QWidget *>("folder-sheet"), nullptr);
    EXPECT_NE(window.findChild<QWidget *>("folder-sheet-2")->findChild<QWidget *>("folder-sheet-check"), nullptr);
    // A folder made on another device shows in the open sheet.
    const qint64 made = program.add("Ba", {}, {13});
    // The folders are loaded again while the sheet stays open, so the new row has to come from the
    // sheet following the state and not from being reopened.
    await(state->chatFolders().loadFolders());
    settle();
    EXPECT_NE(window.findChild<QWidget *>("folder-sheet-" + QString::number(made)), nullptr);
    click("folder-sheet-edit");
    EXPECT_EQ(tabs->sheet(), nullptr);
    EXPECT_EQ(manage, 1);
}

// Pictures of the strip for a person to look at; nothing is compared.
TEST_F(FolderTabsTest, StripPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/folders");
    QDir().mkpath(folder);
    // Chat 12 gets unread messages as well, so the pictures have folders with a large count, a
    // small one and none.
    setRows({bot(11, 150), bot(12, 3), bot(13)});
    FolderTabs *tabs = open({ChatFolder(1, "Công việc", "💼", {11}), ChatFolder(2, "Bạn bè", {}, {12}),
                             ChatFolder(3, "Dự án mới", {}, {13}), ChatFolder(4, "Lưu trữ", {}, {})});
    ASSERT_NE(tabs, nullptr);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        section->update();
        settle();
        const QRect top(0, 0, section->width(), 260);
        // grab() draws the section and its children. The menu is a separate window, so the
        // "strip-menu" picture holds the scrim and the lifted tab but not the menu itself.
        auto save = [&](const QString &name) {
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, tone);
            EXPECT_TRUE(section->grab(top).save(path)) << path.toStdString();
        };
        save("strip");
        tabs->openMenu(1);
        // Lets the lift finish, so that the picture shows the tab at its full size.
        clock.advance(FolderTabs::kLiftMs);
        settle();
        save("strip-menu");
        guard.closeAll();
        QCoreApplication::processEvents();
        settle();
        tabs->arrange();
        clock.advance(FolderTabs::kWobbleMs / 2);
        settle();
        save("strip-arrange");
        // Leaves the mode with the order unchanged, so nothing is saved and the next palette
        // starts from the normal strip.
        tabs->done();
        settle();
    }
}

} // namespace
} // namespace doz::test
