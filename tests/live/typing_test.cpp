// Typing: what the other side does, shown from "typing" frames until they expire, and the
// account's own activity sent on the home live socket of a signed-in session with the stand-in.

#include "live_fixture.h"

#include "session/session_fixture.h"
#include "state/origins_state.h"
#include "state/typing_state.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

namespace doz::test::typing {

namespace {

// First of ten ids, 300 to 309, that the fixture registers as people. Tests use different ones to
// keep their sent frames apart; 200 lies outside and serves as a bot.
constexpr qint64 kPerson = 300;

class TypingTest : public SessionTest {
protected:
    TypingTest()
    {
        // The stores are swapped before the sign-in, so that it already works with the fakes.
        state->storeBinding()._useStores(std::make_unique<FakeDeviceStore>(), std::make_unique<MemoryChatCache>());
        signInTestState(*state, accounts, "alice", "password-a");
        EXPECT_TRUE(server.ws().waitForConnections(1));
        // The server seeing a connection does not yet mean that the state counts its socket as up,
        // so both are awaited.
        EXPECT_TRUE(spinUntil([this] { return state->origins().socketUp(); }));
        for (qint64 chat = kPerson; chat < kPerson + 10; ++chat)
            state->api->people->insert(chat);
        QObject::connect(state.get(), &AppState::changed, [this] { ++changes; });
        // The socket's first up sets off replies (folders, preferences, missed calls) that land in no fixed order;
        // they settle before a test counts changes.
        EXPECT_TRUE(spinUntilQuiet([this] { return changes + int(server.requests().size()); }, 300));
        changes = 0;
    }

    TypingState &typing() { return state->typing(); }
    // Counts typing updates apart from AppState::changed; the tests compare the two to see which
    // one a frame moved.
    int tick() const { return state->origins().typingChanged.value(); }
    void frame(const QJsonObject &typingFrame)
    {
        QJsonObject f = typingFrame;
        f.insert("type", "typing");
        state->live().onEvent(f);
    }
    // The typing frames the stand-in received for the chat, as their actions, in order.
    QStringList sent(qint64 chat)
    {
        for (int i = 0; i < 5; ++i)
            spinOnce();
        QStringList actions;
        // Without any connection the list is empty, which reads the same as nothing sent.
        WsConnection *socket = server.ws().last();
        if (!socket)
            return actions;
        // The socket keeps all it has received, so the result grows over a test and is not limited
        // to what came since the last call.
        for (const QString &text : socket->received()) {
            const QJsonObject f = QJsonDocument::fromJson(text.toUtf8()).object();
            if (f.value("type") == "typing" && f.value("chat_id").toInteger() == chat)
                actions.append(f.value("action").toString());
        }
        return actions;
    }
    // Moves the test clock, then gives one turn for what has fallen due.
    void advance(qint64 ms)
    {
        clock.advance(ms);
        spinOnce();
    }

    int changes = 0;
};

} // namespace

// --- The other side ----------------------------------------------------------------------------

TEST_F(TypingTest, APersonTypesForSixSecondsAndTheNextSweepTicksWithoutAChange)
{
    changes = 0;
    const int before = tick();
    frame({{"kind", "person"}, {"bot_id", kPerson}, {"action", "record_voice"}});
    EXPECT_TRUE(typing().isTyping(kPerson));
    EXPECT_EQ(typing().typingKind(kPerson), "record_voice");
    EXPECT_EQ(tick(), before + 1);
    advance(5'000);
    EXPECT_TRUE(typing().isTyping(kPerson));
    EXPECT_EQ(tick(), before + 1);
    // At 6 s the entry has expired, so isTyping already says no. The next second gives the sweep
    // time to remove it, which is the second tick.
    advance(1'000);
    EXPECT_FALSE(typing().isTyping(kPerson));
    advance(1'000);
    EXPECT_EQ(tick(), before + 2) << "the sweep removed the entry";
    EXPECT_EQ(changes, 0) << "a person's typing rebuilds only the rows that show it";

    // A cancel without an entry changes nothing.
    frame({{"kind", "person"}, {"bot_id", kPerson}, {"action", "cancel"}});
    EXPECT_EQ(tick(), before + 2);
    // A frame without an action counts as typing. It and the cancel after it give one tick each,
    // from 2 to 4.
    frame({{"kind", "person"}, {"bot_id", kPerson}});
    frame({{"kind", "person"}, {"bot_id", kPerson}, {"action", "cancel"}});
    EXPECT_FALSE(typing().isTyping(kPerson));
    EXPECT_EQ(tick(), before + 4);
}

TEST_F(TypingTest, ABotShowsItsNameAndStatusItsJobsAndItsTurn)
{
    struct Case {
        const char *name;
        QJsonObject keys;
        QString status;
        int jobs;
        bool turn;
    };
    // Only entries that are objects with a title count: "a" and "b" stay, the empty title and the
    // bare 7 are dropped, which gives 2.
    const QJsonArray jobs{QJsonObject{{"title", "a"}}, QJsonObject{{"title", ""}}, 7,
                          QJsonObject{{"title", "b"}, {"id", 5}}};
    // A missing turn counts as running. A turn of false holds only while there are jobs: "name
    // only" has two and gives false, "no jobs" carries the same false and still gives true.
    const QList<Case> cases = {
        {"name and status",
         {{"from_name", "Trợ lý"}, {"status", "đang đọc"}, {"jobs", jobs}},
         "Trợ lý · đang đọc",
         2,
         true},
        {"status only", {{"status", "đang đọc"}, {"jobs", jobs}, {"turn", true}}, "đang đọc", 2, true},
        {"name only", {{"from_name", "Trợ lý"}, {"jobs", jobs}, {"turn", false}}, "Trợ lý", 2, false},
        {"no jobs", {{"jobs", QJsonArray()}, {"turn", false}}, "", 0, true},
    };
    // The cases go to the same bot one after another, so each frame has to replace the one before;
    // the last expects an empty status although "name only" had set one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        changes = 0;
        QJsonObject keys = c.keys;
        keys.insert("bot_id", 200);
        frame(keys);
        EXPECT_TRUE(typing().isTyping(200));
        EXPECT_EQ(typing().workStatus(200), c.status);
        EXPECT_EQ(typing().workJobs(200).size(), c.jobs);
        EXPECT_EQ(typing().turnRunning(200), c.turn);
        // Unlike a person's typing, a bot's frame does announce a change of the state.
        EXPECT_EQ(changes, 1);
    }

    // Start times: in range kept, out of range or not an integer dropped.
    frame({{"bot_id", 200}, {"started_at", 1'700'000'000}});
    ASSERT_TRUE(typing().workingSince(200));
    EXPECT_EQ(typing().workingSince(200)->toSecsSinceEpoch(), 1'700'000'000);
    // Far beyond any usable date. The start time kept from the frame before goes as well.
    frame({{"bot_id", 200}, {"started_at", 9'000'000'000'000'000'000LL}});
    EXPECT_FALSE(typing().workingSince(200));

    // A message from the bot ends the indication at once.
    frame({{"bot_id", 200}});
    state->live().onEvent(messageFrame(liveMessage(200, 50)));
    EXPECT_FALSE(typing().isTyping(200));
}

TEST_F(TypingTest, AMistypedTypingFrameIsDropped)
{
    // An id given as text is not converted, so bot 200 stays idle.
    frame({{"bot_id", "200"}});
    frame({{"bot_id", 201}, {"action", 3}});
    frame({{"bot_id", 202}, {"status", 3}});
    EXPECT_FALSE(typing().isTyping(200));
    EXPECT_FALSE(typing().isTyping(201));
    EXPECT_EQ(typing().workStatus(202), "");
}

// --- The account's own activity ----------------------------------------------------------------

TEST_F(TypingTest, TypingAllAlongGoesOutEveryFourSeconds)
{
    QList<int> at;
    for (int second = 0; second <= 8; ++second) {
        // The count is compared around each note to find the seconds at which a frame really went
        // out. Nine notes, one per second, give three frames.
        const int before = int(sent(kPerson).size());
        typing().noteTyping(kPerson, "typing");
        if (sent(kPerson).size() > before)
            at.append(second);
        advance(1'000);
    }
    EXPECT_EQ(at, (QList<int>{0, 4, 8}));
    EXPECT_EQ(sent(kPerson), QStringList(3, "typing"));
}

TEST_F(TypingTest, AnotherActivityWaitsTwoSecondsAndItsEndCancelsOnce)
{
    const qint64 chat = kPerson + 1;
    typing().noteTyping(chat, "typing");
    advance(4'000);
    // Frames have gone out at 0 s and 4 s. The recording starts at 5 s, is held back, and goes out
    // at 6 s, two seconds after the last frame.
    typing().noteTyping(chat, "typing");
    advance(1'000);
    const std::function<void()> end = typing().personActivity(chat, "record_voice");
    EXPECT_EQ(sent(chat), (QStringList{"typing", "typing"})) << "1 s after the last frame";
    advance(1'000);
    EXPECT_EQ(sent(chat), (QStringList{"typing", "typing", "record_voice"}));
    end();
    // Ending the same activity twice must not add a second cancel.
    end();
    advance(3'000);
    EXPECT_EQ(sent(chat), (QStringList{"typing", "typing", "record_voice", "cancel"}));
}

TEST_F(TypingTest, StoppingSendsACancelOnlyWhileTheAnnouncementStillShows)
{
    typing().noteTyping(kPerson + 2, "typing");
    typing().noteTyping(kPerson + 3, "typing");
    advance(3'000);
    typing().noteTyping(kPerson + 2, "cancel");
    // The first chat stopped 3 s after its frame, while that still showed. The second stops after
    // 7 s, when it has expired by itself, and the third was never announced, so neither needs a
    // cancel.
    advance(4'000);
    typing().noteTyping(kPerson + 3, "cancel");
    typing().noteTyping(kPerson + 4, "cancel");
    EXPECT_EQ(sent(kPerson + 2), (QStringList{"typing", "cancel"}));
    EXPECT_EQ(sent(kPerson + 3), QStringList{"typing"});
    EXPECT_TRUE(sent(kPerson + 4).isEmpty());
}

TEST_F(TypingTest, OverlappingActivitiesAnnounceTheNewestAndEndWithOneCancel)
{
    const qint64 chat = kPerson + 5;
    const std::function<void()> recording = typing().personActivity(chat, "record_voice");
    advance(1'000);
    // The recording went out at 0 s, so the upload waits until 2 s. It ends at 3 s with the
    // recording still running, which is therefore announced again at 4 s, two seconds after the
    // upload's frame.
    const std::function<void()> uploading = typing().personActivity(chat, "upload_photo");
    advance(1'000);
    EXPECT_EQ(sent(chat), (QStringList{"record_voice", "upload_photo"}));
    advance(1'000);
    uploading();
    advance(1'000);
    EXPECT_EQ(sent(chat), (QStringList{"record_voice", "upload_photo", "record_voice"}));
    recording();
    // Long enough for a repeat to show if the ended recording were still being announced.
    advance(5'000);
    EXPECT_EQ(sent(chat), (QStringList{"record_voice", "upload_photo", "record_voice", "cancel"}));
}

TEST_F(TypingTest, BotAndGroupChatsAndAMissingSocketSendNothing)
{
    const qint64 group = -kGroupIdBase - 1;
    const std::function<void()> end = typing().personActivity(200, "upload_photo");
    end();
    typing().noteTyping(group, "typing");
    // Waits out the two seconds for which a frame may be held back, so a delayed one would show as
    // well.
    advance(2'000);
    EXPECT_TRUE(sent(200).isEmpty());
    EXPECT_TRUE(sent(group).isEmpty());

    // Counts frames of every type, so the comparison after the close catches anything sent on this
    // connection.
    const int frames = int(server.ws().last()->received().size());
    state->origins()._closeHomeSocket();
    typing().noteTyping(kPerson + 6, "typing");
    for (int i = 0; i < 5; ++i)
        spinOnce();
    EXPECT_EQ(server.ws().last()->received().size(), frames);
}

} // namespace doz::test::typing
