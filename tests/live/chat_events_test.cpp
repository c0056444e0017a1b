// Live frames about chats rather than messages: people and groups, removed groups, deletions and
// clearings against the verdict and this device's own deletions, reactions, drafts from other
// devices, folders, missed calls, callback answers, pins, and a bot's work across accounts.

#include "live_fixture.h"

#include "api/api.h"
#include "base/detach.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/typing_state.h"
#include "state/calls_state.h"

#include <QJsonArray>
#include <QSignalSpy>

namespace doz::test {

namespace {

// Feeds JSON frames to LiveEvents as a socket would and checks what they leave in the chats,
// drafts, folders, calls and typing states. A test lists chats and fills windows first, sends a
// frame, then reads the state and the number of change signals. Frames without a position in the
// update sequence count as new; stale() gives a frame one that the client has passed. Several
// tests send the same frame both ways, or twice, to separate what is applied from what is ignored.
constexpr qint64 kPerson = 300;
// Group ids lie below the negated base, so the sign and size of an id alone tell a group from a
// person or a bot.
const qint64 kGroup = -kGroupIdBase - 5;

class ChatEventsTest : public LiveTest {
protected:
    // The recorded step must match as a whole, so a call is written with its argument;
    // "reloadPersonChat 100" is the one for kBot.
    bool asked(const QString &call) const { return seams(*state).live.steps.contains(call); }
    ServerSync &own() { return state->sync()._syncFor(QString()); }
    // The frame as an origin sends it again after the client already has it.
    void stale(QJsonObject frame)
    {
        // The mark is moved to 10 first. A frame at 10 that covers one update then brings nothing
        // beyond the mark, so it is taken as already seen.
        own().took(SyncMark{"e", 10});
        frame.insert("pts", 10);
        frame.insert("pts_count", 1);
        live().onEvent(frame);
    }
    void window(qint64 chat, const QList<qint64> &ids)
    {
        QList<ChatMessage> messages;
        for (qint64 id : ids)
            messages.append(liveMessage(chat, id));
        // The window is replaced, not extended, so each call starts from exactly these ids.
        chats().putWindow(chat, messages, true);
    }
    BotInfo person(qint64 id, const QString &name)
    {
        BotInfo info = BotInfo::fromPerson(QJsonObject{{"id", id}, {"username", "p"}, {"name", name}});
        return info;
    }
    void setRow(qint64 chat, const std::function<void(ChatSummary &)> &change)
    {
        // The change is made on a copy and the list is set as a whole, so the state takes it like
        // any other new list. An unlisted chat leaves the rows as they were.
        QList<ChatSummary> rows = chats().chats();
        for (ChatSummary &row : rows)
            if (row.chat.id == chat)
                change(row);
        chats().setChats(rows);
    }
    std::optional<ChatSummary> row(qint64 chat) const
    {
        // Returns a copy of the row, so a value read before a frame is not altered by it.
        for (const ChatSummary &r : state->chatsState().chats())
            if (r.chat.id == chat)
                return r;
        return std::nullopt;
    }
};

} // namespace

// --- People and groups -------------------------------------------------------------------------

TEST_F(ChatEventsTest, APersonFrameChangesOnlyAKnownPersonAndKeepsTheRowsMessageReadsAndClearing)
{
    listed(person(kPerson, "Old"), liveMessage(kPerson, 7));
    const ReadState read{7, 5, 2};
    const Timestamp cleared = json::timeFromMs(1'600'000'000'000);
    // The row gets reads and a clear time that a person frame does not carry, so their survival
    // shows that only the person's record is replaced.
    setRow(kPerson, [&](ChatSummary &r) {
        r.read = read;
        r.clearedAt = cleared;
    });
    const auto frame = [](qint64 id, const QString &name) {
        return QJsonObject{{"type", "person"}, {"person", QJsonObject{{"id", id}, {"username", "p"}, {"name", name}}}};
    };
    // Three frames that must not count: a person not known here, this account itself, and a known
    // id sent as text instead of a number.
    live().onEvent(frame(999, "Stranger"));
    live().onEvent(frame(kMe, "Me"));
    live().onEvent(QJsonObject{{"type", "person"}, {"person", QJsonObject{{"id", "300"}}}});
    EXPECT_FALSE(chats().bots().contains(999));
    EXPECT_FALSE(chats().bots().contains(kMe));
    EXPECT_EQ(changes, 0);

    live().onEvent(frame(kPerson, "New"));
    EXPECT_EQ(chats().bots().value(kPerson).name(), "New");
    ASSERT_TRUE(row(kPerson));
    EXPECT_EQ(row(kPerson)->chat.name(), "New");
    EXPECT_EQ(row(kPerson)->lastMessage->id, 7);
    EXPECT_EQ(row(kPerson)->read, read);
    EXPECT_EQ(row(kPerson)->clearedAt, cleared);
    // The id is also noted as a person in the Api, not only in the chat list.
    EXPECT_TRUE(state->api->isPerson(kPerson));
    // The record and the row both change, but listeners are told once.
    EXPECT_EQ(changes, 1);
}

TEST_F(ChatEventsTest, AnAnsweringStrangerStopsBeingOneAndAnUnchangedPersonIsLeftAlone)
{
    // Both flags start set, so one message in the chat has to clear stranger and partial together.
    BotInfo stranger = BotInfo::fromPerson(
        QJsonObject{{"id", kPerson}, {"name", "S"}, {"stranger", true}, {"partial", true}});
    listed(stranger);
    ChatMessage mine = liveMessage(kPerson, 4, false);
    mine.isPerson = true;
    live().onEvent(messageFrame(mine));
    ASSERT_TRUE(chats().bots().value(kPerson).person);
    EXPECT_FALSE(chats().bots().value(kPerson).person->stranger);
    EXPECT_FALSE(chats().bots().value(kPerson).person->partial);

    // The count is reset because the message frame above signalled; from here a second answer has
    // nothing left to clear and must stay silent.
    changes = 0;
    live()._peerAnswered(kPerson);
    EXPECT_EQ(changes, 0) << "neither stranger nor partial, flag unchanged";
    // The signal is emitted by hand to show that the live events listen to it and carry the flag
    // into the person's record.
    emit state->api->peerNeedsUpdate(kPerson, true);
    EXPECT_TRUE(chats().bots().value(kPerson).person->needsUpdate);
    EXPECT_EQ(changes, 1);
}

TEST_F(ChatEventsTest, AGroupFrameAddsANewGroupOnTopAndKeepsAnExistingRowsMessageReadsAndRoom)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 9));
    const auto frame = [](const QString &title) {
        return QJsonObject{{"type", "group"}, {"group", QJsonObject{{"id", kGroup}, {"title", title}}}};
    };
    // The group has no message to sort by, yet it goes above a chat that has one.
    live().onEvent(frame("Team"));
    EXPECT_EQ(rowOrder(), (QList<qint64>{kGroup, kBot}));
    EXPECT_EQ(chats().unread(kGroup), 0);
    EXPECT_FALSE(row(kGroup)->lastMessage);
    // The edit is noted, so a list or page asked for earlier does not take the new row out again.
    EXPECT_TRUE(chats().editedAt(kGroup));

    RoomBlock room;
    room.id = QString(32, 'a');
    // Message, reads and room are put on the row by hand, as the next frame holds just the id and
    // the title; whatever it lacks must come from the old row.
    setRow(kGroup, [&](ChatSummary &r) {
        r.lastMessage = liveMessage(kGroup, 3);
        r.read = ReadState{3, 1, 4};
        r.room = room;
    });
    live().onEvent(frame("Renamed"));
    EXPECT_EQ(row(kGroup)->chat.name(), "Renamed");
    EXPECT_EQ(row(kGroup)->lastMessage->id, 3);
    EXPECT_EQ(row(kGroup)->read, (ReadState{3, 1, 4}));
    EXPECT_EQ(row(kGroup)->room, room);
    // Still two rows: the second frame updated the group instead of adding it again.
    EXPECT_EQ(rowOrder().size(), 2);
}

TEST_F(ChatEventsTest, LeavingAGroupHereRemovesItSilentlyWithItsWindowPinsAndUnread)
{
    BotInfo team = botRecord(kGroup, "Team");
    team.isGroup = true;
    listed(team, liveMessage(kGroup, 4));
    listed(botRecord(kBot, "A"));
    window(kGroup, {3, 4});
    // Three unread in the group and two in the bot's chat make the 5 shown before the removal and
    // the 2 after it.
    chats()._sawReads(kGroup, ReadState{0, 0, 3});
    chats()._sawReads(kBot, ReadState{0, 0, 2});
    // Pins need a snapshot before the removal, or its absence afterwards would prove nothing.
    live().onEvent(QJsonObject{{"type", "pins"}, {"bot_id", kGroup}, {"pins", QJsonArray{QJsonObject{{"id", 4}}}}});
    ASSERT_TRUE(chats().pinSnapshot(kGroup));
    EXPECT_EQ(state->session().shownUnread, 5);

    // "here" says that this device did the leaving, so the gone record is silent and the user gets
    // no notice about their own action.
    live().onEvent(QJsonObject{{"type", "group_removed"}, {"bot_id", kGroup}, {"reason", "left"}, {"here", true}});
    const std::optional<ChatGone> gone = chats().goneChats.value();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->id, kGroup);
    EXPECT_EQ(gone->reason, "left");
    EXPECT_TRUE(gone->silent);
    EXPECT_TRUE(gone->isGroup);
    EXPECT_EQ(rowOrder(), QList<qint64>{kBot});
    EXPECT_FALSE(chats().hasWindow(kGroup));
    EXPECT_FALSE(chats().pinSnapshot(kGroup));
    // The chat's own record goes as well as its row, window, pins and count; anything left would
    // show a chat the account is no longer in.
    EXPECT_FALSE(chats().bots().contains(kGroup));
    EXPECT_FALSE(chats().unreadCounts().contains(kGroup));
    EXPECT_EQ(state->session().shownUnread, 2);
    // The time of removal is kept although the chat itself is gone.
    EXPECT_TRUE(chats().removedAt(kGroup));
}

// --- Deletions and clearings -------------------------------------------------------------------

TEST_F(ChatEventsTest, AStaleDeletionStillDeletesButKeepsTheUnreadCount)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 4));
    window(kBot, {2, 3, 4});
    chats()._sawReads(kBot, ReadState{0, 0, 4});
    // Deleting twice does no harm, so a late deletion is still carried out. Its unread count is
    // another matter: 0 belongs to an older moment and would overwrite the 4 held now.
    stale(QJsonObject{{"type", "messages_deleted"}, {"bot_id", kBot}, {"ids", QJsonArray{2, 4}}, {"unread", 0}});
    EXPECT_EQ(windowIds(kBot), QList<qint64>{3});
    // With 2 and 4 gone, the row's last message falls back to 3.
    EXPECT_EQ(rowLast(kBot)->id, 3);
    EXPECT_EQ(chats().unread(kBot), 4);
    ASSERT_TRUE(chats().deletedMessages.value());
    EXPECT_EQ(chats().deletedMessages.value()->ids, (QSet<qint64>{2, 4}));

    // This frame is not stale, so both parts count: the last message goes and the unread count
    // becomes 1.
    live().onEvent(QJsonObject{{"type", "messages_deleted"}, {"bot_id", kBot}, {"ids", QJsonArray{3}}, {"unread", 1}});
    EXPECT_TRUE(windowIds(kBot).isEmpty());
    EXPECT_EQ(chats().unread(kBot), 1);
}

TEST_F(ChatEventsTest, TheEchoOfThisDevicesRunningDeletionIsOnlyRecorded)
{
    listed(botRecord(kBot, "A"));
    window(kBot, {5, 6});
    // While the request runs, its ids are held as pending deletions, and an echo for one of them
    // is noted instead of applied.
    live()._deletionStarted(kBot, {5});
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", 5}});
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{5, 6})) << "the request's own answer deletes it";
    // Ending the deletion hands back the ids whose echo came meanwhile, so the caller knows that
    // the server has confirmed them.
    EXPECT_EQ(live()._deletionEnded(kBot, {5}), QSet<qint64>{5});
    // No request is running for 6, so this is a deletion made elsewhere and takes effect at once.
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", 6}});
    EXPECT_EQ(windowIds(kBot), QList<qint64>{5});

    // The Saved chat: an awaited echo is taken off the list; the list is forgotten after 30 s.
    window(kMe, {7, 8, 9});
    // Here the ids are awaited after the request instead of during it. Message 7 comes off the
    // list and the window stays as it is.
    live()._awaitSavedEchoes({7, 8});
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kMe}, {"id", 7}});
    EXPECT_EQ(live().savedAwaited(), QSet<qint64>{8});
    EXPECT_EQ(windowIds(kMe), (QList<qint64>{7, 8, 9}));
    // Message 8 was still awaited; once the wait runs out its echo is treated as another device's
    // deletion, so a lost echo cannot block an id for good.
    clock.advance(LiveEvents::kSavedEchoWaitMs);
    EXPECT_TRUE(live().savedAwaited().isEmpty());
    live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kMe}, {"id", 8}});
    EXPECT_EQ(windowIds(kMe), (QList<qint64>{7, 9})) << "an echo no longer awaited is applied";
}

TEST_F(ChatEventsTest, AClearingAtOrBelowTheMarkDoesNothingAndTheSavedChatNeverTakesItsUnread)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 12));
    window(kBot, {9, 10, 12});
    // The chat counts as cleared up to 10 although 9 and 10 are put in the window, so the frame at
    // 10 would visibly remove them if it were applied.
    state->chatsState().noteClearedUpTo(kBot, 10);
    chats()._sawReads(kBot, ReadState{0, 0, 3});
    // A clearing at the mark is skipped whole, its unread count included, so 3 stays.
    live().onEvent(QJsonObject{{"type", "chat_cleared"}, {"bot_id", kBot}, {"upto", 10}, {"unread", 0}});
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{9, 10, 12}));
    EXPECT_EQ(chats().unread(kBot), 3);

    // At 12 the clearing is above the mark: 9, 10 and 12 go, the count is taken and the row gets a
    // clear time.
    live().onEvent(QJsonObject{{"type", "chat_cleared"}, {"bot_id", kBot}, {"upto", 12}, {"unread", 0}});
    EXPECT_TRUE(windowIds(kBot).isEmpty());
    EXPECT_EQ(chats().unread(kBot), 0);
    EXPECT_TRUE(row(kBot)->clearedAt);

    window(kMe, {1, 2});
    // Clearing up to 1 leaves message 2. The frame claims 6 unread, but the Saved chat must not
    // get an entry in the counts.
    live().onEvent(QJsonObject{{"type", "chat_cleared"}, {"bot_id", kMe}, {"upto", 1}, {"unread", 6}});
    EXPECT_EQ(windowIds(kMe), QList<qint64>{2});
    EXPECT_FALSE(chats().unreadCounts().contains(kMe));
}

TEST_F(ChatEventsTest, StaleReactionsAndReloadsChangeNothing)
{
    listed(botRecord(kBot, "A"));
    window(kBot, {3});
    const QJsonObject reaction{{"type", "reaction"}, {"bot_id", kBot}, {"id", 3}, {"reaction", "👍"}};
    const QJsonObject reload{{"type", "chat_reload"}, {"bot_id", kBot}};
    // Both stale frames come first, while the window is untouched, so a reaction or a reload that
    // slipped through would show in the checks below.
    stale(reaction);
    stale(reload);
    EXPECT_EQ(chats().window(kBot).first().reaction, "");
    EXPECT_FALSE(asked("reloadPersonChat 100"));
    EXPECT_EQ(changes, 0);

    // The same object without a position is applied, which proves that it was the position and not
    // the content that stopped it before.
    live().onEvent(reaction);
    EXPECT_EQ(chats().window(kBot).first().reaction, "👍");
    EXPECT_EQ(changes, 1);
    live().onEvent(reload); // the chat was not opened: its window goes
    EXPECT_TRUE(asked("reloadPersonChat 100"));
    EXPECT_FALSE(chats().hasWindow(kBot));
}

TEST_F(ChatEventsTest, AListenedVoiceMessageIsMarkedInTheWindow)
{
    ChatMessage voice = liveMessage(kBot, 3);
    // The mark sits on the voice part of the file, so the message needs both a file and a voice
    // block.
    voice.file = ChatFile{};
    voice.file->kind = "voice";
    voice.file->voice = VoiceInfo{};
    chats().putWindow(kBot, {voice}, true);
    live().onEvent(QJsonObject{{"type", "voice_listened"}, {"bot_id", kBot}, {"id", 3}});
    EXPECT_TRUE(chats().window(kBot).first().file->voice->listened);
    EXPECT_EQ(changes, 1);
    // The repeat finds the message already listened to and must not signal again.
    live().onEvent(QJsonObject{{"type", "voice_listened"}, {"bot_id", kBot}, {"id", 3}});
    EXPECT_EQ(changes, 1) << "nothing changed the second time";
}

// --- Drafts ------------------------------------------------------------------------------------

TEST_F(ChatEventsTest, DraftsFromThisDeviceOrOfGroupsAreIgnoredAndOwedOnesAreJoinedWithoutLoss)
{
    // The default device name differs from this device's id, so a draft counts as written
    // elsewhere unless a test says otherwise.
    const auto draft = [this](qint64 chat, const QString &text, const QString &device = "phone") {
        live().onEvent(QJsonObject{{"type", "draft"}, {"device", device}, {"bot_id", chat}, {"text", text}});
    };
    // A draft with this device's own id is an echo of what was typed here; taking it could put
    // older text over newer.
    draft(kPerson, "from here", Api::deviceId());
    draft(kGroup, "group text");
    EXPECT_EQ(state->preferences().draftFor(kPerson), "");
    EXPECT_EQ(state->preferences().draftFor(kGroup), "");
    EXPECT_EQ(changes, 0);

    draft(kPerson, "elsewhere");
    EXPECT_EQ(state->preferences().draftFor(kPerson), "elsewhere");

    // Written here while offline below the common text, changed elsewhere meanwhile.
    const PrefsState::OwedDrafts &owed = state->preferences().owedDrafts();
    // The arguments are the chat, the last text both sides shared and the text written here. The
    // shared text is "plan", so the part added here is "mine".
    state->preferences().oweDraft(kBot, "plan", "plan\nmine");
    // The server's text moved on from "plan" too, so neither can replace the other: the local
    // addition is put below the server's text.
    draft(kBot, "plan\ntheirs");
    const QString joined = "plan\ntheirs\nmine";
    EXPECT_EQ(state->preferences().draftFor(kBot), joined);
    // The debt is moved on, not paid: the server's text becomes the new base, and the joined text
    // is what still has to be sent.
    EXPECT_EQ(owed.value(kBot), (std::pair<QString, QString>("plan\ntheirs", joined)));

    // The server took the joined text: the debt is paid.
    draft(kBot, joined);
    // owed refers to the live map, so it shows the debt disappearing without being fetched again.
    EXPECT_FALSE(owed.contains(kBot));
    EXPECT_EQ(state->preferences().draftFor(kBot), joined);
}

TEST(JoinDraft, KeepsBothTexts)
{
    struct Case {
        const char *server, *owed, *base, *shown;
    };
    // In order: the server is unchanged, so the owed text stands; both are equal; only a line
    // break was added, so the server's text stands; the addition is already at the server's end
    // and is not doubled; the server's text is the addition itself; the server's text is empty,
    // leaving the addition alone; the owed text does not continue the base, so all of it goes
    // below the server's.
    for (const Case &c : {Case{"base", "mine", "base", "mine"}, Case{"mine", "mine", "base", "mine"},
                          Case{"theirs", "base\n", "base", "theirs"}, Case{"a\nmine", "base\nmine", "base", "a\nmine"},
                          Case{"mine", "base\nmine", "base", "mine"}, Case{"", "base\nmine", "base", "mine"},
                          Case{"theirs", "mine", "base", "theirs\nmine"}}) {
        EXPECT_EQ(PrefsState::_joinDraft(c.server, c.owed, c.base), c.shown) << c.server << "|" << c.owed;
    }
}

// --- Settings, folders, calls, notices, pins ---------------------------------------------------

TEST_F(ChatEventsTest, PreferencesKeepOwedDraftsAndHandTheirThemeOn)
{
    // The base is empty, so everything written here counts as added and "mine" goes below
    // "server".
    state->preferences().oweDraft(kBot, "", "mine");
    live().onEvent(QJsonObject{
        {"type", "prefs"},
        {"settings", QJsonObject{{"theme", "light"}, {"wallpaper", "w1"}}},
        {"drafts", QJsonObject{{"100", QJsonObject{{"text", "server"}}}, {"101", QJsonObject{{"text", "other"}}}}}});
    // Written here from nothing while the server took another text: both stay.
    EXPECT_EQ(state->preferences().draftFor(kBot), "server\nmine");
    // No draft is owed for 101, so the server's text is taken as it is.
    EXPECT_EQ(state->preferences().draftFor(101), "other");
    EXPECT_TRUE(state->preferences().prefsLoaded());
    // The theme is kept as the last one the server sent, which is what later theme changes are
    // compared with.
    EXPECT_EQ(state->preferences().themeSync().lastServer, QStringLiteral("light"));
    EXPECT_EQ(state->preferences().activeWallpaper(), QStringLiteral("w1"));
}

TEST_F(ChatEventsTest, AFolderSnapshotOfTheHeldVersionOrOlderIsIgnored)
{
    state->chatFolders()._tookFolders(FolderSnapshot{5, {}});
    // Taking the first snapshot may signal too, so counting starts after it.
    changes = 0;
    const auto folders = [this](qint64 version, const QString &title) {
        live().onEvent(QJsonObject{{"type", "folders"},
                                   {"version", version},
                                   {"folders", QJsonArray{QJsonObject{{"id", 1}, {"title", title}}}}});
    };
    // The held version is 5: an equal and a lower one are skipped even though their folders differ
    // from the empty list held, and only 6 replaces it.
    folders(5, "Same");
    folders(4, "Older");
    EXPECT_TRUE(state->chatFolders().folders().isEmpty());
    EXPECT_EQ(changes, 0);
    folders(6, "Work");
    ASSERT_EQ(state->chatFolders().folders().size(), 1);
    EXPECT_EQ(state->chatFolders().folderSnap().version, 6);
    EXPECT_EQ(changes, 1);
}

TEST_F(ChatEventsTest, MissedCallCountsSignalOnlyWhenSomethingChanged)
{
    const auto calls = [this](QJsonObject frame) {
        frame.insert("type", "calls");
        live().onEvent(frame);
    };
    int told = 0;
    QObject::connect(&state->calls(), &CallsState::callsChanged, [&told] { ++told; });
    // Zero is the count already held, so the frame changes nothing and callsChanged stays quiet.
    calls({{"missed", 0}});
    calls({{"room_missed", 4}}); // no group call rooms for this account
    EXPECT_EQ(told, 0);
    EXPECT_EQ(live().callLogVersion(), 0);
    // From 0 to 2 is a change and is told once.
    calls({{"missed", 2}});
    EXPECT_EQ(live().missedCalls(), 2);
    EXPECT_EQ(told, 1);
    // The count is still 2, but the frame carries a call: that alone raises the log version, so an
    // open call log knows to load again, and brings the second signal.
    calls({{"missed", 2}, {"call", QJsonObject{{"id", "c1"}}}});
    EXPECT_EQ(live().callLogVersion(), 1);
    EXPECT_EQ(live().missedRooms(), 0);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(changes, 0) << "the calls tell their own change, not the coarse one";
}

TEST_F(ChatEventsTest, CallbackAnswersShowTheirTextAndCopyFailuresArePublished)
{
    QSignalSpy notices(state.get(), &AppState::notices);
    QList<CopyFailed> copies;
    QObject::connect(&live(), &LiveEvents::copyFailed, [&copies](const CopyFailed &failed) { copies.append(failed); });
    // An answer with empty text and one with no text at all are both silent, so the user sees no
    // blank notice.
    live().onEvent(QJsonObject{{"type", "callback_answer"}, {"text", ""}});
    live().onEvent(QJsonObject{{"type", "callback_answer"}});
    EXPECT_EQ(notices.size(), 0);
    live().onEvent(QJsonObject{{"type", "callback_answer"}, {"text", "Đã xong"}});
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "Đã xong");

    live().onEvent(QJsonObject{{"type", "copy_failed"}, {"bot_id", kBot}, {"source_id", 3}});
    // The source id is sent as text here and the frame is dropped, so only the first failure is
    // published.
    live().onEvent(QJsonObject{{"type", "copy_failed"}, {"bot_id", kBot}, {"source_id", "3"}});
    ASSERT_EQ(copies.size(), 1);
    // The frame gave no third value, so that field stays empty instead of getting a default.
    EXPECT_EQ(copies[0], (CopyFailed{kBot, 3, std::nullopt}));
}

// --- A bot's work across accounts --------------------------------------------------------------

TEST_F(ChatEventsTest, ABotsWorkOfOneAccountIsNotShownToTheNext)
{
    // The frame fills every part that is checked later: name and status for the joined line, a
    // start time, one job, and a turn that is not running.
    live().onEvent(QJsonObject{{"type", "typing"},
                               {"bot_id", kBot},
                               {"from_name", "Trợ lý"},
                               {"status", "đang đọc"},
                               {"started_at", 1'700'000'000},
                               {"jobs", QJsonArray{QJsonObject{{"title", "a"}}}},
                               {"turn", false}});
    TypingState &typing = state->typing();
    EXPECT_EQ(typing.workStatus(kBot), "Trợ lý · đang đọc");
    EXPECT_TRUE(typing.workingSince(kBot));
    EXPECT_FALSE(typing.turnRunning(kBot));

    // The old account has to be forgotten before the next one is set, and the wait makes sure that
    // this is finished.
    await(state->session()._forget());
    Account other;
    other.id = 43;
    state->setUser(other);
    EXPECT_EQ(typing.workStatus(kBot), "");
    EXPECT_FALSE(typing.workingSince(kBot));
    EXPECT_TRUE(typing.workJobs(kBot).isEmpty());
    // With nothing known about a bot the turn counts as running, so true here shows that the false
    // from the first account is gone.
    EXPECT_TRUE(typing.turnRunning(kBot));
}

} // namespace doz::test
