// The group info screen against the stand-in's groups: what each role sees and may do, the member
// menus, the sharing section with its dialogs, one action at a time, adding several members with a
// refusal in the middle, being taken out of the group while a dialog is open, and a group the book
// does not know. Pictures for review.

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "appearance/theme_pictures.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "groups/ui/group_info.h"
#include "groups/ui/member_picker.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "models/user_settings.h"
#include "state/prefs_state.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "state/blocks_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/groups_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_groups.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace doz::test {
namespace group_info_test {

// Runs the group info page as a user would, with mouse clicks on widgets looked up by object name,
// and checks the visible widgets, the notices, the clipboard and the requests the fake server
// recorded. The fixture fills the server with accounts; make() adds a group, reads it into the app
// state and hands its chat id to show(), which opens the page in a panel. A detached coroutine
// raises a shared flag once that panel has closed. Clock and frames are driven by hand, so after
// an action a test calls pump() or spinUntil() before it looks at the result.
constexpr qint64 kOwn = 1;
// The chat id the app uses for server group 42: base and group number, both negated. The id row
// test spells it out as -1000000000042, so the base is 1000000000000.
constexpr qint64 kGroup = -StandInGroups::kGroupBase - 42;

// Shared ground for the tests: account 1 signed in, a server with people and bots to be members or
// candidates, and a visible host window for the page to open over. A test opens its page through
// make() or show(), which set screen and closed for the other helpers.
class GroupInfoTest : public ::testing::Test {
protected:
    // Fills server and state before any group exists, so a test picks the role of account 1
    // through make(). State and server are told of account 1 under the same id, username and name.
    void SetUp() override
    {
        Account me;
        me.id = kOwn;
        me.username = QStringLiteral("an");
        me.name = QStringLiteral("An");
        state->setUser(me);
        state->origins().setSocketUp(true);
        groups.addAccount({{"id", kOwn}, {"username", "an"}, {"name", "An"}});
        groups.addAccount({{"id", 8}, {"username", "chu"}, {"name", "Chủ"}});
        groups.addAccount({{"id", 9}, {"username", "qtv"}, {"name", "Quản"}});
        // Three usernames hold the letters tv: qtv, tv and tv_bot. The adding test searches for tv
        // and counts on exactly three results.
        groups.addAccount({{"id", 10}, {"username", "tv"}, {"name", "Tường"}});
        groups.addAccount({{"id", 300}, {"username", "truong_bot"}, {"name", "Trưởng"}, {"is_bot", true}});
        groups.addAccount({{"id", 301}, {"username", "tv_bot"}, {"name", "Phụ"}, {"is_bot", true}});
        // make() puts these three in no group, which leaves them free to be picked in the add
        // dialog.
        groups.addAccount({{"id", 20}, {"username", "moi1"}, {"name", "Mới 1"}});
        groups.addAccount({{"id", 21}, {"username", "moi2"}, {"name", "Mới 2"}});
        groups.addAccount({{"id", 22}, {"username", "moi3"}, {"name", "Mới 3"}});
        host.resize(900, 800);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // Closes from the top down: menus, then dialogs over the page, then the page's own panel, and
    // last the objects waiting for deletion.
    void TearDown() override
    {
        MenuGuard::closeOpenMenus();
        // Dismissing one popup can uncover another, so the top one is asked for again each round.
        // The loop ends only when no popup is left, and the pump gives the dismissed one the
        // chance to go.
        while (QWidget *popup = topPopup()) {
            QMetaObject::invokeMethod(popup, "dismiss");
            pump();
        }
        TopNotice::clear();
        // screen empties itself when the page is deleted, and it is set only after closed has been
        // given a flag. Testing it first keeps a test that opened no page from reading the flag
        // through a null pointer.
        if (screen && !*closed)
            closeOwnRoute(screen);
        // Qt holds back deleteLater() objects until control returns to the event loop, so they are
        // flushed by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
    }
    // Lets the interface settle: three frames, then one turn of the event loop. A fade that waits
    // on the manual clock needs clock.advance() as well, as in the theme test.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        spinOnce();
    }
    // Group 42 with the account in a role; the book knows it unless told otherwise.
    void make(const QString &role, const QString &username = {}, qint64 id = 42)
    {
        // Account 1 takes the role under test within a fixed cast: person 9 as admin, bot 300 as
        // leader, bot 301 and person 10 as members. The menu tests rely on this mix.
        QList<std::pair<qint64, QString>> members = {{8, "owner"},    {9, "admin"},    {kOwn, role},
                                                     {300, "leader"}, {301, "member"}, {10, "member"}};
        // With account 1 as owner, account 8 would be a second owner, so it is dropped. The role
        // owner thus gives five members, the other roles six.
        if (role == QLatin1String("owner"))
            members.removeFirst();
        const qint64 chat = groups.add(
            {.id = id, .title = QStringLiteral("Nhóm 42"), .username = username, .members = members});
        // Waits until the group has been read into the state, so the page finds it there on
        // opening and does not start with loading.
        auto reading = state->groups().refreshGroup(chat);
        QCoro::waitFor(std::move(reading));
        show(chat);
    }
    // Opens the group's page as the header does, over the host.
    void show(qint64 chat)
    {
        // A new flag for each page: the coroutine of an earlier page holds its own older flag and
        // cannot mark this one closed.
        closed = std::make_shared<bool>(false);
        // The coroutine runs on after show() has returned and the lambda object is gone.
        // Parameters are copied into the coroutine's frame and stay valid; a capture would be read
        // from the dead lambda after the first suspension.
        auto run = [](QWidget *context, AppState *state, qint64 chat, std::shared_ptr<bool> closed) -> QCoro::Task<> {
            auto shown = showPanel(context,
                                   [state, chat](bool inPanel) { return new GroupInfoScreen(*state, chat, inPanel); });
            // Resumes when the panel is done. The flag says that the page has ended, not that its
            // widget is deleted, which can come later.
            co_await std::move(shown);
            *closed = true;
        };
        detach(run(&host, state.get(), chat, closed), "info test");
        // The condition also stores the page in screen. findChild() gives the first match, so an
        // older page must be deleted before show() is called again.
        ASSERT_TRUE(spinUntil([this] { return (screen = host.window()->findChild<GroupInfoScreen *>()) != nullptr; }));
        pump();
        // Rows get their places now, because the tests click at the rectangles the list reports.
        screen->memberList()->relayout();
    }
    // Searches the whole window, dialogs over the page included, and gives the first visible
    // match. Null therefore means absent or hidden, which is what the role test needs for its
    // hidden keys.
    QWidget *find(const QString &key) const
    {
        for (QWidget *w : host.window()->findChildren<QWidget *>(key))
            if (w->isVisible())
                return w;
        return nullptr;
    }
    // Clicks the middle of a button. A failed ASSERT leaves just this helper, not the test that
    // called it.
    void click(const QString &key)
    {
        auto *button = qobject_cast<QAbstractButton *>(find(key));
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
    }
    // For rows that are not buttons: the click lands 20 pixels from the left at half height, so at
    // (20, 26) in a row 52 high.
    void tap(const QString &key)
    {
        QWidget *row = find(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
        pump();
    }
    // Null when the list holds no such member, so callers check before they ask for its rectangle.
    VisibleRow *row(const QString &username) const { return screen->memberList()->rowByKey("member-" + username); }
    // Opens a member's menu through its dots and answers its entries' keys.
    QStringList menuOf(const QString &username)
    {
        VisibleRow *r = row(username);
        // An answer of its own for a missing row, so that it cannot pass for the empty list of a
        // row without a menu.
        if (!r)
            return {"no row"};
        // The click goes to the viewport at a point worked out from the row's rectangle: 20 pixels
        // in from the right edge, where the dots are, and halfway down.
        const QRect rect = screen->memberList()->rowRect(r);
        QTest::mouseClick(screen->memberList()->viewport(), Qt::LeftButton, {},
                          QPoint(rect.right() - 20, rect.center().y()));
        pump();
        QStringList keys;
        for (QMenu *menu : QApplication::topLevelWidgets().isEmpty() ? QList<QMenu *>() : openMenus())
            for (QAction *action : menu->actions())
                keys.append(action->objectName());
        // Closed and settled before returning, or the next call could collect this menu's entries
        // along with its own.
        MenuGuard::closeOpenMenus();
        pump();
        spinOnce();
        return keys;
    }
    // An open menu is a top-level window in Qt, and a closed one can stay among the top-level
    // widgets, so hidden ones are left out.
    static QList<QMenu *> openMenus()
    {
        QList<QMenu *> out;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(top); menu && menu->isVisible())
                out.append(menu);
        return out;
    }
    void trigger(const QString &username, const QString &key)
    {
        VisibleRow *r = row(username);
        ASSERT_NE(r, nullptr);
        const QRect rect = screen->memberList()->rowRect(r);
        QTest::mouseClick(screen->memberList()->viewport(), Qt::LeftButton, {},
                          QPoint(rect.right() - 20, rect.center().y()));
        pump();
        for (QMenu *menu : openMenus())
            for (QAction *action : menu->actions())
                if (action->objectName() == key) {
                    menu->close();
                    action->trigger();
                    pump();
                    return;
                }
        FAIL() << "no " << key.toStdString();
    }
    // Null when nothing is open and also when the top popup is another kind of dialog, so waiting
    // for non-null waits for the right kind.
    static ConfirmDialog *question() { return qobject_cast<ConfirmDialog *>(topPopup()); }
    // Gives an empty list when no question is open, so a contains() check fails instead of
    // crashing.
    static QStringList questionTexts()
    {
        QStringList out;
        if (ConfirmDialog *dialog = question())
            for (QLabel *label : dialog->findChildren<QLabel *>())
                out.append(label->text());
        return out;
    }
    // Empty when no notice is up. A test with two actions clears the notice in between, so the
    // first text cannot satisfy the second check.
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    // Writes a PNG for people to look at. Nothing compares it, and a failed save does not fail the
    // test.
    void review(const QString &name)
    {
        QDir().mkpath(DOZ_BINARY_DIR "/review/groups");
        host.window()->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/groups/") + name + ".png");
    }

    // Members are built in this order and destroyed in reverse. The clock precedes the scope that
    // refers to it, the server precedes the groups and the state that are given it, and the host
    // follows the state, so widgets left in the window go while the state is alive.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInGroups groups{server, kOwn};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget host;
    // Becomes null by itself when the page is deleted, which the theme test waits for.
    QPointer<GroupInfoScreen> screen;
    // Null until a page has been opened, then true once the panel's coroutine has resumed.
    std::shared_ptr<bool> closed;
};

// The owner may delete but not leave, and has the editable avatar in place of the plain one. The
// admin shares the adding and sharing parts but may not delete. The plain member keeps leaving,
// the avatar and the id row.
TEST_F(GroupInfoTest, WhatEachRoleSeesAndMayDo)
{
    struct Case {
        QString role;
        QStringList shown;
        QStringList hidden;
    };
    const Case cases[] = {
        {"owner",
         {"group-delete", "group-avatar-edit", "group-add-member", "group-public", "group-invite-row"},
         {"group-leave", "group-avatar"}},
        {"admin",
         {"group-leave", "group-avatar", "group-add-member", "group-public", "group-name-row", "group-invite-row"},
         {"group-delete", "group-avatar-edit"}},
        {"member",
         {"group-leave", "group-avatar", "group-id-row"},
         {"group-delete", "group-add-member", "group-public", "group-name-row", "group-invite-row"}},
    };
    // Each role gets a group of its own, 50, 51 and 52, so nothing read for one role carries over
    // to the next. The title stays the same, as make() sets it whatever the id.
    qint64 id = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role.toStdString());
        make(c.role, {}, id++);
        EXPECT_EQ(static_cast<QLabel *>(find("group-info-title"))->text(), "Nhóm 42");
        for (const QString &key : c.shown)
            EXPECT_NE(find(key), nullptr) << key.toStdString();
        for (const QString &key : c.hidden)
            EXPECT_EQ(find(key), nullptr) << key.toStdString();
        review("info-" + c.role);
        // The old page must be deleted before the next pass, because show() takes the first
        // GroupInfoScreen it finds under the window.
        closeOwnRoute(screen);
        ASSERT_TRUE(spinUntil([this] { return *closed; }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
    }
}

// Lists are compared in order, so the sequence of the entries is fixed as well. The role entry
// depends on who the member is: leader 300 and admin 9 can be made members, while plain bot 301 is
// offered leader and plain person 10 is offered admin.
TEST_F(GroupInfoTest, TheMemberMenusFollowTheRoles)
{
    make("admin");
    EXPECT_EQ(menuOf("an"), QStringList()) << "no menu on the own row";
    EXPECT_EQ(menuOf("chu"), QStringList({"report-chu", "block-chu"})) << "the owner keeps its role";
    EXPECT_EQ(menuOf("truong_bot"),
              QStringList({"make-member-truong_bot", "remove-truong_bot", "report-truong_bot", "block-truong_bot"}));
    EXPECT_EQ(menuOf("tv_bot"), QStringList({"make-leader-tv_bot", "remove-tv_bot", "report-tv_bot", "block-tv_bot"}));
    EXPECT_EQ(menuOf("qtv"), QStringList({"make-member-qtv", "remove-qtv", "report-qtv", "block-qtv"}));
    EXPECT_EQ(menuOf("tv"), QStringList({"make-admin-tv", "remove-tv", "report-tv", "block-tv"}));
}

// The group has a username here, and the link row is expected with it. Later the admin is blocked,
// which must reach the row's subtitle while the menu keeps the same two entries.
TEST_F(GroupInfoTest, APlainMemberSeesReportAndBlockOnlyAndTheLinkRow)
{
    make("member", "nhom_42");
    EXPECT_EQ(menuOf("tv"), QStringList({"report-tv", "block-tv"}));
    ASSERT_NE(find("group-link-row"), nullptr);
    tap("group-link-row");
    EXPECT_EQ(notice(), "Đã sao chép link nhóm");
    // Compared with the link held in the state and not with a literal, so the test does not depend
    // on how the link is built.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), state->chatsState().bots().get(kGroup)->link);

    // Id 9 is the group's admin qtv. The block list is kept apart from the member list, and the
    // subtitle has to bring the two together.
    Member blocked;
    blocked.id = 9;
    blocked.username = "qtv";
    state->blocks().putBlockList({blocked});
    pump();
    // A copy, so the member taken from it does not depend on later changes of the state. make()
    // puts id 9 into the group for each role, so the search below finds it.
    const BotInfo g = *screen->group();
    const Member admin = *std::find_if(g.members.cbegin(), g.members.cend(), [](const Member &m) { return m.id == 9; });
    EXPECT_EQ(screen->memberSubtitle(admin), "@qtv · Quản trị viên · Đã chặn");
    EXPECT_EQ(menuOf("qtv"), QStringList({"report-qtv", "block-qtv"}));
    review("info-member");
}

TEST_F(GroupInfoTest, InEnglishTheListIsHeadedMembersAndAPlainOneIsAMember)
{
    // English as the account's own choice: every change of the state puts it in force again.
    const auto speak = [this](const char *language) {
        Prefs prefs = state->preferences().prefs();
        prefs.settings.language = QString::fromLatin1(language);
        state->preferences().setPrefs(prefs);
        state->preferences().setPrefsLoaded(true);
        state->notifyListeners();
    };
    // Set before the page opens, so its labels are made in English from the start.
    speak("en");
    make("admin");
    QStringList labels;
    for (const QLabel *label : screen->findChildren<QLabel *>())
        labels << label->text();
    EXPECT_TRUE(labels.contains("Members")) << labels.join(" | ").toStdString();
    const BotInfo g = *screen->group();
    const Member plain = *std::find_if(g.members.cbegin(), g.members.cend(),
                                       [](const Member &m) { return m.id == 10; });
    // The separator is part of the check: the last piece has to be the whole word Member, not the
    // end of a longer one.
    EXPECT_TRUE(screen->memberSubtitle(plain).endsWith(" · Member")) << screen->memberSubtitle(plain).toStdString();
    // Other tests compare Vietnamese texts, so the language is put back. The checks above are
    // EXPECTs, which let the test run on, so this line is reached after a failed one too.
    speak("vi");
}

// The group starts private and without a name. Cancelling the name dialog must send nothing and
// leave it private; saving sends the name without its outer spaces.
TEST_F(GroupInfoTest, ThePublicSwitchAsksForANameFirstAndTheNameGoesTrimmed)
{
    make("owner");
    click("group-public");
    ASSERT_TRUE(spinUntil([this] { return find("group-username") != nullptr; })) << "the name dialog first";
    click("group-username-cancel");
    ASSERT_TRUE(spinUntil([this] { return find("group-username") == nullptr; }));
    pump();
    EXPECT_TRUE(server.requests("PUT", "/api/v1/groups/42/settings").isEmpty()) << "cancelled: stays private";
    EXPECT_FALSE(screen->group()->isPublic);

    click("group-name-change");
    ASSERT_TRUE(spinUntil([this] { return find("group-username") != nullptr; }));
    // The key may sit on a wrapper with the line edit inside or on the line edit itself; both are
    // accepted.
    auto *field = find("group-username")->findChild<QLineEdit *>();
    if (!field)
        field = qobject_cast<QLineEdit *>(find("group-username"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(spinUntil([field] { return field->window()->focusWidget() == field; })) << "the name takes the focus";
    field->setText(" abc ");
    click("group-username-save");
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/groups/42/settings", 1));
    // The whole body is compared, so besides the trimmed abc no other setting may travel along.
    EXPECT_EQ(server.requests("PUT", "/api/v1/groups/42/settings")[0].json().toObject(),
              QJsonObject({{"username", "abc"}}));
}

// Copying takes effect at once, while rotating the invite link opens a question first; its request
// is awaited after the OK button has been clicked.
TEST_F(GroupInfoTest, TheIdRowCopiesTheChatIdAndRotatingAsks)
{
    make("owner");
    click("group-id-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "-1000000000042");
    EXPECT_EQ(notice(), "Đã sao chép ID nhóm");
    click("group-invite-rotate");
    ASSERT_TRUE(spinUntil([] { return question() != nullptr; }));
    EXPECT_TRUE(questionTexts().contains("Đổi link mời?"));
    EXPECT_EQ(screen->openDialogs(), 1);
    QTest::mouseClick(question()->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/groups/42/invite/rotate", 1));
}

// Two rules in one run: while a request is under way the other actions open nothing, and adding
// several people sends one request per person until the first refusal.
TEST_F(GroupInfoTest, OneActionAtATimeAndAddingStopsAtTheFirstRefusal)
{
    make("owner");
    // The answer is held until server.release(), which keeps the page busy for as long as the
    // clicks below take.
    server.replace("POST", "/api/v1/groups/42/invite/rotate").stall(Reply::json(500, QJsonObject{{"error", "Hỏng"}}));
    click("group-invite-rotate");
    ASSERT_TRUE(spinUntil([] { return question() != nullptr; }));
    QTest::mouseClick(question()->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/groups/42/invite/rotate", 1));
    ASSERT_TRUE(spinUntil([this] { return screen->busy(); }));
    pump();
    // The first key is the very button whose action is running. The checks after the loop look for
    // a question and for the name dialog.
    for (const QString key : {"group-invite-rotate", "group-add-member", "group-name-change", "group-delete"})
        click(key);
    EXPECT_EQ(question(), nullptr) << "nothing opens while an action runs";
    EXPECT_EQ(find("group-username"), nullptr);
    server.release();
    ASSERT_TRUE(spinUntil([this] { return !screen->busy(); }));
    pump();
    // A failed action shows the server's own text and ends the busy state, so the page can go on
    // to the next part.
    EXPECT_EQ(notice(), "Hỏng");
    TopNotice::clear();

    // Answers are queued in this order: accepted, refused, accepted. The third would succeed, so
    // its absence from the log shows that the page stopped, not that the server refused again.
    server.replace("POST", "/api/v1/groups/42/members")
        .json(200, QJsonObject{{"ok", true}})
        .json(403, QJsonObject{{"error", "Người này không nhận lời mời vào nhóm."}})
        .json(200, QJsonObject{{"ok", true}});
    click("group-add-member");
    ASSERT_TRUE(spinUntil([this] { return find("members-add") != nullptr; }));
    auto *picker = find("members-dialog")->findChild<MemberPicker *>();
    ASSERT_NE(picker, nullptr);
    // Calls the picker's handler directly, without typing. Accounts 10, 9 and 301 match and are
    // all in the group, so three results leave nobody to offer.
    picker->_onQuery("tv");
    ASSERT_TRUE(spinUntil([picker] { return !picker->searching(); }));
    EXPECT_EQ(picker->results().size(), 3) << "the server finds tv, qtv and tv_bot";
    EXPECT_TRUE(picker->shown().isEmpty()) << "members are never offered";
    for (const char *name : {"moi1", "moi2", "moi3"}) {
        picker->_onQuery(name);
        ASSERT_TRUE(spinUntil([picker] { return !picker->searching(); }));
        pump();
        click(QStringLiteral("pick-") + name);
    }
    click("members-add");
    // Two requests are awaited and then the end of the busy state; counting earlier could miss a
    // third one still to come.
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/groups/42/members", 2));
    ASSERT_TRUE(spinUntil([this] { return !screen->busy(); }));
    pump();
    EXPECT_EQ(server.requests("POST", "/api/v1/groups/42/members").size(), 2) << "the third is not sent";
    EXPECT_EQ(notice(), "Người này không nhận lời mời vào nhóm.");
}

// Ten people found for "mi" with two already picked: the dialog follows what it shows, so the field,
// every row and every chip keep their whole size, and once the window is short of room the rows
// scroll instead of being squeezed. A pick leaves the typing in the query field.
TEST_F(GroupInfoTest, TheAddDialogKeepsEveryRowChipAndTheFieldWholeAndTheTypingAfterAPick)
{
    // Twelve accounts, mi0 to mi11 with ids 40 to 51, none of them in the group. Two picks leave
    // the ten that the checks below count on.
    for (int i = 0; i < 12; ++i)
        groups.addAccount(
            {{"id", 40 + i}, {"username", QStringLiteral("mi%1").arg(i)}, {"name", QStringLiteral("Minh %1").arg(i)}});
    // Tall enough for the dialog to show everything at once; the second half of the test cuts the
    // height to 520.
    host.resize(900, 1000);
    // Keyboard focus needs an active window, and this test types into the focused widget.
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    make("admin");
    click("group-add-member");
    ASSERT_TRUE(spinUntil([this] { return find("members-add") != nullptr; }));
    QWidget *card = find("members-dialog");
    auto *picker = card->findChild<MemberPicker *>();
    QWidget *field = picker->queryField();
    auto *editor = qobject_cast<QLineEdit *>(picker->queryField()->editor());
    ASSERT_NE(editor, nullptr);
    QTest::mouseClick(editor, Qt::LeftButton);
    // Sends the keys to whichever widget has the focus, not to the editor by name, so typing after
    // a pick proves where the focus went.
    const auto type = [&](const char *letters) {
        QTest::keyClicks(QApplication::focusWidget(), QString::fromLatin1(letters));
        EXPECT_TRUE(spinUntil([picker] { return !picker->searching(); }));
        pump();
    };
    for (const char *name : {"pick-mi3", "pick-mi8"}) {
        type("mi");
        ASSERT_NE(find(name), nullptr);
        QTest::mouseClick(find(name), Qt::LeftButton);
        pump();
        EXPECT_EQ(QApplication::focusWidget(), editor) << "the pick leaves the focus in the query";
    }
    type("mi");
    // This is the third time mi is typed. The text is still just mi, so each pick has to empty the
    // query; otherwise it would have grown to mimimi.
    EXPECT_EQ(editor->text(), "mi") << "the letters after a pick land in the query";
    ASSERT_EQ(picker->shown().size(), 10);
    review("add-members-ten");

    // Run once per window height. The sizes of field, rows and chips must hold in both; the flag
    // changes only what is expected of the scroll area.
    const auto whole = [&](bool roomy) {
        SCOPED_TRACE(roomy ? "roomy" : "short");
        const QRect inWindow(card->mapTo(host.window(), QPoint()), card->size());
        EXPECT_TRUE(host.window()->rect().contains(inWindow));
        EXPECT_GE(field->height(), field->sizeHint().height()) << "the field is never squeezed";
        EXPECT_GE(editor->height(), editor->sizeHint().height());
        QList<QRect> rows;
        // Picked people have no row, so mi3 and mi8 are passed over. Rows are gathered by number,
        // and the check of neighbours below needs the picker to show them in that order.
        for (int i = 0; i < 12; ++i)
            if (QWidget *row = find(QStringLiteral("pick-mi%1").arg(i)))
                rows.append(QRect(row->mapTo(picker, QPoint()), row->size()));
        ASSERT_EQ(rows.size(), 10);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].height(), 52);
            EXPECT_TRUE(picker->rect().contains(rows[i])) << i;
            if (i > 0)
                EXPECT_GE(rows[i].top(), rows[i - 1].bottom()) << "rows do not overlap";
        }
        for (const char *key : {"chip-mi3", "chip-mi8"}) {
            QWidget *chip = find(key);
            ASSERT_NE(chip, nullptr) << key;
            EXPECT_EQ(chip->size(), chip->sizeHint()) << key;
            EXPECT_TRUE(card->rect().contains(QRect(chip->mapTo(card, QPoint()), chip->size()))) << key;
        }
        // A scroll area keeps its content inside a viewport widget, so the area is the content's
        // grandparent.
        auto *scroll = qobject_cast<QAbstractScrollArea *>(picker->parentWidget()->parentWidget());
        ASSERT_NE(scroll, nullptr);
        // In the short window the scroll range must equal the part that does not fit. Ten rows of
        // 52 make 520 pixels, more than the 488 allowed for the whole card, so there is something
        // to scroll.
        if (roomy)
            EXPECT_GE(scroll->viewport()->height(), picker->height()) << "room enough: everything shows at once";
        else
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), picker->height() - scroll->viewport()->height())
                << "short of room: the rest scrolls into view";
    };
    whole(true);
    host.resize(900, 520);
    pump();
    pump();
    whole(false);
    EXPECT_LE(card->height(), 520 - 32);
}

// A QAction has no text colour to ask for, so the test counts pixels near the danger colour in a
// picture of the open menu.
TEST_F(GroupInfoTest, TheMemberMenuWearsItsMarksAndRemovingIsInTheDangerColour)
{
    make("admin");
    // In the app's look, which the app puts in force for every window.
    DozStyle style;
    // Member 10 is tv, whose row is clicked below; the menu gets its style and palette before it
    // opens.
    QMenu *styled = screen->memberMenu(10)->menu();
    styled->setStyle(&style);
    styled->setPalette(buildAppTheme(DozPalette::of(screen)).qt);
    // setStyle() takes no ownership and style is a local, so the menu has to let go of it first.
    // The guard is declared after style and so runs before style is destroyed, also when an ASSERT
    // leaves the test early.
    const auto plain = qScopeGuard([styled] { styled->setStyle(nullptr); });
    VisibleRow *r = row("tv");
    ASSERT_NE(r, nullptr);
    const QRect rect = screen->memberList()->rowRect(r);
    QTest::mouseClick(screen->memberList()->viewport(), Qt::LeftButton, {},
                      QPoint(rect.right() - 20, rect.center().y()));
    pump();
    ASSERT_EQ(openMenus().size(), 1);
    QMenu *menu = openMenus().first();
    QAction *remove = nullptr;
    QAction *report = nullptr;
    for (QAction *action : menu->actions()) {
        EXPECT_FALSE(action->icon().isNull()) << action->objectName().toStdString();
        if (action->objectName() == "remove-tv")
            remove = action;
        if (action->objectName() == "report-tv")
            report = action;
    }
    ASSERT_TRUE(remove && report);
    const QImage picture = menu->grab().toImage();
    const QColor danger = QColor::fromRgba(DozPalette::of(menu).danger);
    // The words of an entry, right of its icon: how many pixels are near the danger colour.
    const auto dangerInk = [&](QAction *action) {
        // Skips 48 pixels on the left, so that a coloured icon does not count as words.
        const QRect words = menu->actionGeometry(action).adjusted(48, 0, 0, 0);
        int count = 0;
        for (int y = words.top(); y <= words.bottom(); ++y)
            for (int x = words.left(); x <= words.right(); ++x) {
                // On a scaled display the picture has more pixels than the menu has units. At a
                // scale of 2, menu point 60 reads picture column 120.
                const QColor c = picture.pixelColor(x * picture.width() / menu->width(),
                                                    y * picture.height() / menu->height());
                // The three channel differences are added up, which lets slightly blended letter
                // edges count: 20 + 20 + 19 is 59 and near, 20 + 20 + 20 is not.
                if (std::abs(c.red() - danger.red()) + std::abs(c.green() - danger.green())
                        + std::abs(c.blue() - danger.blue())
                    < 60)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(dangerInk(remove), 20);
    EXPECT_EQ(dangerInk(report), 0);
    picture.save(QStringLiteral(DOZ_BINARY_DIR "/review/groups/member-menu.png"));
}

// Tells the state of the removal directly, without a server event. The add dialog lies over the
// page, so both must go: the flag shows that the page's panel ended, the last check that the
// dialog did not stay behind.
TEST_F(GroupInfoTest, TakenOutWhileAddingTheDialogClosesThenTheScreen)
{
    make("admin");
    click("group-add-member");
    ASSERT_TRUE(spinUntil([this] { return find("members-add") != nullptr; }));
    EXPECT_EQ(screen->openDialogs(), 1);
    ChatGone gone;
    gone.id = kGroup;
    gone.isGroup = true;
    gone.reason = "removed";
    state->chatsState()._tellGone(gone);
    ASSERT_TRUE(spinUntil([this] { return *closed; }));
    EXPECT_EQ(find("members-add"), nullptr);
}

TEST_F(GroupInfoTest, AnUnknownGroupShowsProgressThenItsErrorAndRetry)
{
    // Held back until server.release(), or the check for the progress display would race the
    // answer.
    server.on("GET", "/api/v1/groups/77").stall(Reply::json(404, QJsonObject{{"error", "Không thấy nhóm này."}}));
    closed = std::make_shared<bool>(false);
    const qint64 unknown = -StandInGroups::kGroupBase - 77;
    // Opens the page as show() does, but without laying out the member list at the end, there
    // being no group read yet.
    auto run = [](QWidget *context, AppState *state, qint64 chat, std::shared_ptr<bool> closed) -> QCoro::Task<> {
        auto shown = showPanel(context,
                               [state, chat](bool inPanel) { return new GroupInfoScreen(*state, chat, inPanel); });
        co_await std::move(shown);
        *closed = true;
    };
    detach(run(&host, state.get(), unknown, closed), "info test");
    ASSERT_TRUE(spinUntil([this] { return (screen = host.window()->findChild<GroupInfoScreen *>()) != nullptr; }));
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/groups/77", 1));
    pump();
    EXPECT_TRUE(screen->loading());
    EXPECT_NE(find("group-info-loading"), nullptr);
    server.release();
    ASSERT_TRUE(spinUntil([this] { return !screen->loading(); }));
    pump();
    EXPECT_EQ(static_cast<QLabel *>(find("group-info-error"))->text(), "Không thấy nhóm này.");
    click("group-info-retry");
    // Two in total: the first load and the retry, since the log is not cleared in between.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/groups/77", 2));
    review("info-unknown");
}

// Light, dark and light again, as the owner sees the page with its sharing section: the page after
// each switch paints as the page opened afresh in that theme.
TEST_F(GroupInfoTest, ALiveThemeSwitchLeavesThePageAsAFreshStartPaintsIt)
{
    LiveTheme theme;
    make("owner", "nhom_42");
    // One pixel format for each picture, so the comparison is about colours alone.
    const auto picture = [this] {
        pump();
        return host.window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (const AppTheme next : {AppTheme::light, AppTheme::dark, AppTheme::light}) {
        // Paints the page in the old theme first, so the switch is tested on a page that has
        // already been drawn.
        picture();
        theme.choose(next);
        const QImage after = picture();
        closeOwnRoute(screen);
        // The fade runs on the manual clock, so each turn pushes the clock on. Waiting for screen
        // to become null as well keeps show() from finding the old page.
        ASSERT_TRUE(spinUntil([this] {
            clock.advance(1000); // the dialog's fade out
            pump();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return *closed && !screen;
        }));
        show(kGroup);
        const PictureDifference difference = comparePictures(after, picture(), host.window());
        // Not one pixel may differ; a failure names the theme as a number and the place of the
        // difference.
        EXPECT_EQ(difference.count, 0) << int(next) << ":" << difference.where.toStdString();
    }
}

} // namespace group_info_test
} // namespace doz::test
