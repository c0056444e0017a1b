// The search of a home section against the stand-in: when the directory and the message search are
// asked, which chats match, what the directory rows leave out, failures, more hits near the end,
// the Down key, opening results, clearing, and pictures for review. Time runs on a manual clock.

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/chat_tile.h"
#include "home/ui/home_search.h"
#include "home/ui/search_rows.h"
#include "search/ui/message_results.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_directory.h"
#include "support/stand_in_people.h"
#include "support/stand_in_search.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/visible_list.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {
namespace {

// The id of the signed-in account. The Saved chat is expected to open under the same id, and a
// directory person with this id has to be left out of the results.
constexpr qint64 kOwn = 1;

// For a person the id, username and name go both into the chat and into its PersonInfo, so the two
// agree. Without the flag the person part is left as it was built.
ChatSummary chatRow(qint64 id, const QString &username, const QString &name, bool person = false)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = username;
    row.chat.storedName = name;
    if (person) {
        row.chat.isPerson = true;
        PersonInfo info;
        info.id = id;
        info.username = username;
        info.name = name;
        row.chat.person = info;
    }
    return row;
}

// Turns a positive group id into a negative chat id. The directory lists groups under the positive
// id, so groupRow(70) and the directory's group 70 mean the same group, which the test of left-out
// rows relies on.
ChatSummary groupRow(qint64 groupId, const QString &username, const QString &title)
{
    ChatSummary row;
    row.chat.id = -groupId - kGroupIdBase;
    row.chat.username = username;
    row.chat.storedName = title;
    row.chat.isGroup = true;
    return row;
}

// The date grows with the id, so message 2 is one second newer than message 1: 1'700'000'002
// against 1'700'000'001.
QJsonObject message(qint64 id, qint64 chat, const QString &text)
{
    return QJsonObject{{"id", id}, {"bot_id", chat}, {"sender", "bot"}, {"text", text}, {"date", 1'700'000'000 + id}};
}

class HomeSearchTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInDirectory directory{server};
    StandInPeople people{server};
    QList<SearchableMessage> messages;
    // The lambda returns a copy of messages as they are when it is called, so a test may append
    // messages after the fixture is built.
    StandInSearch search{[this] { return messages; }};
    StateParts parts{server.origin()};
    // Refers to the pointer inside parts and owns nothing itself, so the state lives as long as
    // parts holds it.
    std::unique_ptr<AppState> &state = parts.state;
    MenuGuard guard;
    std::unique_ptr<ChatListSection> section;
    QList<BotInfo> opened;

    void SetUp() override
    {
        Account me = account(kOwn);
        me.features.peopleChat = true;
        state->setUser(me);
        state->origins().setSocketUp(true);
        server.on("GET", StandInSearch::path).handle(search.handler());
        // The chats are seeded for the queries: "tra" sits inside the username xtrabot and,
        // accents aside, in the name Trà My, while abacus and abteam start with "ab" and come back
        // in the directory under ids 100 and 70.
        state->chatsState().setChats({chatRow(5, "my", "Trà My", true), chatRow(6, "xtrabot", "Helper"),
                                      chatRow(7, "zeta", "Zeta"), chatRow(100, "abacus", "Abacus"),
                                      groupRow(70, "abteam", "AB team")});
    }
    void TearDown() override
    {
        // The section goes first, while the state and guard it was given still exist. Deferred
        // deletions and frames then run before the display settings, language and palette, which
        // outlive a single test, are put back.
        section.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pump();
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // May be called again within a test: the new section is built first, then the assignment
    // destroys the one before it. The opened list is not emptied by this.
    ChatListSection &open(HomeTab tab = HomeTab::bot, bool wide = false)
    {
        SectionPageArgs args{*state, tab};
        args.guard = &guard;
        args.wide = wide;
        section = std::make_unique<ChatListSection>(args);
        QObject::connect(section.get(), &SectionPage::openChat, [this](const BotInfo &chat) { opened.append(chat); });
        section->resize(400, 640);
        section->show();
        // This is EXPECT because a failed ASSERT returns without a value, and this method has to
        // return a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(section.get()));
        pump();
        return *section;
    }
    // Runs three frames in a row, so work that one frame leaves to the next is done too before a
    // check reads the rows.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    HomeSearch &homeSearch() const { return *section->homeSearch(); }
    // Replaces the whole text in one change and runs frames, but does not move the clock, so a
    // request that waits for a pause is not due until the test advances it.
    void type(const QString &text)
    {
        section->search()->setText(text);
        pump();
    }
    // The keys of the rows the results show now.
    QStringList keys() const
    {
        QStringList out;
        for (const auto &row : homeSearch()._results())
            out.append(row->key());
        return out;
    }
    // Keeps the section headers and directory rows in the order shown and skips chat tiles and
    // message hits, so a test can compare the order of the parts as one list.
    QStringList foundKeys() const
    {
        QStringList out;
        for (const QString &key : keys())
            if (key.startsWith("found-") || key.startsWith("search-header-"))
                out.append(key);
        return out;
    }
    QString noteText(const QString &key) const
    {
        for (const auto &row : homeSearch()._results())
            if (row->key() == key)
                return static_cast<const SearchNoteRow &>(*row).text();
        return QStringLiteral("<none>");
    }
    // Counts from the start of the test or from the last clearRequests().
    int asked(const QString &path) const { return int(server.requests("GET", path).size()); }
    // Advances past the directory's pause and waits until its answer is in.
    void directoryAnswers()
    {
        clock.advance(HomeSearch::kDirectoryMs);
        // A failed ASSERT here leaves just this helper, and the calling test goes on. The wait
        // ends at once when no directory search is running, so a query has to be typed first.
        ASSERT_TRUE(spinUntil([&] { return !homeSearch().dirBusy(); }));
        pump();
    }
    // Lays the list out before the lookup, because the rows of the last change may not be in place
    // yet. Callers have to expect null.
    VisibleRow *liveRow(const QString &key) const
    {
        section->results()->relayout();
        return section->results()->rowByKey(key);
    }
    void click(const QString &key)
    {
        VisibleRow *row = liveRow(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        // The click goes to the viewport at the middle of the row's rectangle, so the list itself
        // has to find the row under the pointer, as with a real click.
        const QPoint at = section->results()->rowRect(row).center();
        QTest::mouseClick(section->results()->viewport(), Qt::LeftButton, {}, at);
        pump();
    }
    // The message ids of the hit rows drawn as outdated.
    QStringList dimmedHits() const
    {
        QStringList out;
        for (const auto &row : homeSearch()._results()) {
            // The results mix row types, so the cast also serves as a filter. The message id is
            // the last part of the key and is taken from the end, so dashes in the server's origin
            // do not disturb it.
            const auto *hit = dynamic_cast<const MessageResultRow *>(row.get());
            if (hit && hit->key().startsWith("msg-hit-") && hit->dim())
                out.append(hit->key().section('-', -1));
        }
        return out;
    }
    // Gives chat 7 messages with ids 1 to count that all contain "abc", so one query hits each of
    // them.
    void manyMessages(int count)
    {
        for (int i = 1; i <= count; ++i)
            messages.append({7, "bot", message(i, 7, QStringLiteral("abc tin %1").arg(i))});
    }
};

TEST_F(HomeSearchTest, TheDirectoryIsAskedAfterAPauseOnlyForTwoCharactersBesideTheAt)
{
    // Neither chat has an "a" in its name or username, so "@a" matches no chat and the empty note
    // can show. The chats from SetUp would match.
    state->chatsState().setChats({chatRow(6, "helper", "Helper"), chatRow(8, "minh", "Minh", true)});
    open();
    type("@a");
    clock.advance(1000);
    spinOnce();
    EXPECT_EQ(asked(StandInDirectory::botsPath), 0);
    EXPECT_FALSE(homeSearch().dirBusy());
    EXPECT_EQ(noteText("search-empty"), "Gõ thêm một ký tự nữa để tìm trong tất cả bot.");

    type("@ab");
    // Stops 1 ms short of the pause and then adds the last one, which pins the moment of sending
    // from both sides.
    clock.advance(HomeSearch::kDirectoryMs - 1);
    spinOnce();
    EXPECT_EQ(asked(StandInDirectory::botsPath), 0);
    clock.advance(1);
    for (const QString &path :
         {StandInDirectory::botsPath, StandInDirectory::groupsPath, QStringLiteral("/api/v1/people/search")}) {
        ASSERT_TRUE(server.waitForRequests("GET", path, 1)) << path.toStdString();
        // The at sign does not count towards the two characters, yet it is sent as typed.
        EXPECT_EQ(server.requests("GET", path)[0].queryItem("q"), "@ab");
    }
}

TEST_F(HomeSearchTest, TypingWithinThePauseAsksOnceAndALateAnswerForAnOlderQueryIsDropped)
{
    directory.addBot({{"id", 101}, {"username", "abbot"}, {"name", "Abbot"}});
    open();
    type("ab");
    // "ab" is typed at 0 and "abc" at 200 ms, which starts the pause again, so the one request is
    // due at 200 + kDirectoryMs.
    clock.advance(200);
    type("abc");
    clock.advance(HomeSearch::kDirectoryMs);
    ASSERT_TRUE(server.waitForRequests("GET", StandInDirectory::botsPath, 1));
    ASSERT_TRUE(spinUntil([&] { return !homeSearch().dirBusy(); }));
    // One more second on the clock shows that no request for "ab" is still waiting.
    clock.advance(1000);
    spinOnce();
    ASSERT_EQ(asked(StandInDirectory::botsPath), 1);
    EXPECT_EQ(server.requests("GET", StandInDirectory::botsPath)[0].queryItem("q"), "abc");

    // "ab" is held back and answers after "abz" did: its bot never shows
    server.replace("GET", StandInDirectory::botsPath)
        .stall(Reply::json(
            200, QJsonObject{{"bots", QJsonArray{QJsonObject{{"id", 101}, {"username", "abbot"}, {"name", "Abbot"}}}}}))
        .handle(directory.bots());
    type("ab");
    clock.advance(HomeSearch::kDirectoryMs);
    // The request for "ab" must have reached the server before the text changes. Otherwise it
    // would end in its pause, and no late answer would be tested.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    type("abz");
    directoryAnswers();
    server.release();
    // Leaves time for the released answer to arrive; without it the checks below could pass before
    // the old bot had a chance to show.
    spinUntilQuiet([&] { return asked(StandInDirectory::botsPath); }, 50);
    pump();
    EXPECT_EQ(homeSearch().query(), "abz");
    EXPECT_TRUE(homeSearch().dirBots().isEmpty());
    EXPECT_FALSE(keys().contains("found-abbot"));
}

TEST_F(HomeSearchTest, MessagesAreSearchedAfterQuietOnlyForTwoFoldedCharacters)
{
    messages.append({7, "bot", message(1, 7, "ab cd")});
    open();
    struct Case {
        QString query;
        bool asks;
    };
    const Case cases[] = {{"a", false}, {"!!??", false}, {"ab", true}};
    for (const Case &c : cases) {
        // Each case counts its requests from zero, so the check just before the pause ends is not
        // upset by an earlier case.
        server.clearRequests();
        type(c.query);
        clock.advance(HomeSearch::kQuietMs - 1);
        spinOnce();
        EXPECT_EQ(asked(StandInSearch::path), 0) << c.query.toStdString();
        clock.advance(1);
        if (c.asks) {
            ASSERT_TRUE(server.waitForRequests("GET", StandInSearch::path, 1));
            EXPECT_EQ(server.requests("GET", StandInSearch::path)[0].queryItem("q"), c.query);
            ASSERT_TRUE(spinUntil([&] { return homeSearch().msgView().has_value(); }));
            EXPECT_EQ(homeSearch().shownQuery(), c.query);
        } else {
            // There is no event to wait for when no request is expected, so a further second on
            // the clock shows that none comes late.
            clock.advance(1000);
            spinOnce();
            EXPECT_EQ(asked(StandInSearch::path), 0) << c.query.toStdString();
        }
        EXPECT_EQ(keys().contains("search-header-Tin nhắn"), c.asks) << c.query.toStdString();
        EXPECT_EQ(keys().contains(QStringLiteral("msg-hit-%1-1").arg(server.origin())), c.asks)
            << c.query.toStdString();
        // Emptying the field lets the next case start without this one's hits.
        type(QString());
    }
}

TEST_F(HomeSearchTest, ChatsMatchByFoldedNameOrUsernameWithTheSectionsOwnFirst)
{
    struct Case {
        HomeTab tab;
        QString query;
        QStringList chats; // tile keys in order
    };
    const Case cases[] = {
        {HomeTab::bot, "tra", {"6", "5"}},    // Helper by its user name, Trà My by the folded name
        {HomeTab::people, "tra", {"5", "6"}}, // the people section shows its person first
        {HomeTab::bot, "TRÀ", {"5"}},         // user names are not folded
        {HomeTab::bot, "my tr", {"5"}},       // every word, in any order
    };
    // The clock is not advanced in this loop: chats are matched from the local list, so their
    // tiles are there as soon as the frames have run.
    for (const Case &c : cases) {
        open(c.tab);
        type(c.query);
        QStringList chats;
        for (const auto &row : homeSearch()._results())
            if (dynamic_cast<ChatTile *>(row.get()))
                chats.append(row->key());
        EXPECT_EQ(chats, c.chats) << c.query.toStdString();
    }

    // nothing matches and no message search applies: the directory's empty note with the query
    open();
    type("!!??");
    directoryAnswers();
    EXPECT_EQ(noteText("search-empty"), "Không tìm thấy bot nào cho \"!!??\".");
}

TEST_F(HomeSearchTest, DirectoryRowsLeaveOutWhatTheChatsShowAndTheAccountItself)
{
    // Abacus and AB team have the ids of two seeded chats and abme is the account itself, so these
    // three must give no row. That leaves abbot, abclub and abby.
    directory.addBot({{"id", 100}, {"username", "abacus"}, {"name", "Abacus"}});
    directory.addBot({{"id", 101}, {"username", "abbot"}, {"name", "Abbot"}});
    directory.addGroup({{"id", 70}, {"username", "abteam"}, {"title", "AB team"}, {"member_count", 3}});
    directory.addGroup({{"id", 71}, {"username", "abclub"}, {"title", "AB club"}, {"member_count", 12}});
    people.addPerson({{"id", kOwn}, {"username", "abme"}, {"name", "Me"}});
    people.addPerson({{"id", 3000}, {"username", "abby"}, {"name", "Abby"}});

    struct Case {
        HomeTab tab;
        QStringList rows;
    };
    // The section's own kind comes first: bots, people, groups in the bot section, and people,
    // groups, bots in the people section. The message header is expected last in both, although
    // this test sets up no messages.
    const Case cases[] = {
        {HomeTab::bot,
         {"search-header-Cuộc trò chuyện", "search-header-Bot", "found-abbot", "search-header-Người",
          "found-person-abby", "search-header-Nhóm công khai", "found-group-abclub", "search-header-Tin nhắn"}},
        {HomeTab::people,
         {"search-header-Cuộc trò chuyện", "search-header-Người", "found-person-abby", "search-header-Nhóm công khai",
          "found-group-abclub", "search-header-Bot", "found-abbot", "search-header-Tin nhắn"}},
    };
    for (const Case &c : cases) {
        open(c.tab);
        type("ab");
        directoryAnswers();
        EXPECT_EQ(foundKeys(), c.rows);
    }
    VisibleRow *group = liveRow("found-group-abclub");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(static_cast<FoundRow *>(group)->spec().subtitle, "@abclub · 12 thành viên");
}

TEST_F(HomeSearchTest, AFailedBotSearchShowsTheServersTextOtherFailuresJustGiveNoRows)
{
    directory.addBot({{"id", 101}, {"username", "abbot"}, {"name", "Abbot"}});
    directory.addGroup({{"id", 71}, {"username", "abclub"}, {"title", "AB club"}});
    people.addPerson({{"id", 3000}, {"username", "abby"}, {"name", "Abby"}});
    struct Case {
        QString path;
        QStringList rows;
        QString note;
    };
    // A failed bot search also keeps back the groups and people, though both have answered. A
    // failed group or people search costs just its own row.
    const Case cases[] = {
        {StandInDirectory::botsPath, {}, "Máy chủ đang bận."},
        {StandInDirectory::groupsPath, {"found-abbot", "found-person-abby"}, "<none>"},
        {QStringLiteral("/api/v1/people/search"), {"found-abbot", "found-group-abclub"}, "<none>"},
    };
    for (const Case &c : cases) {
        server.replace("GET", c.path).json(500, QJsonObject{{"error", "Máy chủ đang bận."}});
        open();
        type("ab");
        directoryAnswers();
        QStringList found;
        for (const QString &key : keys())
            if (key.startsWith("found-"))
                found.append(key);
        EXPECT_EQ(found, c.rows) << c.path.toStdString();
        EXPECT_EQ(noteText("search-dir-error"), c.note) << c.path.toStdString();
        // Puts the route back so that the next case has a single failure. The people route gets an
        // empty answer instead, which no other case sees because it comes last.
        server.replace("GET", c.path)
            .handle(c.path == QStringLiteral("/api/v1/people/search") ? Handler([](const RecordedRequest &) {
                return Reply::json(200, QJsonObject{{"people", QJsonArray{}}});
            })
                    : c.path == StandInDirectory::botsPath            ? directory.bots()
                                                                      : directory.groups());
    }
}

TEST_F(HomeSearchTest, MoreHitsAreAskedOnceNearTheEndUntilTheNextView)
{
    manyMessages(120);
    open();
    type("abc");
    clock.advance(HomeSearch::kQuietMs);
    ASSERT_TRUE(spinUntil([&] { return homeSearch().msgView() && !homeSearch().msgView()->busy; }));
    pump();
    const int first = asked(StandInSearch::path);
    VisibleListView *list = section->results();
    list->relayout();
    // The content has to reach beyond the edge zone, or offset 0 would already count as near the
    // end and the next check would mean nothing.
    ASSERT_GT(list->verticalScrollBar()->maximum(), HomeSearch::kMoreEdge);
    EXPECT_FALSE(homeSearch().moreBusy()) << "far from the end nothing more is asked";

    // Leaves kMoreEdge - 1 to the end, just inside the zone. No event loop runs before the next
    // check, so moreBusy() has to be set during the scroll itself.
    list->setScrollOffset(list->verticalScrollBar()->maximum() - HomeSearch::kMoreEdge + 1);
    EXPECT_TRUE(homeSearch().moreBusy());
    // This second scroll comes while the first request is still open and must not send another.
    list->setScrollOffset(list->verticalScrollBar()->maximum());
    ASSERT_TRUE(server.waitForRequests("GET", StandInSearch::path, first + 1));
    ASSERT_TRUE(spinUntil([&] { return !homeSearch().moreBusy(); })) << "the next view clears it";
    // Gives a wrong second request time to show up before the count is compared.
    spinUntilQuiet([&] { return asked(StandInSearch::path); }, 50);
    EXPECT_EQ(asked(StandInSearch::path), first + 1) << "one request for both scrolls";
}

TEST_F(HomeSearchTest, DownMovesTheFocusToTheFirstResultOnlyWithAQuery)
{
    open();
    // A widget reports focus only while its window is active, so the focus checks need this first.
    section->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(section.get()));
    section->search()->setFocus();
    // sendEvent() delivers at once and does not take the event over, so one object on the stack
    // serves both sends.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(section->search(), &down);
    EXPECT_TRUE(section->search()->hasFocus()) << "an empty query leaves Down to the field";

    type("tra");
    QApplication::sendEvent(section->search(), &down);
    EXPECT_TRUE(section->results()->hasFocus());
    EXPECT_EQ(section->results()->focusedIndex(), 1) << "the header before it takes no focus";
    // Row 1 is Helper, since "tra" lists chat 6 before chat 5 in the bot section.
    QTest::keyClick(section->results(), Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].id, 6);
    EXPECT_TRUE(homeSearch().query().isEmpty()) << "opening a found chat clears the search";
}

TEST_F(HomeSearchTest, OpeningResults)
{
    people.addPerson({{"id", 3000}, {"username", "abby"}, {"name", "Abby"}});
    bool knownFirst = false;
    // the open callback checks the known chats at the moment it runs
    SectionPageArgs args{*state, HomeTab::bot};
    args.guard = &guard;
    section = std::make_unique<ChatListSection>(args);
    QObject::connect(section.get(), &SectionPage::openChat, [this, &knownFirst](const BotInfo &chat) {
        knownFirst = state->chatsState().bots().contains(chat.id);
        opened.append(chat);
    });
    section->resize(400, 640);
    section->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(section.get()));
    type("ab");
    directoryAnswers();
    // Makes sure the person is unknown beforehand; otherwise knownFirst would be true without the
    // click having stored anyone.
    ASSERT_FALSE(state->chatsState().bots().contains(3000));
    click("found-person-abby");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].id, 3000);
    EXPECT_TRUE(knownFirst);
    EXPECT_TRUE(homeSearch().query().isEmpty());

    // the Saved chat by its name, accents aside
    type("luu tru");
    click("search-saved");
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].id, kOwn);
}

TEST_F(HomeSearchTest, AnOpenedMessageHitIsMarkedOnlyBesideTheWidePane)
{
    messages.append({7, "bot", message(1, 7, "abc one")});
    for (bool wide : {true, false}) {
        open(HomeTab::bot, wide);
        section->setSelectedChat(7);
        type("abc");
        clock.advance(HomeSearch::kQuietMs);
        ASSERT_TRUE(spinUntil([&] { return homeSearch().msgView() && !homeSearch().msgView()->hits.isEmpty(); }));
        const SearchHit hit = homeSearch().msgView()->hits.first();
        // Opens the hit through the method itself and not by a click, with a copy that stays valid
        // if the view changes meanwhile.
        homeSearch()._openMessage(hit);
        pump();
        EXPECT_EQ(homeSearch().query(), "abc") << "the search stays open";
        // The query is left in the chats state under the chat's id, as the words to highlight
        // there.
        EXPECT_EQ(state->chatsState().takeOpenHighlight(7), QStringList{"abc"});
        const auto marked = homeSearch()._messageResults().selected;
        if (wide) {
            ASSERT_TRUE(marked.has_value());
            // The mark is a pair of server and message id, so a message 1 from another server
            // would not be marked with it.
            EXPECT_EQ(*marked, std::make_pair(hit.server, qint64(1)));
        } else {
            EXPECT_FALSE(marked.has_value());
        }
    }
}

TEST_F(HomeSearchTest, OldHitsStayOutdatedUntilTheNewQueryShowsAndEscapeClears)
{
    messages.append({7, "bot", message(1, 7, "abc one")});
    messages.append({7, "bot", message(2, 7, "abd two")});
    open();
    type("abc");
    clock.advance(HomeSearch::kQuietMs);
    ASSERT_TRUE(spinUntil([&] { return homeSearch().shownQuery() == "abc" && homeSearch().msgView(); }));

    // Holding this answer opens the gap between sending "abd" and showing its result, which is the
    // time the old hits have to be dimmed.
    server.replace("GET", StandInSearch::path).stall(Reply::json(200, QJsonObject{{"results", QJsonArray{}}}));
    type("abd");
    clock.advance(HomeSearch::kQuietMs);
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    pump();
    EXPECT_EQ(homeSearch().shownQuery(), "abc");
    // Message 2 holds "abd" and was not found by "abc", so message 1 is the one old hit.
    EXPECT_EQ(dimmedHits(), QStringList{"1"}) << "the old hits show as outdated";
    server.release();
    ASSERT_TRUE(spinUntil([&] { return homeSearch().shownQuery() == "abd"; }));
    pump();
    EXPECT_TRUE(dimmedHits().isEmpty());

    section->search()->setFocus();
    QTest::keyClick(section->search(), Qt::Key_Escape);
    pump();
    EXPECT_TRUE(section->search()->text().isEmpty());
    EXPECT_TRUE(homeSearch().query().isEmpty());
    EXPECT_FALSE(homeSearch().msgView().has_value());
    EXPECT_FALSE(section->results()->isVisible());
}

TEST_F(HomeSearchTest, BackWithAQueryClearsItAndTheHomeStays)
{
    RouteNavigator navigator;
    navigator.resize(400, 640);
    navigator.show();
    // With a plain route below it the home could be popped, so finding it still on top shows that
    // going back was spent on the query.
    navigator.push(new doz::Route(new QWidget));
    SectionPageArgs args{*state, HomeTab::bot};
    args.guard = &guard;
    auto *page = new ChatListSection(args);
    auto *home = new doz::Route(page);
    navigator.push(home);
    QCoreApplication::processEvents();
    page->search()->setText("ab");
    pump();
    // The result is true although no route left: clearing the query counts as having handled the
    // step back.
    EXPECT_TRUE(navigator.maybePop());
    EXPECT_EQ(navigator.top(), home);
    EXPECT_TRUE(page->search()->text().isEmpty());
    EXPECT_TRUE(page->homeSearch()->query().isEmpty());
}

TEST_F(HomeSearchTest, TheShellsLinkFocusesTheFieldUnlessAMenuIsOpen)
{
    auto link = std::make_shared<SearchFocusLink>();
    SectionPageArgs args{*state, HomeTab::bot};
    args.guard = &guard;
    args.searchLink = link;
    section = std::make_unique<ChatListSection>(args);
    section->show();
    section->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(section.get()));
    ASSERT_TRUE(link->attached());

    MenuController menu;
    guard.watch(&menu);
    guard.anchor(&menu, section.get());
    menu.open();
    // While a watched menu is open the link leaves the focus where it is; the same call takes
    // effect once the menu has closed.
    link->focus();
    EXPECT_FALSE(section->search()->hasFocus());
    menu.close();
    link->focus();
    EXPECT_TRUE(section->search()->hasFocus());

    section.reset();
    EXPECT_FALSE(link->attached()) << "the list takes its action with it";
    // The shared pointer keeps the link alive after the section, and a call with no action
    // attached has to do nothing.
    link->focus();
}

TEST_F(HomeSearchTest, ResultsPicturesForReview)
{
    // "tra" finds one row of each kind here: a bot, a group, a person and a message, beside the
    // seeded chats Trà My and Helper.
    directory.addBot({{"id", 240}, {"username", "tra_cuu"}, {"name", "Tra cứu"}});
    directory.addGroup({{"id", 71}, {"username", "tra_da"}, {"title", "Hội trà đá"}, {"member_count", 42}});
    people.addPerson({{"id", 3000}, {"username", "tran"}, {"name", "Trần An"}});
    messages.append({5, "person", message(1, 5, "Trà sữa chiều nay nhé")});
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before open(), so the section is built under the palette it is pictured in.
        DozPalette::setCurrent(*palette);
        open();
        section->setAutoFillBackground(true);
        applyAppTheme(buildAppTheme(*palette), section.get());
        section->resize(400, 900);
        type("tra");
        directoryAnswers();
        // The directory's pause has already passed in directoryAnswers(); this adds the full quiet
        // time, so the message search is due as well.
        clock.advance(HomeSearch::kQuietMs);
        ASSERT_TRUE(spinUntil([&] { return homeSearch().msgView() && !homeSearch().msgView()->busy; }));
        pump();
        const QString path = QStringLiteral("%1/home-search-%2.png").arg(folder, palette->isLight() ? "light" : "dark");
        EXPECT_TRUE(section->grab().save(path)) << path.toStdString();
    }
}

} // namespace
} // namespace doz::test
