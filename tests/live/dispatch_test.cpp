// Live frames: echoes of own messages, read marks and unread counts, desktop notifications, and
// the envelope (verdicts, which origin may change what, frames that stop at a mistyped key).

#include "live_fixture.h"

#include "base/debug_log.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"

#include <QSignalSpy>

#include <functional>

namespace doz::test {

namespace {

// Frames get this as their second argument when they come from another origin; frames sent without
// that argument count as the own origin's.
const QString kNode = QStringLiteral("https://node.example");

// The list is a function-local static, so the print sink, a lambda that captures nothing, and the
// tests reach the same lines.
QStringList &printed()
{
    static QStringList lines;
    return lines;
}

class DispatchTest : public LiveTest {
protected:
    DispatchTest()
    {
        // The list outlives each test of the process, so lines of an earlier test would otherwise
        // count in this one.
        printed().clear();
        setDebugPrintSink([](const QString &line) { printed().append(line); });
    }
    // Runs before the base destructor, which still spins the event loop; lines printed during that
    // teardown no longer reach the list.
    ~DispatchTest() override { setDebugPrintSink(nullptr); }

    // Compares whole recorded steps, so the argument belongs to the text: "clearNotifications
    // chat:100" matches, the bare call name does not.
    bool asked(const QString &call) const { return seams(*state).live.steps.contains(call); }
    // Tests set this sync's mark with took() before they send a frame with pts, so that the frame
    // is new or stale against a known position.
    ServerSync &own() { return state->sync()._syncFor(QString()); }
    // Indexing creates the chat's entry when there is none; the other preferences stay, because
    // editPrefs changes a copy of the present ones.
    void mute(qint64 chat, const QString &mode)
    {
        editPrefs([&](Prefs &prefs) { prefs.chats[chat].mute = mode; });
    }
};

} // namespace

// --- Echoes and read marks of own messages ------------------------------------------------------

TEST_F(DispatchTest, AnOwnEchoAlreadyInTheWindowAcknowledgesNothingAndOneNotHeldAcknowledgesItsSend)
{
    listed(botRecord(kBot, "A"));
    // Message 7 enters the window through _sent, so its echo finds the id already held and settles
    // nothing. Message 8 was never there, so its echo is the first sign that the send known as c-8
    // arrived.
    ChatMessage back = liveMessage(kBot, 7, false);
    back.clientId = "c-7";
    chats()._sent(back, QString()); // the send request's answer came first
    live().onEvent(messageFrame(back));
    EXPECT_FALSE(asked("acknowledgePendingText c-7"));

    ChatMessage echo = liveMessage(kBot, 8, false);
    echo.clientId = "c-8";
    live().onEvent(messageFrame(echo));
    EXPECT_TRUE(asked("acknowledgePendingText c-8"));
    // Both echoes end in the window, and 7 stands there once although it came in twice.
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{7, 8}));
}

TEST_F(DispatchTest, AStaleOwnMessageRaisesTheReadMarkButLeavesTheUnreadCount)
{
    listed(botRecord(kBot, "A"));
    // The three values are the own read id, the peer's read id and the unread count, so the chat
    // starts with 3 unread.
    chats()._sawReads(kBot, ReadState{0, 0, 3});
    own().took(SyncMark{"e", 10});
    QJsonObject frame = messageFrame(liveMessage(kBot, 20, false));
    // With the mark at 10, a frame at pts 9 is already covered and therefore stale. Its unread of
    // 0 is old news and must not replace the 3, but an own message 20 still proves that the chat
    // was read up to 20.
    frame.insert("pts", 9);
    frame.insert("pts_count", 1);
    frame.insert("unread", 0);
    live().onEvent(frame);
    EXPECT_EQ(chats().readId(kBot), 20);
    EXPECT_EQ(chats().unread(kBot), 3);
    // The message has no clientId, so an acknowledgement would show up with an empty argument,
    // hence the trailing space.
    EXPECT_FALSE(asked("acknowledgePendingText "));
    EXPECT_EQ(windowIds(kBot), QList<qint64>{20}) << "a stale message is still merged";
}

TEST_F(DispatchTest, UnreadZeroOnAnOwnMessageWithdrawsTheChatsNotificationsButFromThePeerNot)
{
    listed(botRecord(kBot, "A"));
    for (bool fromBot : {true, false}) {
        // Steps of the first pass would otherwise answer for the second, and the unread count is
        // put back to 2 so that the 0 checked below comes from this frame.
        seams(*state).live.steps.clear();
        chats()._sawReads(kBot, ReadState{0, 0, 2});
        // Each pass uses its own id, 30 and then 31, so the second message is not taken for a copy
        // of the first.
        QJsonObject frame = messageFrame(liveMessage(kBot, fromBot ? 30 : 31, fromBot));
        frame.insert("unread", 0);
        live().onEvent(frame);
        EXPECT_EQ(chats().unread(kBot), 0);
        // The count falls to 0 in both passes; only the own message, sent from somewhere the chat
        // was open to the user, withdraws what the desktop shows.
        EXPECT_EQ(asked("clearNotifications chat:100"), !fromBot) << fromBot;
    }
}

// --- Notifications ------------------------------------------------------------------------------

TEST_F(DispatchTest, NotificationsFollowTheWindowTheSettingsMutesAndTheFrame)
{
    const qint64 person = 300;
    // A case that gives only a name and an arrange step expects no notification for an ordinary,
    // fresh message in the bot's chat.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        qint64 chat = kBot;
        bool notifies = false;
        const char *type = "message";
        bool stale = false;
    };
    const QList<Case> cases = {
        {"plain", [] {}, kBot, true},
        {"window active", [this] { windowActive = true; }},
        {"switch off", [this] { setting([](UserSettings &s) { s.notifications = false; }); }},
        {"mute always", [this] { mute(kBot, "always"); }},
        {"mute night at 23:30",
         [this] {
             // The mode "night" silences at 23:30 but not at 12:00, the time every case starts
             // from, so the noon case sets the mode alone.
             mute(kBot, "night");
             setLocalTime(23, 30);
         }},
        {"mute night at noon", [this] { mute(kBot, "night"); }, kBot, true},
        {"people off, person chat", [this] { setting([](UserSettings &s) { s.peopleNotifications = false; }); },
         person},
        {"people off, bot chat", [this] { setting([](UserSettings &s) { s.peopleNotifications = false; }); }, kBot,
         true},
        {"stale", [] {}, kBot, false, "message", true},
        {"edit", [] {}, kBot, false, "message_edited"},
    };
    qint64 id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a case may have changed goes back to its default first: notes, window, time,
        // settings, mutes and known chats. The case's own arrange step must come after this, or
        // the reset would undo it.
        notes.clear();
        windowActive = false;
        setLocalTime(12, 0);
        setting([](UserSettings &s) { s = UserSettings(); });
        editPrefs([](Prefs &prefs) { prefs.chats.clear(); });
        // Both chats are learned again after the book is emptied; the person's record needs
        // isPerson, since the people switch is decided by it.
        chats()._emptyBook();
        known(botRecord(kBot, "A"));
        BotInfo someone = botRecord(person, "P");
        someone.isPerson = true;
        known(someone);
        c.arrange();
        // The id grows with each case, from 101 on, so no message is a duplicate of an earlier one
        // and lastNotified can be matched to this case alone.
        QJsonObject frame = messageFrame(liveMessage(c.chat, ++id), c.type);
        if (c.stale) {
            // A mark at 50 already covers a frame at pts 50 with a count of 1, which makes it
            // stale. Frames of the other cases carry no pts, so the mark left behind does not
            // touch them.
            own().took(SyncMark{"e", 50});
            frame.insert("pts", 50);
            frame.insert("pts_count", 1);
        }
        live().onEvent(frame);
        EXPECT_EQ(notes.size(), c.notifies ? 1 : 0);
        // An earlier case may have left an id for the same chat, so the test compares with this
        // case's id and not with the mere presence of an entry.
        EXPECT_EQ(state->live().lastNotified().value(c.chat) == id, c.notifies);
    }
}

TEST_F(DispatchTest, TheNotificationShowsTheChatTheSenderAndThePreview)
{
    // Group ids are negative and lie beyond kGroupIdBase; the record must also say isGroup.
    const qint64 group = -kGroupIdBase - 5;
    BotInfo team = botRecord(group, "Team");
    team.isGroup = true;
    known(team);
    ChatMessage said = liveMessage(group, 9);
    said.text = "**hello** there";
    // In a group the avatar is the sender's, 77 with av-ann, while the title stays the group's
    // name.
    said.from = MessageSender{77, "ann", "Ann", false, "av-ann"};
    live().onEvent(messageFrame(said));
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].title, "Team");
    // The preview drops the markup: "**hello** there" becomes "hello there".
    EXPECT_EQ(notes[0].body, "hello there");
    EXPECT_EQ(notes[0].id, QString("chat:%1").arg(group));
    EXPECT_EQ(notes[0].avatarKey, "av-ann");
    EXPECT_EQ(notes[0].avatarId, 77);
    EXPECT_FALSE(notes[0].silent);
    // A click does not open the chat directly but leaves its id with the home state, where
    // takePendingOpen picks it up.
    notes[0].onClick();
    EXPECT_EQ(state->home().takePendingOpen(), group);

    // Previews off: a fixed text and no sender.
    setting([](UserSettings &s) { s.previews = false; });
    setting([](UserSettings &s) { s.sound = false; });
    // A new id is needed, because message 9 is already in the window and would count as a repeat.
    said.id = 10;
    live().onEvent(messageFrame(said));
    ASSERT_EQ(notes.size(), 2);
    EXPECT_EQ(notes[1].body, "Tin nhắn mới");
    // Without a preview the avatar must not give the sender away either, so key and id fall back
    // to those of the group's own record.
    EXPECT_EQ(notes[1].avatarKey, "av-bot" + QString::number(group));
    EXPECT_EQ(notes[1].avatarId, group);
    EXPECT_TRUE(notes[1].silent);

    // A file without text, in a chat the client has no record of.
    setting([](UserSettings &s) { s.previews = true; });
    // No record exists for chat 555, so the title is the fixed fallback, and the empty text
    // selects the fixed body.
    ChatMessage file = liveMessage(555, 3);
    file.text.clear();
    live().onEvent(messageFrame(file));
    ASSERT_EQ(notes.size(), 3);
    EXPECT_EQ(notes[2].title, "DOZ Chat");
    EXPECT_EQ(notes[2].body, "Đã gửi một tệp");
    EXPECT_TRUE(asked("maybeAskNotify"));

    // A long text shows its first 200 characters.
    said.id = 11;
    said.text = QString(300, u'x');
    live().onEvent(messageFrame(said));
    ASSERT_EQ(notes.size(), 4);
    // Of 300 characters 200 are kept and one ellipsis is added, so the body has 201.
    EXPECT_EQ(notes[3].body, QString(200, u'x') + QStringLiteral("…"))
        << notes[3].body.size() << notes[3].body.right(3).toStdString();
}

// --- Read events --------------------------------------------------------------------------------

TEST_F(DispatchTest, AReadWithoutUnreadAppliesOnlyTheBotsReadMark)
{
    listed(botRecord(kBot, "A"));
    // Own read id 10, peer's read id 2, unread 4. The frame below offers 15 and 8: without an
    // unread count the 15 is passed over, and only the peer's mark moves, from 2 to 8.
    chats()._sawReads(kBot, ReadState{10, 2, 4});
    // Set-up may raise changes of its own; from here the one frame must account for exactly one.
    changes = 0;
    live().onEvent(QJsonObject{{"type", "read"}, {"bot_id", kBot}, {"read_id", 15}, {"bot_read_id", 8}});
    EXPECT_EQ(chats().readId(kBot), 10);
    EXPECT_EQ(chats().peerReadId(kBot), 8);
    EXPECT_EQ(chats().unread(kBot), 4);
    EXPECT_EQ(changes, 1);
}

TEST_F(DispatchTest, ReadMarksNeverGoDownAndUnreadCountsFollowTheLatestEvent)
{
    listed(botRecord(kBot, "A"));
    const auto read = [this](qint64 readId, qint64 botRead, qint64 unread) {
        live().onEvent(QJsonObject{{"type", "read"},
                                   {"bot_id", kBot},
                                   {"read_id", readId},
                                   {"bot_read_id", botRead},
                                   {"unread", unread}});
    };
    // The second event has lower marks, 4 and 2, which lose against 10 and 6, but its unread count
    // of 5 replaces the 3, since a count may rise as well as fall.
    read(10, 6, 3);
    read(4, 2, 5);
    EXPECT_EQ(chats().readId(kBot), 10);
    EXPECT_EQ(chats().peerReadId(kBot), 6);
    EXPECT_EQ(chats().unread(kBot), 5);
    EXPECT_FALSE(asked("clearNotifications chat:100"));
    // Only an unread count of 0 withdraws the chat's notifications, which is why the check before
    // this line expects none.
    read(12, 6, 0);
    EXPECT_TRUE(asked("clearNotifications chat:100"));
    // A stale read raises the marks but keeps the unread count.
    own().took(SyncMark{"e", 20});
    live().onEvent(
        QJsonObject{{"type", "read"}, {"bot_id", kBot}, {"read_id", 14}, {"unread", 9}, {"pts", 20}, {"pts_count", 1}});
    EXPECT_EQ(chats().readId(kBot), 14);
    EXPECT_EQ(chats().unread(kBot), 0);
    // The dereference needs an edit already recorded for the chat; the reads above have left one.
    const qint64 edited = *chats().editedAt(kBot);
    // In a bot_read frame the field read_id holds the peer's mark, not the user's, so peerReadId
    // goes from 6 to 11. The change must also count as an edit of the chat.
    live().onEvent(QJsonObject{{"type", "bot_read"}, {"bot_id", kBot}, {"read_id", 11}});
    EXPECT_EQ(chats().peerReadId(kBot), 11);
    EXPECT_GT(*chats().editedAt(kBot), edited);
}

TEST_F(DispatchTest, AGroupsSeenMarkNeedsGroupFilesAndReceipts)
{
    const qint64 group = -kGroupIdBase - 9;
    // The mark is shown, and the frame published, only when both switches are on; either one alone
    // being off gives 0 and no signal.
    struct Case {
        bool groupFiles, receipts;
        qint64 seen;
        int published;
    };
    for (const Case &c : {Case{true, true, 7, 1}, Case{false, true, 0, 0}, Case{true, false, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.groupFiles << c.receipts);
        Account me = *state->user();
        me.features.groupFiles = c.groupFiles;
        state->setUser(me);
        state->session().setReadReceipts(c.receipts);
        // Peer marks of groups left by the previous case would otherwise be read as this case's
        // result.
        chats()._forgetGroupPeerReads();
        chats()._sawReads(group, ReadState{0, 7, 0});
        EXPECT_EQ(chats().peerReadId(group), c.seen);

        // A new spy for each case, so that its size counts this case's signals alone.
        QSignalSpy published(&live(), &LiveEvents::peerReads);
        // Of these three frames only the first can publish: the second lacks bot_read_id and the
        // third names a chat that is not a group.
        live().onEvent(QJsonObject{{"type", "group_seen"}, {"bot_id", group}, {"up_to", 40}, {"bot_read_id", 7}});
        live().onEvent(QJsonObject{{"type", "group_seen"}, {"bot_id", group}, {"up_to", 41}});
        live().onEvent(QJsonObject{{"type", "group_seen"}, {"bot_id", kBot}, {"up_to", 42}, {"bot_read_id", 7}});
        ASSERT_EQ(published.size(), c.published);
        if (c.published) {
            EXPECT_EQ(published[0][0].toLongLong(), group);
            EXPECT_EQ(published[0][1].toLongLong(), 40);
        }
    }
}

// --- The envelope -------------------------------------------------------------------------------

TEST_F(DispatchTest, CallAndRoomFramesFromANodeAreIgnoredYetMoveItsMark)
{
    ServerSync &node = state->sync()._syncFor(kNode);
    // From 5, three frames with a count of 1 each take pts 6, 7 and 8. The frames are dropped for
    // their content, but the mark must pass them, or the sync would see a gap at the next one.
    node.took(SyncMark{"n", 5});
    qint64 pts = 5;
    for (const char *type : {"calls", "call_offer", "room_joined"})
        live().onEvent(QJsonObject{{"type", type}, {"pts", ++pts}, {"pts_count", 1}}, kNode);
    EXPECT_EQ(node.mark()->pts, 8);
    EXPECT_TRUE(seams(*state).live.steps.isEmpty());
    for (const char *type : {"calls", "call_offer", "room_joined"})
        live().onEvent(QJsonObject{{"type", type}});
    // The same types from the own origin do reach their handlers. The list is compared whole and
    // in order, which works because the node's frames left it empty.
    EXPECT_EQ(seams(*state).live.steps, (QStringList{"calls", "callFrame call_offer", "roomFrame room_joined"}));
}

TEST_F(DispatchTest, AMistypedChatIdStopsThatFrameOnlyAndLogsNoContent)
{
    listed(botRecord(kBot, "A"));
    own().took(SyncMark{"e", 1});
    // Here bot_id is a string instead of a number, and in the next frame the message is a string
    // instead of an object; each stops at that key.
    live().onEvent(
        QJsonObject{{"type", "read"}, {"bot_id", "5"}, {"read_id", 9}, {"unread", 0}, {"pts", 2}, {"pts_count", 1}});
    live().onEvent(QJsonObject{{"type", "message"}, {"message", "secret text"}, {"pts", 3}, {"pts_count", 1}});
    EXPECT_EQ(own().mark()->pts, 3) << "the verdict is taken before the frame stops";
    // A well-formed frame after the two broken ones is applied as usual, so a stop does not spread
    // to later frames.
    live().onEvent(QJsonObject{{"type", "read"}, {"bot_id", kBot}, {"read_id", 9}, {"unread", 0}});
    EXPECT_EQ(chats().readId(kBot), 9);
    // Brings lines still held back to the sink before they are counted.
    flushDebugPrint();
    ASSERT_EQ(printed().size(), 2);
    EXPECT_TRUE(printed()[0].startsWith("zazazid: event: read ")) << printed()[0].toStdString();
    EXPECT_TRUE(printed()[1].startsWith("zazazid: event: message ")) << printed()[1].toStdString();
    // A log line names the type of the frame; the text the user was sent must not appear in it.
    EXPECT_FALSE(printed().join(' ').contains("secret"));
}

TEST_F(DispatchTest, ANodeChangesOnlyTheChatsItServes)
{
    const qint64 homed = 200, served = 201, group = -kGroupIdBase - 3;
    listed(botRecord(homed, "Home"), liveMessage(homed, 1));
    listed(botRecord(served, "Node"), liveMessage(served, 1));
    // The node is added to the origins already known, and only chat 201 is recorded as its own;
    // chat 200 has no such record and stays with the own origin.
    state->origins().setKnownOrigins(QStringList(state->origins().knownOrigins()) << kNode);
    state->origins().recordHome(served, kNode);
    // Five frames the node has no right to send: a chat homed elsewhere, a group, the Saved chat,
    // a read mark and preferences. None may leave a window, a mark, a notification or a step.
    live().onEvent(messageFrame(liveMessage(homed, 5)), kNode);
    live().onEvent(messageFrame(liveMessage(group, 5)), kNode);
    live().onEvent(messageFrame(liveMessage(kMe, 5, false)), kNode);
    live().onEvent(QJsonObject{{"type", "read"}, {"bot_id", homed}, {"read_id", 3}, {"unread", 0}}, kNode);
    live().onEvent(QJsonObject{{"type", "prefs"}, {"settings", QJsonObject()}}, kNode);
    EXPECT_FALSE(chats().hasWindow(homed));
    EXPECT_FALSE(chats().hasWindow(group));
    EXPECT_FALSE(chats().hasWindow(kMe)) << "the Saved chat lives on the own origin";
    EXPECT_EQ(chats().readId(homed), 0);
    EXPECT_TRUE(notes.isEmpty());
    EXPECT_TRUE(seams(*state).live.steps.isEmpty());

    // Now the accepted ones. The window of 201 starts with the new message 6 alone, as the row's
    // last message 1 was never loaded into it.
    live().onEvent(messageFrame(liveMessage(served, 6)), kNode);
    live().onEvent(messageFrame(liveMessage(404, 1)), kNode); // a chat nobody listed yet
    live().onEvent(QJsonObject{{"type", "prefs"}});
    EXPECT_EQ(windowIds(served), QList<qint64>{6});
    EXPECT_EQ(windowIds(404), QList<qint64>{1});
    EXPECT_TRUE(state->preferences().prefsLoaded()) << "the own origin's preferences are taken";
}

TEST_F(DispatchTest, TheGreetingSendsOwedDraftsFirstAndThenReachesTheSync)
{
    const auto hello = [this](qint64 pts) {
        live().onEvent(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", "e"}, {"pts", pts}}}});
    };
    // Mark and greeting both stand at e/4, and no draft is owed, so the first greeting sends none
    // but still has older work tried again.
    own().took(SyncMark{"e", 4});
    hello(4);
    EXPECT_EQ(state->preferences().owedSends, 0);
    EXPECT_TRUE(seams(*state).recovery.steps.contains("retryOlder"));

    state->preferences().oweDraft(kBot, "base", "mine");
    // A greeting without a sync part makes the sync unsupported. Waiting for that and then finding
    // one owed send shows that the drafts were not skipped on the way to the sync.
    live().onEvent(QJsonObject{{"type", "hello"}});
    ASSERT_TRUE(spinUntil([this] { return own().unsupported(); }));
    EXPECT_EQ(state->preferences().owedSends, 1);

    // Signed out: the greeting does nothing.
    await(state->session()._forget());
    live().onEvent(QJsonObject{{"type", "hello"}});
    spinOnce();
    EXPECT_EQ(state->preferences().owedSends, 1);
    EXPECT_FALSE(state->sync()._syncFor(QString()).unsupported());
}

TEST_F(DispatchTest, TheChangeMapsGoWithTheSessionAndTheCounterStays)
{
    // One counter numbers edits and removals alike: edit 1, removal 2, then removal 3 and edit 4
    // of the same chat. A chat stands in one of the two maps at a time, so each entry drops the
    // other.
    chats()._chatEdited(kBot);
    chats()._chatRemoved(101);
    EXPECT_EQ(chats().editedAt(kBot), 1);
    EXPECT_EQ(chats().removedAt(101), 2);
    EXPECT_TRUE(asked("endVoiceChat 101"));
    chats()._chatRemoved(kBot);
    EXPECT_FALSE(chats().editedAt(kBot));
    chats()._chatEdited(kBot);
    EXPECT_FALSE(chats().removedAt(kBot));
    await(state->session()._forget());
    EXPECT_FALSE(chats().editedAt(kBot));
    EXPECT_FALSE(chats().removedAt(101));
    // The counter is not set back with the maps, so a number noted before sign-out can never come
    // up again for a later change.
    EXPECT_EQ(chats()._chatChanges, 4);
}

} // namespace doz::test
