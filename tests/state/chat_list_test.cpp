// The chat list's state: order, sections, the Saved chat, badges, pin and mute writes, reading a
// whole chat, the Saved summary's reloads and the open requests.

#include "state_fixture.h"

#include "api/api_exception.h"
#include "cache/chat_cache_io.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "support/fake_device_store.h"
#include "support/stand_in.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace doz::test {
namespace {

// The account that SetUp() signs in. The Saved chat that the list makes up carries the same id, so
// kMe also appears among the expected rows.
constexpr qint64 kMe = 7;
// The notice shown when a request gets no answer at all. It is compared letter by letter, so it
// has to match the program's own text.
const QString kNoConnection = QStringLiteral("Không kết nối được máy chủ.");

// A chat that is neither a person nor a group, which the list puts in the bot section. Without
// lastId the row has no last message at all, which differs from having an empty one.
ChatSummary row(qint64 id, std::optional<qint64> lastId = std::nullopt)
{
    ChatSummary r;
    r.chat.id = id;
    if (lastId) {
        ChatMessage last;
        last.id = *lastId;
        last.botId = id;
        r.lastMessage = last;
    }
    return r;
}

ChatSummary person(qint64 id)
{
    ChatSummary r = row(id);
    r.chat.isPerson = true;
    return r;
}

// Keeps the order of the rows, so that comparing two results compares the sorting as well as the
// content.
QList<qint64> ids(const QList<ChatSummary> &rows)
{
    QList<qint64> out;
    for (const ChatSummary &r : rows)
        out.append(r.chat.id);
    return out;
}

// The server's whole preferences with these per-chat entries.
QJsonObject prefsJson(const QJsonObject &chats)
{
    // The keys inside chats are the chat ids written as text, as in {"2", ...}.
    return QJsonObject{{"settings", QJsonObject()}, {"chats", chats}, {"drafts", QJsonObject()}};
}

// Signs in by setting the user directly, without a token or a request, so the request log holds
// only what a test causes. The helpers change the state's chats, preferences and clock in place.
class ChatListTest : public ::testing::Test {
protected:
    StandIn server;
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;

    void SetUp() override { state->setUser(account(kMe)); }

    ChatListState &list() { return state->chatList(); }
    void setChats(QList<ChatSummary> chats) { state->chatsState().setChats(std::move(chats)); }
    // Changes one entry in a copy and sets the whole preferences again. This stays on the device:
    // nothing is sent, unlike setPinned() and setMute().
    void setPref(qint64 chat, ChatPref pref)
    {
        Prefs prefs = state->preferences().prefs();
        prefs.chats.insert(chat, pref);
        state->preferences().setPrefs(prefs);
    }
    // Touches only the chats named, so earlier counts of others stay. The third field of ReadState
    // is the unread count.
    void setUnread(const QHash<qint64, qint64> &unread)
    {
        for (auto it = unread.cbegin(); it != unread.cend(); ++it)
            state->chatsState()._sawReads(it.key(), ReadState{0, 0, it.value()});
    }
    // A local time of day.
    void setTime(int hour, int minute)
    {
        const QDateTime at(QDate(2026, 3, 2), QTime(hour, minute));
        // The clock stands still at this time until a test sets it again. Night mute reads it, and
        // so does the time given to a new pin.
        state->_clock = [at] { return at; };
    }
};

// Pinned chats are sorted by pin time, latest first, and the others keep their order: 4 (9.0), 2
// (5.0), then 1 and 3.
TEST_F(ChatListTest, PinnedChatsComeFirstLatestPinOnTopAndARepinKeepsItsTime)
{
    setChats({row(1), row(2), row(3), row(4)});
    setPref(2, ChatPref{5.0, {}});
    setPref(4, ChatPref{9.0, {}});
    EXPECT_EQ(ids(list().orderedChats()), (QList<qint64>{4, 2, 1, 3}));

    server.on("PUT", "/api/v1/prefs/chats/2")
        .json(200, prefsJson({{"2", QJsonObject{{"pinned_at", 5}}}, {"4", QJsonObject{{"pinned_at", 9}}}}));
    setTime(12, 0);
    // If pinning again took the clock's time, chat 2 would get a value far above 9 and move to the
    // top.
    await(list().setPinned(2, true));
    ASSERT_EQ(server.requests("PUT", "/api/v1/prefs/chats/2").size(), 1);
    // Only the wish to pin is sent; the request carries no time.
    EXPECT_EQ(server.requests("PUT", "/api/v1/prefs/chats/2")[0].json().toObject(), (QJsonObject{{"pinned", true}}));
    EXPECT_EQ(list().chatPref(2).pinnedAt, 5.0);
    EXPECT_EQ(ids(list().orderedChats()), (QList<qint64>{4, 2, 1, 3}));
}

// The clock gives milliseconds and the preference holds seconds as a fraction, so
// 1'700'000'000'123 becomes 1'700'000'000.123.
TEST_F(ChatListTest, APinTakesTheClockTimeInSecondsWithMilliseconds)
{
    setChats({row(1)});
    // The answer is held back so that the value below can only be the one set on the device before
    // the server replied.
    server.on("PUT", "/api/v1/prefs/chats/1").stall(Reply::json(200, prefsJson({})));
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
    state->_clock = [at] { return at; };
    auto pin = list().setPinned(1, true);
    EXPECT_EQ(list().chatPref(1).pinnedAt, 1'700'000'000.123);
    ASSERT_TRUE(server.waitForRequests(1));
    server.release();
    // Lets the pin finish before the fixture it works on is taken down.
    await(std::move(pin));
}

// Persons, the Saved chat and groups without a bot stand under people; bots and groups with at
// least one bot stand under bot. The Saved chat comes first even though the server listed it
// second.
TEST_F(ChatListTest, EachChatStandsInItsSection)
{
    ChatSummary saved = row(50);
    saved.chat = BotInfo::saved(50);
    ChatSummary botGroup = row(-kGroupIdBase - 1);
    botGroup.chat.isGroup = true;
    botGroup.chat.members = {Member{.id = 3, .isBot = false}, Member{.id = 4, .isBot = true}};
    ChatSummary peopleGroup = row(-kGroupIdBase - 2);
    peopleGroup.chat.isGroup = true;
    peopleGroup.chat.members = {Member{.id = 3, .isBot = false}};
    // The account's own chat is listed, so nothing is made up.
    setChats({person(10), saved, botGroup, peopleGroup, row(20), row(kMe)});
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::people)), (QList<qint64>{50, 10, peopleGroup.chat.id}));
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::bot)), (QList<qint64>{botGroup.chat.id, 20, kMe}));
    EXPECT_TRUE(list().chatsInTab(HomeTab::calls).isEmpty());
}

// The row is made up while reading the list, and only when a user is signed in, no folder is
// selected and the server has not listed the account's own chat. Each of these is taken away in
// turn below.
TEST_F(ChatListTest, SavedChatIsMadeUpFirstInPeopleOnlyWhenTheServerDoesNotListIt)
{
    ChatMessage note;
    note.id = 33;
    note.botId = kMe;
    state->chatsState()._tookSaved(SavedInfo{1, 0, note});
    setChats({person(10), person(11)});
    setPref(11, ChatPref{9.0, {}});

    const QList<ChatSummary> people = list().chatsInTab(HomeTab::people);
    // The made-up row stands even above the pinned chat 11.
    EXPECT_EQ(ids(people), (QList<qint64>{kMe, 11, 10}));
    EXPECT_TRUE(people[0].chat.isSaved);
    EXPECT_EQ(people[0].lastMessage, note);
    EXPECT_EQ(people[0].read, ReadState{});
    EXPECT_EQ(ids(state->chatsState().chats()), (QList<qint64>{10, 11})); // never added to the list

    EXPECT_EQ(ids(list().chatsInTab(HomeTab::people, 3)), (QList<qint64>{11, 10})); // a folder selected
    // The account's own chat is now listed as a plain row; that alone stops the made-up one, and
    // people holds just the person.
    setChats({person(10), row(kMe)});
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::people)), (QList<qint64>{10}));
    state->setUser(std::nullopt);
    setChats({person(10)});
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::people)), (QList<qint64>{10}));
    EXPECT_FALSE(list().savedChat());
}

// The lists are kept and adjusted with each change instead of being sorted again. After each step
// the kept lists are compared with ones built from nothing, so an adjustment that misses a case
// shows up as a difference.
TEST_F(ChatListTest, KeptRowsFollowEachLiveChangeAsAFreshBuildWould)
{
    ChatSummary group = row(-kGroupIdBase - 1);
    group.chat.isGroup = true;
    setChats({row(1), person(2), row(3), person(4), row(5), person(6), group});
    setPref(5, ChatPref{9.0, {}});
    setPref(2, ChatPref{4.0, {}});
    // Chat 8 is known as a person but not listed, so its first message has to bring in a new row
    // in the people section.
    state->chatsState().learnPartner(person(8).chat);
    const auto message = [](qint64 chat, qint64 id) {
        ChatMessage m;
        m.id = id;
        m.botId = chat;
        return m;
    };
    const std::function<void()> steps[] = {
        [&] { state->chatsState()._summarise(message(3, 100), true); },  // a row moves up
        [&] { state->chatsState()._summarise(message(5, 101), true); },  // a pinned one: its place holds
        [&] { state->chatsState()._summarise(message(6, 102), true); },  // people only
        [&] { state->chatsState()._summarise(message(8, 103), true); },  // a chat not listed comes in
        [&] { state->chatsState()._summarise(message(1, 104), false); }, // nothing moves
        [&] {
            state->chatsState()._groupDropped(group.chat.id); // a row goes
            state->notifyListeners();
        },
    };
    // Collects six lists: bot, people and the whole list, once without a folder and once for
    // folder 77, since each folder has kept lists of its own.
    const auto all = [this] {
        QList<QList<qint64>> lists;
        for (const std::optional<qint64> folder : {std::optional<qint64>(), std::optional<qint64>(77)}) {
            lists.append(ids(list().chatsInTab(HomeTab::bot, folder)));
            lists.append(ids(list().chatsInTab(HomeTab::people, folder)));
            lists.append(ids(list().chatsIn(folder)));
        }
        return lists;
    };
    all(); // the lists are kept from here on
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i]();
        // Read before the memo is cleared; the other way round, two fresh builds would be compared
        // and the test would prove nothing.
        const QList<QList<qint64>> kept = all();
        list()._memo().clear(); // built again from nothing
        EXPECT_EQ(kept, all()) << "step " << i;
        EXPECT_EQ(list().rowsInTab(HomeTab::people).size(), list().chatsInTab(HomeTab::people).size());
    }
    // Saved first, then the pinned 2, then by arrival 8 (message 103) and 6 (102), and last 4,
    // which got none. The dropped group is gone.
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::people)), (QList<qint64>{kMe, 2, 8, 6, 4}));
    // Chat 5 is pinned and 3 moved up with message 100. Chat 1 stays last although its message 104
    // is the newest, because that one was passed with false.
    EXPECT_EQ(ids(list().chatsInTab(HomeTab::bot)), (QList<qint64>{5, 3, 1}));
}

// The start belongs to the night and the end does not: with 22:00 to 07:00, 22:00 and 6:59 are
// muted and 7:00 is not. The span may cross midnight, and when start and end are equal there is no
// night at all.
TEST_F(ChatListTest, NightMuteHoldsFromItsStartUntilBeforeItsEnd)
{
    setPref(1, ChatPref{std::nullopt, QStringLiteral("night")});
    struct Case {
        QString start, end;
        int hour, minute;
        bool muted;
    };
    const Case cases[] = {
        {"22:00", "07:00", 23, 30, true}, {"22:00", "07:00", 6, 59, true}, {"22:00", "07:00", 7, 0, false},
        {"22:00", "07:00", 12, 0, false}, {"22:00", "07:00", 22, 0, true}, {"08:00", "08:00", 8, 0, false},
        {"08:00", "08:00", 3, 0, false},
    };
    for (const Case &c : cases) {
        // Starts from the current preferences, so that chat 1 keeps its night mute while the hours
        // change.
        Prefs prefs = state->preferences().prefs();
        prefs.settings.nightStart = c.start;
        prefs.settings.nightEnd = c.end;
        state->preferences().setPrefs(prefs);
        setTime(c.hour, c.minute);
        EXPECT_EQ(list().isMuted(1), c.muted)
            << c.start.toStdString() << "-" << c.end.toStdString() << " at " << c.hour << ":" << c.minute;
    }
}

// A section's badge adds up its unread messages and is shown as muted only if each chat that
// counts is muted. A section with nothing unread is not muted.
TEST_F(ChatListTest, BadgeIsMutedOnlyWhenEveryCountedChatIsAndIsBuiltOncePerChange)
{
    setChats({person(1), person(2), row(3)});
    setPref(1, ChatPref{std::nullopt, QStringLiteral("always")});
    setPref(2, ChatPref{std::nullopt, QStringLiteral("always")});
    setUnread({{1, 2}, {2, 3}});
    state->notifyListeners();
    // 2 and 3 unread make 5, and both chats are muted. Chat 3 is a bot and does not count here.
    EXPECT_EQ(list().tabBadge(HomeTab::people), (TabUnread{5, true}));
    EXPECT_EQ(list().tabBadge(HomeTab::bot), (TabUnread{0, false}));

    setUnread({{1, 2}, {2, 3}, {3, 4}});
    setPref(2, ChatPref{}); // replacing the preferences empties the memo
    EXPECT_EQ(list().tabBadge(HomeTab::people), (TabUnread{5, false}));
    // A chat's read marks are a change of their own: the badge is built again.
    state->chatsState()._sawReads(1, ReadState{0, 0, 10});
    // 10 and 3: chat 1 is still muted, but its messages count; only the look of the badge depends
    // on the mute.
    EXPECT_EQ(list().tabBadge(HomeTab::people), (TabUnread{13, false}));
    state->notifyListeners();
    EXPECT_EQ(list().tabBadge(HomeTab::people), (TabUnread{13, false}));
    EXPECT_EQ(list().tabBadge(HomeTab::bot), (TabUnread{4, false}));
    // 13 from the people section and 4 from the bots, with muted chats included.
    EXPECT_EQ(list().totalUnread(), 17);
    // No call controller yet: the calls section has no badge.
    EXPECT_EQ(list().tabBadge(HomeTab::calls), (TabUnread{0, false}));
}

// The change is shown before the server answers, and a failure puts back the value from before.
// The pin at 4.0 is there to show that only the mute is changed and taken back.
TEST_F(ChatListTest, APrefChangeShowsAtOnceAndARefusalOrLostConnectionTakesItBack)
{
    setChats({row(1)});
    setPref(1, ChatPref{4.0, {}});
    struct Case {
        const char *name;
        std::function<void(Route &)> answer;
        QString notice;
    };
    const Case cases[] = {
        {"server error",
         [](Route &r) {
             r.stall(Reply::json(500, QJsonObject{{"error", "X"}}));
         },
         "X"},
        {"connection reset", [](Route &r) { r.reset(); }, kNoConnection},
    };
    for (const Case &c : cases) {
        c.answer(server.replace("PUT", "/api/v1/prefs/chats/1"));
        QSignalSpy notices(state.get(), &AppState::notices);
        // Not awaited, so the checks that follow see the state while the write is still on its
        // way.
        auto mute = list().setMute(1, QStringLiteral("always"));
        EXPECT_EQ(list().chatPref(1), (ChatPref{4.0, QStringLiteral("always")})) << c.name;
        EXPECT_TRUE(list().isMuted(1)) << c.name;
        ASSERT_TRUE(server.waitForRequests(1)) << c.name;
        // Empties the log so that waitForRequests(1) in the next case waits for that case's own
        // request.
        server.clearRequests();
        server.release();
        await(std::move(mute));
        EXPECT_EQ(list().chatPref(1), (ChatPref{4.0, QString()})) << c.name;
        ASSERT_EQ(notices.count(), 1) << c.name;
        // A refusal shows the server's own words; a lost connection has none, so the program's
        // text is shown.
        EXPECT_EQ(notices.at(0).at(0).toString(), c.notice) << c.name;
    }
}

// Two writes overlap, and the older one fails after the newer was accepted. Taking back the older
// must touch chat 1 only; putting back all preferences as they were before it would also lose chat
// 2's mute.
TEST_F(ChatListTest, AFailedWriteLeavesAnotherChatsAcceptedWriteAlone)
{
    setChats({row(1), row(2)});
    server.on("PUT", "/api/v1/prefs/chats/1").stall(Reply::json(500, QJsonObject{{"error", "X"}}));
    server.on("PUT", "/api/v1/prefs/chats/2").json(200, prefsJson({{"2", QJsonObject{{"mute", "always"}}}}));
    auto first = list().setMute(1, QStringLiteral("night"));
    ASSERT_TRUE(server.waitForRequests(1));
    await(list().setMute(2, QStringLiteral("always")));
    server.release();
    await(std::move(first));
    EXPECT_EQ(list().chatPref(2).mute, QStringLiteral("always"));
    EXPECT_EQ(list().chatPref(1), ChatPref{});
}

// The server accepts, but its answer has a number where a chat's preference belongs, so reading it
// throws. The pin is taken back as for a refusal, yet the error goes on to the caller instead of
// the notices.
TEST_F(ChatListTest, AFailureOtherThanTheServersTakesTheChangeBackAndReachesTheCaller)
{
    setChats({row(1)});
    server.on("PUT", "/api/v1/prefs/chats/1").json(200, prefsJson({{"1", 5}})); // not a preference
    EXPECT_ANY_THROW(await(list().setPinned(1, true)));
    EXPECT_FALSE(list().isPinned(1));
}

// Reading a whole chat sends the id of the newest message the server has confirmed. A chat without
// a last message, or one not in the list, sends nothing.
TEST_F(ChatListTest, ReadAllSendsTheNewestConfirmedIdAndRecordsItAfterTheAnswer)
{
    setChats({row(1), row(2, 40)});
    await(list().readAll(1));  // no last message
    await(list().readAll(99)); // not listed
    EXPECT_TRUE(server.requests().isEmpty());

    ChatMessage staged;
    // Higher than the confirmed 41, so simply taking the largest id would send this one, which the
    // server does not know yet.
    staged.id = 1'000'000;
    staged.botId = 2;
    staged.pending = true;
    ChatMessage confirmed;
    confirmed.id = 41;
    confirmed.botId = 2;
    state->chatsState().putWindow(2, {confirmed, staged}, true);
    QList<ChatSummary> rows = state->chatsState().chats();
    // The list's last message is now the pending one too, so 41 can only be found in the window of
    // messages.
    rows[1].lastMessage = staged;
    state->chatsState().setChats(rows);
    server.on("POST", "/api/v1/chats/2/read")
        .stall(Reply::json(200, QJsonObject{{"read_id", 41}, {"bot_read_id", 0}, {"unread", 0}}));
    auto read = list().readAll(2);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.last().json().toObject(), (QJsonObject{{"up_to", 41}}));
    // Still 0 while the answer is out: the id is recorded after the server has accepted it, so a
    // failed request leaves nothing to undo.
    EXPECT_EQ(list().readSent(2), 0);
    server.release();
    await(std::move(read));
    EXPECT_EQ(list().readSent(2), 41);
    EXPECT_EQ(state->chatsState().unread(2), 0);
    // The chat's notifications are cleared as part of a successful read; the next test checks that
    // a refusal leaves them.
    EXPECT_TRUE(seams(*state).live.steps.contains(QStringLiteral("clearNotifications chat:2")));
}

// After a refusal the unread count stays at 3, nothing is recorded as sent and no notification is
// cleared, so the same read can be tried again.
TEST_F(ChatListTest, ReadAllPutsTheServersErrorOnTheNotices)
{
    setChats({row(2, 40)});
    state->chatsState()._sawReads(2, ReadState{0, 0, 3});
    server.on("POST", "/api/v1/chats/2/read").json(403, QJsonObject{{"error", "Y"}});
    QSignalSpy notices(state.get(), &AppState::notices);
    await(list().readAll(2));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Y"));
    EXPECT_EQ(list().readSent(2), 0);
    EXPECT_EQ(state->chatsState().unread(2), 3);
    EXPECT_TRUE(seams(*state).live.steps.isEmpty());
}

// Without lastId the last_message key is left out altogether.
QJsonObject savedJson(qint64 count, std::optional<qint64> lastId)
{
    QJsonObject chat{{"count", count}, {"bytes", 0}};
    if (lastId)
        chat.insert("last_message",
                    QJsonObject{{"id", *lastId}, {"bot_id", kMe}, {"sender", "user"}, {"text", "n"}, {"date", 1000}});
    return QJsonObject{{"chat", chat}};
}

// One run at a time: a request made during a run marks its answer as out of date, and one more
// fetch follows. The two extra requests here share that fetch, so the server sees 2 and not 3.
TEST_F(ChatListTest, ASavedReloadAskedDuringARunDropsItsAnswerAndFetchesOnceMore)
{
    server.on("GET", "/api/v1/saved").stall(Reply::json(200, savedJson(1, 10))).json(200, savedJson(2, 12));
    list()._loadSavedSoon();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(list().savedRunning());
    list()._loadSavedSoon();
    list()._loadSavedSoon();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return state->chatsState().saved().has_value(); }));
    EXPECT_EQ(server.requests("GET", "/api/v1/saved").size(), 2);
    // The first answer had a count of 1. Seeing 2 as soon as a summary exists shows that the first
    // was dropped.
    EXPECT_EQ(state->chatsState().saved()->count, 2);
    EXPECT_EQ(list().savedLastId(), 12);
    EXPECT_FALSE(list().savedRunning());
}

// A newer answer replaces the summary, but the last id only goes up: after 10, an answer with 5
// sets the count to 2 and leaves the id at 10.
TEST_F(ChatListTest, SavedLastIdOnlyRisesAndFailuresKeepTheSummary)
{
    server.on("GET", "/api/v1/saved")
        .json(200, savedJson(1, 10))
        .json(200, savedJson(2, 5))
        .json(500, QJsonObject{{"error", "Z"}})
        .notJson(200);
    await(list().loadSaved());
    EXPECT_EQ(list().savedLastId(), 10);
    await(list().loadSaved());
    EXPECT_EQ(list().savedLastId(), 10);
    EXPECT_EQ(state->chatsState().saved()->count, 2);
    const SavedInfo held = *state->chatsState().saved();
    // The first of these two loads gets the 500 and the second a 200 that is not JSON; both leave
    // the summary as it was.
    await(list().loadSaved());
    await(list().loadSaved());
    EXPECT_EQ(state->chatsState().saved(), held);
}

// Without a device store nothing is queued for writing. Once one is in use, the same answer queues
// one write.
TEST_F(ChatListTest, ASavedAnswerRecordsTheSavedRowOnlyWhenTheDeviceStoreIsInUse)
{
    server.on("GET", "/api/v1/saved").json(200, savedJson(1, 10)).json(200, savedJson(1, 10));
    store::StoreRecorder &none = state->storeBinding().recorder();
    await(list().loadSaved());
    EXPECT_EQ(none.queued(), 0);

    state->storeBinding()._useStores(std::make_unique<FakeDeviceStore>(), std::make_unique<MemoryChatCache>());
    await(list().loadSaved());
    EXPECT_EQ(state->storeBinding().recorder().queued(), 1);
}

// The answer belongs to an account that is gone by the time it arrives. Both the summary and the
// last id must stay empty, or the next account would start with them.
TEST_F(ChatListTest, ASavedAnswerAfterSignOutChangesNothing)
{
    server.on("GET", "/api/v1/saved").stall(Reply::json(200, savedJson(1, 10)));
    auto load = list().loadSaved();
    ASSERT_TRUE(server.waitForRequests(1));
    await(state->session()._forget());
    server.release();
    await(std::move(load));
    EXPECT_FALSE(state->chatsState().saved());
    EXPECT_EQ(list().savedLastId(), 0);
}

// While nobody listens to openRequests, a request is kept: the later one replaces the earlier, its
// jump included, and it can be taken once. The section is kept by chat, so that of 41 is still
// there after 42 was asked for.
TEST_F(ChatListTest, OpenRequestsWaitForTheHomeAndCarryTheirJumpAndSection)
{
    HomeState &home = state->home();
    int fronts = 0;
    QObject::connect(&home, &HomeState::frontAsked, &home, [&fronts] { ++fronts; });
    home.requestOpen(41, 5, HomeTab::people);
    home.requestOpen(42);
    // The second request came without a jump, so the 5 of the first must not be left over for it.
    EXPECT_EQ(home.pendingJump(), std::nullopt);
    EXPECT_EQ(home.takePendingOpen(), 42);
    EXPECT_EQ(home.takePendingOpen(), std::nullopt);
    EXPECT_EQ(home.takePendingTab(41), HomeTab::people);
    EXPECT_EQ(home.takePendingTab(41), std::nullopt);
    EXPECT_EQ(fronts, 0);

    // The spy's connection plays the home being there. From here on a request goes out as a
    // signal, asks for the front and leaves nothing to be taken later.
    QSignalSpy opens(&home, &HomeState::openRequests);
    home.requestOpen(43, 9);
    ASSERT_EQ(opens.count(), 1);
    EXPECT_EQ(opens.at(0).at(0).toLongLong(), 43);
    EXPECT_EQ(home.pendingJump(), (std::pair<qint64, qint64>{43, 9}));
    EXPECT_EQ(fronts, 1);
    EXPECT_EQ(home.takePendingOpen(), std::nullopt);
}

// Opening a chat from the people section tells the Api that it is a person, except for the
// account's own id and for group ids, which are negative. An open from the bot section adds
// nothing.
TEST_F(ChatListTest, AnOpenInThePeopleSectionMakesOnlyAnothersChatAPersonChat)
{
    for (qint64 chat : {qint64(41), kMe, -kGroupIdBase - 1})
        state->home().requestOpen(chat, std::nullopt, HomeTab::people);
    state->home().requestOpen(44, std::nullopt, HomeTab::bot);
    EXPECT_EQ(*parts.api->people, (QSet<qint64>{41}));
}

// Each section remembers the folder last selected in it, and selectTab() brings it back.
TEST_F(ChatListTest, SelectingASectionBringsBackItsFolder)
{
    // Folder 3 was last selected in the people section.
    state->home().setTab(HomeTab::people);
    state->home().setSelectedFolder(3);
    state->home().setTab(HomeTab::bot);
    state->home().setSelectedFolder(std::nullopt);
    QSignalSpy changes(state.get(), &AppState::changed);
    state->home().selectTab(HomeTab::bot);
    // Selecting the section that is already shown is no change, so listeners are not told.
    EXPECT_EQ(changes.count(), 0);
    state->home().selectTab(HomeTab::people);
    EXPECT_EQ(state->home().tab(), HomeTab::people);
    EXPECT_EQ(state->home().selectedFolder(), 3);
    state->home().selectTab(HomeTab::calls);
    // No folder was ever chosen in the calls section, so the 3 from people must not carry over.
    EXPECT_EQ(state->home().selectedFolder(), std::nullopt);
    // One signal for each real switch, with tab and folder changing together.
    EXPECT_EQ(changes.count(), 2);
}

} // namespace
} // namespace doz::test
