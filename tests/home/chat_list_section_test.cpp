// A chat section's list: when it shows folder pages, page drags and flings, page moves and how the
// pages follow the selected folder, to the top or the next unread folder, the rebuild of a hidden
// section, the notes, adding chats to a folder, and pictures for review. Folder writes go to the
// stand-in's folder program.

#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_parts.h"
#include "engine/clock.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/folder_pages.h"
#include "parts/ui/app_parts.h"
#include "parts/ui/home_parts.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/idle_calls.h"
#include "support/stand_in.h"
#include "support/stand_in_folders.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"

#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace doz::test {
namespace {

// Width of the section and so of one page: a drag of 100 pixels moves the pages by a quarter.
constexpr int kWidth = 400;

// A bot chat whose name and username follow from its id, as in "Bot 11" and "bot11", so the query
// "Bot" fits every such row.
ChatSummary botRow(qint64 id, qint64 unread = 0)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = QStringLiteral("bot%1").arg(id);
    row.chat.storedName = QStringLiteral("Bot %1").arg(id);
    row.read.unread = unread;
    return row;
}

class ChatListSectionTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInFolders program{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    MenuGuard guard;
    std::unique_ptr<ChatListSection> section;
    QStringList warnings;
    // The chat picker as a test answers it (none: the real picker).
    struct Picker : ChatListFeatures {
        std::function<std::optional<QList<qint64>>(AppState &state, QList<qint64> chosen)> answer;
        QCoro::Task<std::optional<QList<qint64>>> pickChats(QWidget *context, AppState &state,
                                                            QList<qint64> chosen) override
        {
            if (!answer)
                return ChatListFeatures::pickChats(context, state, std::move(chosen));
            // State and list are handed over as parameters, not captures: a coroutine keeps its
            // parameters in its own frame, while the captures would go with this temporary lambda.
            // Calling answer inside the coroutine also turns an exception it throws into a failure
            // of the task.
            return [](Picker *self, AppState *s, QList<qint64> held) -> QCoro::Task<std::optional<QList<qint64>>> {
                co_return self->answer(*s, std::move(held));
            }(this, &state, std::move(chosen));
        }
    } picker;
    HomeParts homeParts; // the section's flows: the picker above

    // Thirty bot chats without unread messages, 11..40, enough rows for the list to scroll.
    // Warnings of the state are collected for the tests to compare.
    void SetUp() override
    {
        homeParts.chatList = &picker;
        state->setUser(account(1));
        state->origins().setSocketUp(true);
        QList<ChatSummary> rows;
        for (qint64 id = 11; id <= 40; ++id)
            rows.append(botRow(id));
        state->chatsState().setChats(rows);
        QObject::connect(state.get(), &AppState::warnings, [this](const QString &text) { warnings.append(text); });
    }
    void TearDown() override
    {
        // The section goes first. It was given a pointer to homeParts, which is declared after it
        // and would otherwise be destroyed before it.
        section.reset();
        // Widgets handed to deleteLater() are deleted here, while the state they may refer to
        // still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
        // Display settings, language and palette are shared by the whole process, and tests leave
        // them changed: the pictures test ends with the light palette.
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Folders 1, 2 and 3 hold bots; folder 4 (when asked for) is empty.
    void setFolders(int count)
    {
        QList<ChatFolder> folders;
        // Folder i holds the chats 10 + i and 20 + i: folder 1 has 11 and 21, folder 3 has 13 and
        // 23.
        for (int i = 1; i <= count; ++i)
            folders.append(ChatFolder(i, QStringLiteral("Thư mục %1").arg(i), {}, {qint64(10 + i), qint64(20 + i)}));
        state->chatFolders().setFolderSnap(FolderSnapshot{1, folders});
        state->notifyListeners();
    }
    // Builds and shows a section for the bot tab with the test's guard and picker. A second call
    // replaces the section, and the new one is built before the assignment destroys the old one.
    // The exposure check is an EXPECT because ASSERT can't be used in a function that returns a
    // value.
    ChatListSection &open(bool wide = false)
    {
        SectionPageArgs args{*state, HomeTab::bot};
        args.guard = &guard;
        args.parts = &homeParts;
        args.wide = wide;
        section = std::make_unique<ChatListSection>(args);
        section->resize(kWidth, 640);
        section->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(section.get()));
        pump();
        return *section;
    }
    // Several frames, because work put off until after a frame can itself lead to another one.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    double page() const { return section->pages()->page(); }
    // Sends one left button event straight to the page view. x is counted from the section's left
    // edge and y is fixed. The timestamp is set by hand, since the speed of a fling has to follow
    // from the test's milliseconds and not from how fast the test runs.
    void mouse(QEvent::Type type, double x, qint64 ms)
    {
        QWidget *target = section->pages();
        const QPointF global = section->mapToGlobal(QPointF(x, 300));
        const QPointF local = target->mapFromGlobal(global);
        // Qt leaves the released button out of buttons() on a release, while a press and a move
        // still list it.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, section->mapFromGlobal(global), global, Qt::LeftButton, buttons, {});
        event.setTimestamp(quint64(ms));
        QApplication::sendEvent(target, &event);
    }
    // A drag from x by dx pixels over ms milliseconds, let go where it ends.
    void drag(double x, double dx, qint64 ms)
    {
        // Move and release share one timestamp, so the finger doesn't rest before letting go and
        // the speed is dx over ms.
        const qint64 t = clock.nowMs();
        mouse(QEvent::MouseButtonPress, x, t);
        mouse(QEvent::MouseMove, x + dx, t + ms);
        mouse(QEvent::MouseButtonRelease, x + dx, t + ms);
    }
    // The first pump lets a changed selection start its move, the clock then passes the whole move
    // time, and the last pump runs what follows its end.
    void settle()
    {
        pump();
        clock.advance(FolderPages::kMoveMs);
        pump();
    }
    QList<RecordedRequest> folderWrites() const { return test::folderWrites(server); }
};

// The page count is one more than the folders, as all chats have a page of their own: one folder
// gives two pages, three give four. No folder, a wide window or a query each take the pages away.
TEST_F(ChatListSectionTest, PagesShowOnlyNarrowWithAShownFolderAndNoQuery)
{
    struct Case {
        const char *name;
        int folders;
        bool wide;
        QString query;
        int pages; // 0: no page view
    };
    const Case cases[] = {
        {"one folder", 1, false, {}, 2}, {"three folders", 3, false, {}, 4}, {"no folder", 0, false, {}, 0},
        {"wide", 2, true, {}, 0},        {"searching", 2, false, "Bot", 0},
    };
    for (const Case &c : cases) {
        setFolders(c.folders);
        open(c.wide);
        section->search()->setText(c.query);
        pump();
        auto *view = section->findChild<QWidget *>("folder-pages");
        // The page view may exist and be hidden, so visibility within the section decides, and the
        // count is asked for only when it is shown.
        const bool shown = view && view->isVisibleTo(section.get());
        EXPECT_EQ(shown ? section->pages()->count() : 0, c.pages) << c.name;
        if (c.pages == 2) {
            EXPECT_NE(section->findChild<QWidget *>("folder-page-all"), nullptr);
            // The page of all chats comes first and has no folder id; the folders follow in their
            // order. Page numbers in the tests below are indexes into this list.
            EXPECT_EQ(section->folderIds(), (QList<std::optional<qint64>>{std::nullopt, 1}));
        }
    }
    setFolders(1);
    open();
    // The width can also change on a section already open, and the pages have to go and come back
    // without a new one.
    section->setWide(true);
    EXPECT_FALSE(section->paging());
    section->setWide(false);
    pump();
    EXPECT_TRUE(section->paging());
}

TEST_F(ChatListSectionTest, TheSearchFieldDrawsItsOwnMagnifier)
{
    // No icon theme is needed: a desktop without one still shows the magnifier.
    open();
    // The field has a single action, so the icon checked here is the magnifier.
    const QList<QAction *> actions = section->search()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_FALSE(actions.first()->icon().isNull());
}

TEST_F(ChatListSectionTest, DragsNearTheWindowEdgesOrWithAMenuOpenMoveNothing)
{
    setFolders(3);
    open();
    // A press 23 pixels from either edge is ignored and one at 24 is taken, as the last part of
    // this test shows. The second drag starts at 377, which is 23 from the right edge.
    drag(23, -100, 400);
    EXPECT_DOUBLE_EQ(page(), 0.0);
    drag(kWidth - 23, -100, 400);
    EXPECT_DOUBLE_EQ(page(), 0.0);

    MenuController menu;
    guard.watch(&menu);
    guard.anchor(&menu, section.get());
    menu.open();
    ASSERT_TRUE(guard.menuOpen());
    // Starts in the middle, far from both edges, so nothing but the open menu can stop it.
    drag(200, -100, 400);
    EXPECT_DOUBLE_EQ(page(), 0.0);
    menu.close();
    pump();

    const qint64 t = clock.nowMs();
    mouse(QEvent::MouseButtonPress, 24, t);
    mouse(QEvent::MouseMove, 24 - 100, t + 400);
    // Read between move and release, because letting go starts a move to a whole page. 100 of 400
    // pixels is 0.25.
    EXPECT_DOUBLE_EQ(page(), 0.25) << "the pages follow the finger";
    mouse(QEvent::MouseButtonRelease, 24 - 100, t + 400);
}

// Each case starts on page 2 of 0..3, so there is room on both sides. A drag to the left leads to
// the higher page.
TEST_F(ChatListSectionTest, ALetGoSettlesAtMostOnePageAwayAndSelectsItsFolder)
{
    struct Case {
        const char *name;
        double dx; // pixels; the page is 400 wide, so 40 is a tenth of a page
        qint64 ms;
        int landing;
    };
    // 40 pixels in 100 ms is 400 pixels a second, one page width, and still a fling; in 101 ms it
    // is about 396 and the page falls back to 2. The long drag would reach 2 - 2.6 = -0.6, but one
    // let go moves at most one page and so ends on 1.
    const Case cases[] = {
        {"a fling leftwards", -40, 100, 3},          {"a fling rightwards", 40, 100, 1},
        {"too slow leftwards", -40, 101, 2},         {"too slow rightwards", 40, 101, 2},
        {"a long slow drag", 2.6 * kWidth, 2000, 1},
    };
    for (const Case &c : cases) {
        setFolders(3);
        // Selected before the section opens, so it starts on page 2 without a move to wait for.
        state->chatFolders().selectFolder(2);
        open();
        ASSERT_DOUBLE_EQ(page(), 2.0) << c.name;
        drag(200, c.dx, c.ms);
        settle();
        EXPECT_DOUBLE_EQ(page(), c.landing) << c.name;
        // The landing page and the selected folder must agree, otherwise the selection would pull
        // the pages back.
        EXPECT_EQ(state->home().selectedFolder(), section->folderIds().at(c.landing)) << c.name;
    }
}

TEST_F(ChatListSectionTest, AMoveCoversOnePageOverItsTimeAndFollowsTheSelection)
{
    setFolders(3);
    open();
    // From page 0 to 3 the view first jumps to page 2 and then animates the last step, so a far
    // target takes no longer than a near one.
    section->goTo(3, true);
    EXPECT_DOUBLE_EQ(page(), 2.0) << "jumps next to the target first";
    clock.advance(140);
    // 140 ms is half of the move. The cubic ease gives 1 - 0.5³ = 0.875 there, hence 2.875; the
    // plain number pins the curve itself, which the line with easeOutCubic alone would not.
    EXPECT_DOUBLE_EQ(page(), 2.0 + easeOutCubic(0.5));
    EXPECT_DOUBLE_EQ(page(), 2.875);
    clock.advance(140);
    EXPECT_DOUBLE_EQ(page(), 3.0);
    EXPECT_EQ(section->animTarget(), std::nullopt);

    // With reduced motion goTo lands at once, without a clock step or a frame, even when asked to
    // animate.
    setReducedMotion(true);
    section->goTo(0, true);
    EXPECT_DOUBLE_EQ(page(), 0.0);
    setReducedMotion(false);

    // a folder chosen elsewhere (the tab strip, the rail): after the frame, animated
    state->chatFolders().selectFolder(1);
    EXPECT_DOUBLE_EQ(page(), 0.0);
    pump();
    EXPECT_EQ(section->animTarget(), 1);
    clock.advance(FolderPages::kMoveMs);
    EXPECT_DOUBLE_EQ(page(), 1.0);

    // the page list changed: the view lands on the selected folder at once
    state->chatFolders().selectFolder(3);
    setFolders(4);
    pump();
    EXPECT_DOUBLE_EQ(page(), 3.0);
    EXPECT_EQ(section->animTarget(), std::nullopt);
}

TEST_F(ChatListSectionTest, DeletingTheSelectedFolderSelectsAllChatsAfterTheFrame)
{
    setFolders(2);
    state->chatFolders().selectFolder(2);
    open();
    setFolders(1);
    // Right after the change the selection still names the deleted folder. It is corrected after
    // the frame, so code that reads it in between must cope with an id that is not in the list.
    EXPECT_EQ(state->home().selectedFolder(), 2);
    pump();
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
}

// One call does one of two things: a list that is scrolled down goes to its top and the selection
// stays; a list at its top hands over to the next folder with unread chats.
TEST_F(ChatListSectionTest, ToTopOrNextScrollsUpThenMovesToTheNextUnreadFolder)
{
    QList<ChatSummary> rows;
    for (qint64 id = 11; id <= 40; ++id)
        rows.append(botRow(id, id == 23 || id == 11 ? 1 : 0)); // folders 3 and 1 have unread chats
    state->chatsState().setChats(rows);
    // The read states are set as well as the rows, so both sources agree that 11 and 23 have one
    // unread message each.
    for (const qint64 chat : {11, 23})
        state->chatsState()._sawReads(chat, ReadState{0, 0, 1});
    setFolders(3);
    state->chatFolders().selectFolder(1);
    open();
    pump();

    VisibleListView *all = nullptr;
    // Starts on the page of all chats, whose thirty rows are tall enough to be scrolled by 300.
    state->chatFolders().selectFolder(std::nullopt);
    settle();
    all = section->listOf(std::nullopt);
    ASSERT_NE(all, nullptr);
    all->setScrollOffset(300);
    section->toTopOrNext();
    // Halfway the list is still on its way up, and after 280 ms in all it is at 0. The selection
    // is checked afterwards to show that this call did not also change the folder.
    clock.advance(140);
    EXPECT_GT(all->scrollOffset(), 0);
    clock.advance(140);
    EXPECT_EQ(all->scrollOffset(), 0);
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);

    struct Step {
        std::optional<qint64> from;
        std::optional<qint64> to;
    };
    // Chat 11 makes folder 1 unread and 23 makes folder 3 unread; folder 2, with 12 and 22, is
    // skipped. After folder 3 no unread folder follows, so the step goes back to all chats. The
    // search for the next one starts behind the current page, which is why 2 leads to 3 and not to
    // 1.
    const Step steps[] = {{std::nullopt, 1}, {1, 3}, {3, std::nullopt}, {2, 3}};
    for (const Step &s : steps) {
        state->chatFolders().selectFolder(s.from);
        settle();
        section->toTopOrNext();
        EXPECT_EQ(state->home().selectedFolder(), s.to) << (s.from ? *s.from : 0);
    }

    // while searching only the results scroll
    section->search()->setText("Bot");
    pump();
    state->chatFolders().selectFolder(std::nullopt);
    // Folders 1 and 3 still have unread chats, so without the query this call would select folder
    // 1.
    section->toTopOrNext();
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
}

// First there is just the page of all chats, then there are two folders whose chats are all read.
// Neither gives a folder to go to, and the selection stays on all chats.
TEST_F(ChatListSectionTest, NothingMovesWithoutAnUnreadFolderOrWithOnePage)
{
    open();
    section->toTopOrNext();
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    setFolders(2);
    section->toTopOrNext();
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
}

TEST_F(ChatListSectionTest, AHiddenSectionBuildsOnceWhenShownAgain)
{
    setFolders(1);
    open();
    // Builds are compared with this count instead of fixed numbers, because opening the section
    // already builds it.
    const int builds = section->builds();
    state->home().selectTab(HomeTab::people);
    // Changes that reach a hidden section are only remembered: two of them cost nothing now and
    // one build together when the tab comes back. A visible section builds on every notification.
    state->notifyListeners();
    state->notifyListeners();
    EXPECT_EQ(section->builds(), builds);
    state->home().selectTab(HomeTab::bot);
    EXPECT_EQ(section->builds(), builds + 1);
    state->notifyListeners();
    EXPECT_EQ(section->builds(), builds + 2);

    // hidden with nothing changed: shown again without a build
    state->home().selectTab(HomeTab::people);
    state->home().selectTab(HomeTab::bot);
    EXPECT_EQ(section->builds(), builds + 2);
}

// Two different notes: the section's own when it has no chats at all, with a text that depends on
// the tab, and that of a folder page whose folder is empty, which also offers buttons.
TEST_F(ChatListSectionTest, TheNotesOfAnEmptySectionAndAnEmptyFolder)
{
    state->chatsState().setChats({});
    open();
    ASSERT_NE(section->findChild<QLabel *>("section-note"), nullptr);
    EXPECT_EQ(section->findChild<QLabel *>("section-note")->text(),
              "Chưa có cuộc trò chuyện nào.\nGõ tên hoặc username của bot vào ô tìm kiếm ở trên để bắt đầu.");
    StateParts bare; // without an account the people section has not even the Saved chat
    ChatListSection people(SectionPageArgs{*bare.state, HomeTab::people});
    ASSERT_NE(people.findChild<QLabel *>("section-note"), nullptr);
    EXPECT_EQ(people.findChild<QLabel *>("section-note")->text(),
              "Chưa có cuộc trò chuyện nào.\nTin nhắn với mọi người và nhóm chỉ có người sẽ ở đây.");

    // One chat exists again, so the section has something to list and the folder page shows its
    // own note.
    state->chatsState().setChats({botRow(11)});
    state->chatFolders().setFolderSnap(FolderSnapshot{1, {ChatFolder(9, "Đọc sau", "📌", {})}});
    state->chatFolders().selectFolder(9);
    state->notifyListeners();
    pump();
    QWidget *empty = section->findChild<QWidget *>("folder-page-9");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(empty->findChild<QLabel *>("folder-empty-title"), nullptr);
    EXPECT_EQ(empty->findChild<QLabel *>("folder-empty-title")->text(), "Thư mục “Đọc sau” chưa có chat");
    EXPECT_NE(empty->findChild<QAbstractButton *>("folder-empty-add"), nullptr);
    EXPECT_NE(empty->findChild<QAbstractButton *>("folder-empty-edit"), nullptr);

    // the page of all chats, had it none
    std::unique_ptr<QWidget> all(section->emptyFolder(std::nullopt));
    EXPECT_EQ(all->findChild<QLabel *>("folder-empty-title")->text(), "Chưa có chat nào");
    EXPECT_EQ(all->findChild<QAbstractButton *>("folder-empty-add"), nullptr);
}

TEST_F(ChatListSectionTest, AddingChatsSendsOnlyAChangeAndKeepsTheTitleOfAFolderGoneMeanwhile)
{
    const qint64 f = program.add("Việc", "💼", {11});
    await(state->chatFolders().loadFolders());
    open();
    QList<qint64> offered;
    // Returns the choice it was offered. That shows what the picker starts with, the folder's
    // present chats, and makes the pick unchanged.
    picker.answer = [&](AppState &, QList<qint64> chosen) {
        offered = chosen;
        return std::optional<QList<qint64>>(chosen);
    };
    await(section->addToFolder(f));
    EXPECT_EQ(offered, QList<qint64>{11});
    EXPECT_TRUE(folderWrites().isEmpty()) << "an unchanged pick sends nothing";

    // The folder disappears while the picker is open. The pick adds 12, so it is a real change and
    // gets past the check for unchanged picks; the flow then has to find out that its folder is
    // gone and warn.
    picker.answer = [&](AppState &s, QList<qint64>) {
        s.chatFolders().setFolderSnap(FolderSnapshot{s.chatFolders().folderSnap().version, {}}); // deleted elsewhere
        return std::optional<QList<qint64>>(QList<qint64>{11, 12});
    };
    await(section->addToFolder(f));
    EXPECT_EQ(warnings, QStringList{"Thư mục đã bị xoá ở thiết bị khác"});
}

// The mark on a group's tile follows its room. A build is due when the mark changes, but not when
// people join or leave a call that is already marked.
TEST_F(ChatListSectionTest, ALiveRoomMarksItsGroupUntilItEndsAndASpeakerChangeBuildsNothing)
{
    constexpr qint64 kGroup = -1'000'000'000'005;
    const QString session = QStringLiteral("gc_0123456789abcdef0123456789abcdef");
    RoomCalls *rooms = signInWithRooms(*state, account(1));
    ASSERT_TRUE(rooms);
    AppParts app;
    addRoomParts(app);
    homeParts.conversation = app.home.conversation;
    ChatSummary group;
    group.chat.id = kGroup;
    group.chat.isGroup = true;
    group.chat.storedName = QStringLiteral("Nhóm năm");
    Member bot; // a group with a bot is listed with the bots
    bot.id = 200;
    bot.isBot = true;
    group.chat.members = {bot};
    group.room = RoomBlock{.id = QStringLiteral("fedcba9876543210fedcba9876543210"), .session = session, .groupId = 5};
    state->chatsState().setChats({group, botRow(11)});
    // The room calls learn of the session from the chat's room block; the frames below name the
    // same room and change what is known of it.
    rooms->onChats({group});
    open();
    // Looks the tile up again on each call instead of keeping a pointer, since the list can build
    // in between.
    const auto live = [&] {
        auto *tile = dynamic_cast<ChatTile *>(section->listOf(std::nullopt)->rowByKey(QString::number(kGroup)));
        EXPECT_TRUE(tile);
        return tile && tile->look().liveCall;
    };
    EXPECT_TRUE(live());
    EXPECT_FALSE(dynamic_cast<ChatTile *>(section->listOf(std::nullopt)->rowByKey("11"))->look().liveCall);

    // The same session with more people: the rooms change, the list does not build.
    const int builds = section->builds();
    QJsonObject frame{{"type", "room_state"},
                      {"room_id", "fedcba9876543210fedcba9876543210"},
                      {"session", session},
                      {"people", 4},
                      {"group_id", 5}};
    // The session is the one already known and just the number of people is new, so the mark stays
    // as it is and the build count must too.
    rooms->onFrame(frame);
    pump();
    EXPECT_EQ(section->builds(), builds);

    // A room state without a session means that the call has ended. The mark goes, and that takes
    // exactly one build.
    frame.remove("session");
    rooms->onFrame(frame);
    pump();
    EXPECT_EQ(section->builds(), builds + 1);
    EXPECT_FALSE(live());
}

// Goes the whole way from the tile's menu over the server to the client's own folder.
TEST_F(ChatListSectionTest, ATilesFolderEntryPutsTheChatInTheFolderOnTheServer)
{
    const qint64 f = program.add("Việc", "💼", {11});
    await(state->chatFolders().loadFolders());
    open();
    VisibleListView *list = section->listOf(std::nullopt);
    ASSERT_TRUE(list);
    auto *tile = dynamic_cast<ChatTile *>(list->rowByKey(QStringLiteral("12")));
    ASSERT_TRUE(tile);
    tile->openMenu(QPoint(10, 10));
    QCoreApplication::processEvents();
    QAction *entry = nullptr;
    // The menu is a window of its own and not a child of the section, so it is searched for among
    // the top level widgets. The entry's object name carries the folder id.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(w))
            for (QAction *a : menu->findChildren<QAction *>(QStringLiteral("menu-folder-%1").arg(f)))
                entry = a;
    ASSERT_TRUE(entry);
    // Unchecked because the folder holds 11 and not yet 12; triggering it therefore adds the chat.
    EXPECT_FALSE(entry->isChecked());
    entry->trigger();
    // The request needs the real event loop and time. The first wait sees it reach the server, the
    // second sees the folder in the state take in chat 12.
    ASSERT_TRUE(spinUntil([&] { return !folderWrites().isEmpty(); }));
    ASSERT_TRUE(spinUntil([&] {
        const std::optional<ChatFolder> folder = state->chatFolders().folderById(f);
        return folder && folder->contains(12);
    }));
    guard.closeAll();
}

namespace {
// Filled by the print sink below, whose lambda captures nothing and so needs a place outside the
// test.
QStringList g_printed;
} // namespace

// Nobody awaits the work that a button click starts, so an exception from it has no caller to
// reach. It has to end as one line in the log, and no folder write may follow.
TEST_F(ChatListSectionTest, AFailureOfTheAddButtonsWorkEndsInTheLog)
{
    const qint64 f = program.add("Việc", "💼", {11});
    await(state->chatFolders().loadFolders());
    open();
    picker.answer = [](AppState &, QList<qint64>) -> std::optional<QList<qint64>> {
        // Thrown inside the picker's coroutine, so it comes out where the flow awaits the pick.
        throw std::runtime_error("picker broke");
    };
    g_printed.clear();
    setDebugPrintSink([](const QString &line) { g_printed << line; });
    std::unique_ptr<QWidget> page(section->emptyFolder(f));
    auto *add = page->findChild<QAbstractButton *>("folder-empty-add");
    ASSERT_NE(add, nullptr);
    add->click();
    pump();
    // Brings out lines that are still held back, so the count below is complete.
    flushDebugPrint();
    // Taken off before the checks, because a failed ASSERT leaves the test at once and would leave
    // the sink in place.
    setDebugPrintSink(nullptr);
    ASSERT_EQ(g_printed.size(), 1);
    EXPECT_TRUE(g_printed[0].startsWith("zazazid: section list add to folder: ")) << g_printed[0].toStdString();
    EXPECT_TRUE(folderWrites().isEmpty());
}

// Draws three states of the section in both palettes and saves them as PNG files under the build
// folder. The test checks that the files can be written; how they look is for a person to judge.
TEST_F(ChatListSectionTest, PicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before open(), so the section is built in this palette.
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        auto save = [&](const QString &name) {
            // Pending changes have to reach the widgets before they are grabbed.
            pump();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, tone);
            EXPECT_TRUE(section->grab().save(path)) << path.toStdString();
        };
        QList<ChatFolder> folders{ChatFolder(1, "Công việc", "💼", {11, 12, 13}), ChatFolder(2, "Đọc sau", "📌", {})};
        state->chatsState().setChats({botRow(11, 2), botRow(12), botRow(13), botRow(14, 1), botRow(15)});
        state->chatFolders().setFolderSnap(FolderSnapshot{1, folders});
        state->chatFolders().selectFolder(std::nullopt);
        state->notifyListeners();
        open();
        const qint64 t = clock.nowMs();
        mouse(QEvent::MouseButtonPress, 300, t);
        // A drag of 160 of 400 pixels leaves the pages at 0.4, with parts of two pages in view.
        // The picture is taken before the release, as afterwards the pages settle on a whole one.
        mouse(QEvent::MouseMove, 300 - 0.4 * kWidth, t + 500);
        save("section-pages-mid-swipe");
        mouse(QEvent::MouseButtonRelease, 300 - 0.4 * kWidth, t + 500);
        // Folder 2 has no chats, so its page shows the note and the buttons.
        state->chatFolders().selectFolder(2);
        settle();
        save("section-empty-folder");
        state->chatsState().setChats({});
        state->notifyListeners();
        save("section-empty");
    }
}

} // namespace
} // namespace doz::test
