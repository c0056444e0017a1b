// The group preview against the stand-in's groups: what it shows, opening a group the book holds,
// joining, a refused join, closing, the window going away; and the two ways in: a public group
// found by the home search and an @name tapped in a conversation. Pictures for review.

#include "api/api_endpoints.h"
#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/row_mentions.h"
#include "engine/clock.h"
#include "groups/ui/group_preview.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/home_search.h"
#include "home/ui/section_page.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_directory.h"
#include "support/stand_in_groups.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {
namespace group_preview_test {

// Checks the preview of a group: its lines and button, and what the awaited call gives back. Tests
// that start it through show() run previewGroup() in a detached coroutine that stores its answer
// in result, and press() clicks a button and waits for that answer. Two tests come in from the
// home search and from a name in a conversation; there result stays unused and a signal tells that
// the group was opened. The fake server logs its requests, which lets tests hold that nothing, or
// exactly one join, was sent.
constexpr qint64 kOwn = 1;
// The app's chat id for server group 43; the previews carry the same group as plain 43.
constexpr qint64 kRunning = -kGroupIdBase - 43;

// Same id, username and name as the server's account 1.
Account own()
{
    Account me;
    me.id = kOwn;
    me.username = QStringLiteral("an");
    me.name = QStringLiteral("An");
    me.features.peopleChat = true;
    return me;
}

// Holds a server with one public group that account 1 is not in, and a host to show previews over.
// The section and the chat screen stay empty except in the tests that make them.
class GroupPreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->setUser(own());
        state->origins().setSocketUp(true);
        groups.addAccount({{"id", kOwn}, {"username", "an"}, {"name", "An"}});
        groups.addAccount({{"id", 8}, {"username", "chi"}, {"name", "Chi"}});
        groups.addAccount({{"id", 300}, {"username", "a"}, {"name", "A"}, {"is_bot", true}});
        groups.addAccount({{"id", 301}, {"username", "b"}, {"name", "B"}, {"is_bot", true}});
        // Three members, which matches memberCount in previewOf(). Account 1 is not among them, so
        // a first join really changes the group.
        groups.add({.id = 43,
                    .title = QStringLiteral("Chạy bộ"),
                    .username = QStringLiteral("chay"),
                    .about = QStringLiteral("Sáng thứ bảy quanh hồ."),
                    .isPublic = true,
                    .members = {{8, "owner"}, {300, "member"}, {301, "member"}}});
        host.resize(800, 600);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // Section and screen go first, while the state they were given is alive. Palette and language
    // hold for the whole app, so they are put back for the tests that follow.
    void TearDown() override
    {
        TopNotice::clear();
        section.reset();
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        spinOnce();
    }
    // Builds a preview by hand, so its role can differ from the server's member list. An empty
    // role stands for someone who is not a member.
    static GroupPreview previewOf(const QString &username, const QString &role, QStringList bots = {},
                                  const QString &about = {})
    {
        GroupPreview preview;
        preview.id = 43;
        preview.title = QStringLiteral("Chạy bộ");
        preview.username = username;
        preview.memberCount = 3;
        preview.bots = std::move(bots);
        preview.myRole = role;
        preview.about = about;
        return preview;
    }
    // Starts the preview over the host; the result lands in `result` once it is given.
    void show(GroupPreview preview, QString invite = {}, QWidget *context = nullptr)
    {
        // Two levels: the outer optional is empty while the preview is still open, the inner one
        // when it ended without a group.
        result = std::make_shared<std::optional<std::optional<BotInfo>>>();
        // The coroutine runs on after show() has returned, so its arguments and a share of the
        // result are copied into its own frame.
        auto run = [](QWidget *context, AppState *state, GroupPreview preview, QString invite,
                      std::shared_ptr<std::optional<std::optional<BotInfo>>> out) -> QCoro::Task<> {
            auto showing = previewGroup(context, *state, std::move(preview), std::move(invite));
            out->emplace(co_await std::move(showing));
        };
        detach(run(context ? context : &host, state.get(), std::move(preview), std::move(invite), result),
               "preview test");
        ASSERT_TRUE(spinUntil([] { return dialog() != nullptr; }));
        pump();
    }
    // The preview on screen (a closed one is hidden until it is deleted).
    static QWidget *dialog()
    {
        // Goes through all top-level windows, as the preview can stand over the host, a test's own
        // window, the section or the chat screen.
        for (QWidget *top : QApplication::topLevelWidgets())
            for (auto *found : top->findChildren<QWidget *>(QStringLiteral("group-preview")))
                if (found->isVisible())
                    return found;
        return nullptr;
    }
    // Lines are numbered from 0 without gaps, and the first missing number ends the list. A
    // preview must be on screen, as for button().
    static QStringList lines()
    {
        QStringList out;
        for (int i = 0;; ++i) {
            auto *line = dialog()->findChild<QLabel *>(QStringLiteral("group-preview-line-%1").arg(i));
            if (!line)
                return out;
            out.append(line->text());
        }
    }
    static QAbstractButton *button(const QString &key) { return dialog()->findChild<QAbstractButton *>(key); }
    // For buttons that end the preview, since it waits for result to be filled. Tests that did not
    // start with show() click by themselves.
    void press(const QString &key)
    {
        QAbstractButton *target = button(key);
        ASSERT_NE(target, nullptr) << key.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
        pump();
    }
    // A minimal group with a stored name of its own, unlike the server's title, so a test can tell
    // the state's copy from the server's.
    BotInfo known(qint64 chatId) const
    {
        BotInfo group;
        group.id = chatId;
        group.isGroup = true;
        group.storedName = QStringLiteral("Đã biết");
        return group;
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInGroups groups{server, kOwn};
    StandInDirectory directory{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget host;
    MenuGuard guard;
    std::unique_ptr<ChatListSection> section;
    std::unique_ptr<ChatScreen> screen;
    // Replaced by each show(), while an earlier coroutine keeps its own share of the old one.
    std::shared_ptr<std::optional<std::optional<BotInfo>>> result;
};

TEST_F(GroupPreviewTest, ItShowsOnlyWhatTheGroupHas)
{
    struct Case {
        GroupPreview preview;
        QStringList lines;
        QString join;
    };
    // The first preview has a member count and nothing else, so the missing name, bots and about
    // text must leave no empty lines. The second has all four. The button offers joining for an
    // empty role and opening for a member.
    const Case cases[] = {
        {previewOf("", ""), {"3 thành viên"}, "Tham gia"},
        {previewOf("chay", "member", {"a", "b"}, "Sáng thứ bảy."),
         {"@chay", "3 thành viên", "Bot trong nhóm: @a, @b", "Sáng thứ bảy."},
         "Mở nhóm"},
    };
    for (const Case &c : cases) {
        show(c.preview);
        EXPECT_EQ(dialog()->findChild<QLabel *>("group-preview-title")->text(), "Chạy bộ");
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(button("group-join")->text(), c.join);
        press("group-close");
        // The first star follows the shared pointer, the second opens the outer optional; what is
        // left is the inner one, empty after closing.
        EXPECT_EQ(**result, std::nullopt);
        ASSERT_TRUE(spinUntil([] { return dialog() == nullptr; }));
    }
    // Covers both cases, as the log is not cleared between them: showing and closing ask the
    // server for nothing.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(GroupPreviewTest, OpeningAGroupTheBookHoldsAsksNothing)
{
    // Puts the group into the state under the chat id that belongs to preview id 43, so the button
    // can open it from there.
    state->chatsState().learnPartner(known(kRunning));
    show(previewOf("chay", "member"));
    press("group-join");
    ASSERT_TRUE(**result);
    // The third star reaches the group itself. It equals known(), stored name included, so it came
    // from the state.
    EXPECT_EQ(***result, known(kRunning));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(GroupPreviewTest, JoiningSendsTheInviteAndTheNameAndGivesTheJoinedGroup)
{
    struct Case {
        QString role;
        QString invite;
    };
    // A member whose group the book misses joins again, as a new member does.
    for (const Case &c : {Case{"", "moi0001"}, Case{"member", ""}}) {
        SCOPED_TRACE(c.role.toStdString());
        // Emptied in each pass, so that the count of one join holds for the second case too.
        server.clearRequests();
        show(previewOf("chay", c.role), c.invite);
        press("group-join");
        const QList<RecordedRequest> sent = server.requests("POST", "/api/v1/groups/join");
        ASSERT_EQ(sent.size(), 1);
        // Both fields go out in both cases; without an invite that field is an empty string.
        EXPECT_EQ(sent[0].json(), QJsonValue(QJsonObject{{"username", "chay"}, {"invite", c.invite}}));
        ASSERT_TRUE(**result);
        EXPECT_EQ((**result)->id, kRunning);
        // value(0) gives a default entry for an empty list, so a missing chat fails the check
        // instead of reading past the end.
        EXPECT_EQ(state->chatsState().chats().value(0).chat.id, kRunning);
        // Takes the group out of the state again. If it stayed, the second pass with its member
        // role would open it without a request, as in the test above.
        state->chatsState()._groupDropped(kRunning);
    }
}

// A refusal gives the same empty answer as closing does; the notice with the server's text is what
// tells the two apart.
TEST_F(GroupPreviewTest, ARefusedJoinShowsTheServersTextAndGivesNothing)
{
    server.replace("POST", "/api/v1/groups/join").json(403, QJsonObject{{"error", "Nhóm đã đủ người."}});
    show(previewOf("chay", ""));
    press("group-join");
    EXPECT_EQ(**result, std::nullopt);
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), "Nhóm đã đủ người.");
    EXPECT_TRUE(state->chatsState().chats().isEmpty());
}

TEST_F(GroupPreviewTest, TheWindowGoingAwayGivesNothingAndSendsNothing)
{
    // A window apart from the host, made on the heap so that it can be deleted under the open
    // preview.
    auto *window = new QWidget;
    window->resize(600, 500);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    show(previewOf("chay", ""), {}, window);
    delete window;
    // Losing the window has to wake the waiting coroutine with an empty answer; otherwise whoever
    // awaits the preview would wait forever.
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, std::nullopt);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(GroupPreviewTest, APublicGroupFoundByTheHomeSearchOpensOnceJoined)
{
    // The directory is a fake apart from the groups, so the group is entered there by hand for the
    // search to find.
    directory.addGroup(groups.preview(kRunning));
    SectionPageArgs args{*state, HomeTab::bot};
    args.guard = &guard;
    section = std::make_unique<ChatListSection>(args);
    QList<BotInfo> opened;
    QObject::connect(section.get(), &SectionPage::openChat, [&opened](const BotInfo &chat) { opened.append(chat); });
    section->resize(400, 640);
    section->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(section.get()));
    pump();
    section->search()->setText("chay");
    pump();
    // The search holds its directory request back for this long after the text changes. That wait
    // runs on the manual clock, so it ends only when the clock is moved.
    clock.advance(HomeSearch::kDirectoryMs);
    ASSERT_TRUE(spinUntil([&] { return !section->homeSearch()->dirBusy(); }));
    pump();
    // The found row needs its place before its rectangle can be clicked.
    section->results()->relayout();
    VisibleRow *row = section->results()->rowByKey("found-group-chay");
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(section->results()->viewport(), Qt::LeftButton, {}, section->results()->rowRect(row).center());
    ASSERT_TRUE(spinUntil([] { return dialog() != nullptr; }));
    pump();
    // Clicked directly and not through press(), as result is null here; the openChat signal marks
    // the end instead.
    QTest::mouseClick(button("group-join"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened[0].id, kRunning);
    // Asks the fake server's groups, so the opening is tied to a real join and not just to a found
    // row.
    EXPECT_TRUE(groups.isMember(kRunning, kOwn));
}

TEST_F(GroupPreviewTest, AnAtNameInAMessageThatIsAGroupOpensOnceJoined)
{
    // The conversation on screen is with alpha, a different chat from the group whose name is
    // looked up below.
    ChatSummary bot;
    bot.chat.id = 11;
    bot.chat.username = QStringLiteral("alpha");
    bot.chat.storedName = QStringLiteral("Alpha");
    state->chatsState().setChats({bot});
    state->chatsState().putWindow(11, {}, true);
    screen = std::make_unique<ChatScreen>(*state, 11, true);
    screen->resize(600, 640);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    pump();
    // Connected before the lookup starts, so the request to open cannot be missed.
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    // No bot is called so: the group of that name is found and previewed.
    detach(screen->mentions()._lookUp("chay"), "mention test");
    ASSERT_TRUE(spinUntil([] { return dialog() != nullptr; }));
    EXPECT_EQ(server.requests("GET", "/api/v1/groups/find").value(0).queryItem("username"), "chay");
    pump();
    QTest::mouseClick(button("group-join"), Qt::LeftButton);
    ASSERT_TRUE(waitForSignals(opens));
    EXPECT_EQ(opens[0][0].toLongLong(), kRunning);
    // The joined group stands first, ahead of the chat with alpha that was set up above.
    EXPECT_EQ(state->chatsState().chats().value(0).chat.id, kRunning);
}

TEST_F(GroupPreviewTest, PreviewPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/groups");
    QDir().mkpath(folder);
    host.resize(560, 520);
    host.setAutoFillBackground(true);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // The palette is made current and applied before the preview is built, so each picture
        // shows the preview as it opens in that theme.
        DozPalette::setCurrent(*palette);
        applyAppTheme(buildAppTheme(*palette), &host);
        struct Shot {
            const char *name;
            GroupPreview preview;
        };
        const Shot shots[] = {
            {"public", previewOf("chay", "", {"dich_thuat", "thoi_tiet"},
                                 "Sáng thứ bảy chạy quanh hồ Tây, ai cũng có thể tham gia.")},
            {"member", previewOf("", "member")},
        };
        for (const Shot &shot : shots) {
            show(shot.preview);
            // Two palettes with two shots give four files, such as group-preview-public-dark.png
            // and group-preview-member-light.png.
            const QString path = QStringLiteral("%1/group-preview-%2-%3.png")
                                     .arg(folder, shot.name, palette->isLight() ? "light" : "dark");
            EXPECT_TRUE(host.window()->grab().save(path)) << path.toStdString();
            press("group-close");
            // dialog() gives the first visible preview, so the old one has to be gone before the
            // next show() looks for its own.
            ASSERT_TRUE(spinUntil([] { return dialog() == nullptr; }));
        }
    }
}

} // namespace group_preview_test
} // namespace doz::test
