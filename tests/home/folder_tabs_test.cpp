// The folder tab strip: its height at two text sizes, the thumb halfway between two tabs at half a
// page with both labels half active, and the entries of the tabs' menus.

#include "appearance/doz_palette.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/folder_pages.h"
#include "home/ui/folder_tabs.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "ui/display_settings.h"
#include "ui/frame_clock.h"
#include "widgets/controls/menu_guard.h"

#include <QAction>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

ChatSummary bot(qint64 id, qint64 unread = 0)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = QStringLiteral("bot%1").arg(id);
    row.chat.storedName = QStringLiteral("Bot %1").arg(id);
    row.read.unread = unread;
    return row;
}

class FolderTabsTest : public ::testing::Test {
protected:
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    MenuGuard guard;
    std::unique_ptr<ChatListSection> section;

    void SetUp() override
    {
        state->setUser(account(1));
        state->chatsState().setChats({bot(11, 150), bot(12), bot(13)});
    }
    void TearDown() override
    {
        guard.closeAll();
        section.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        DozPalette::setCurrent(DozPalette::dark());
    }
    FolderTabs *open(QList<ChatFolder> folders)
    {
        state->chatFolders().setFolderSnap(FolderSnapshot{1, folders});
        state->notifyListeners();
        SectionPageArgs args{*state, HomeTab::bot};
        args.guard = &guard;
        section = std::make_unique<ChatListSection>(args);
        section->resize(400, 640);
        section->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(section.get()));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        return section->findChild<FolderTabs *>("folder-tabs");
    }
    QStringList entries(FolderTabs *tabs, const QString &key)
    {
        QWidget *anchor = tabs->findChild<QWidget *>(QStringLiteral("folder-anchor-") + key);
        EXPECT_NE(anchor, nullptr);
        const int position = int(tabs->ids().indexOf(key == "all" ? std::optional<qint64>() : key.toLongLong()));
        tabs->openMenu(position);
        QStringList out;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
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
};

TEST_F(FolderTabsTest, TheStripIsFortyFourHighAndGrowsWithTheText)
{
    struct Case {
        double scale;
        double height;
    };
    for (const Case &c : {Case{1.0, 44}, Case{20.0 / 14.5, 50}}) {
        setTextScale(c.scale);
        EXPECT_DOUBLE_EQ(FolderTabs::stripHeight(), c.height) << c.scale;
    }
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
    EXPECT_NEAR(thumb.left(), (a.left() + b.left()) / 2, 0.5);
    EXPECT_NEAR(thumb.right(), (a.right() + b.right()) / 2, 0.5);
    EXPECT_NEAR(thumb.top(), a.top(), 0.5);
    EXPECT_NEAR(thumb.bottom(), a.bottom(), 0.5);
    EXPECT_DOUBLE_EQ(tabs->position(), 0.5);
    section->pages()->jumpTo(0);
    EXPECT_NEAR(tabs->thumbRect()->left(), a.left(), 0.5);
}

TEST_F(FolderTabsTest, TheMenusOfAllAndOfAFolder)
{
    FolderTabs *tabs = open({ChatFolder(1, "Việc", {}, {11, 12}), ChatFolder(2, "Trống", {}, {})});
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(entries(tabs, "all"),
              (QStringList{"folder-menu-read off", "folder-menu-manage", "folder-menu-arrange off"}));
    EXPECT_EQ(entries(tabs, "1"),
              (QStringList{"folder-menu-read off", "folder-menu-add", "folder-menu-edit", "folder-menu-mute",
                           "folder-menu-arrange off", "divider", "folder-menu-delete"}));
    const QStringList empty = entries(tabs, "2");
    EXPECT_EQ(empty.value(0), "folder-menu-read off");
    EXPECT_EQ(empty.value(3), "folder-menu-mute off") << "an empty folder has nothing to mute";

    // A right click while another menu of the guard is open opens nothing.
    MenuController other;
    guard.watch(&other);
    guard.anchor(&other, section.get());
    other.open();
    tabs->openMenu(1);
    int visible = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
            ++visible;
    EXPECT_EQ(visible, 1);
    guard.closeAll();
    guard.forget(&other);
}

} // namespace
} // namespace doz::test
