// The state's side of playback against the stand-in, over a scripted engine on the manual clock:
// "heard" marks the loaded copies and tells the server only in bot chats, the next unheard message
// of a chat, the notice of a failed item, the pause a recording asks for, and the sign-out's stop of
// a player that does not answer.

#include "send/send_fixture.h"

#include "base/debug_log.h"
#include "keyring/local_store.h"
#include "state/live_events.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "support/stand_in_history.h"
#include "voice/audio_devices.h"
#include "voice/scripted_audio_engine.h"
#include "voice/voice_player.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace voice_player_state_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;

// The list is a static inside a function, so the print sink can reach it without capturing a
// fixture. It outlives each test, which is why the constructor clears it.
QStringList &statePrinted()
{
    static QStringList lines;
    return lines;
}

// The file id is "v" plus the message id, so a test can tell from an opened address which message
// is playing. With fromBot false the message is the user's own, which the search for the next
// unheard one must skip.
QJsonObject voiceJson(qint64 chat, qint64 id, bool fromBot = true, bool listened = false)
{
    return QJsonObject{{"id", id},
                       {"bot_id", chat},
                       {"sender", fromBot ? "bot" : "user"},
                       {"text", ""},
                       {"date", 1'700'000'000 + id},
                       {"file", QJsonObject{{"id", QStringLiteral("v%1").arg(id)},
                                            {"kind", "voice"},
                                            {"name", "voice.m4a"},
                                            {"mime", "audio/mp4"},
                                            {"size", 1000},
                                            {"voice", QJsonObject{{"duration_ms", 10'000}, {"listened", listened}}}}}};
}

// The tests run the real voice state and player over a scripted engine, which they drive by hand
// with playTo() and end(). The script is shared with each engine made, so it still counts calls
// and holds answers after an engine has gone.
class VoicePlayerStateTest : public SendTest {
protected:
    VoicePlayerStateTest()
    {
        statePrinted().clear();
        setDebugPrintSink([](const QString &line) { statePrinted().append(line); });
        // The factory must be in place before the first player is made. The player's side owns the
        // engine; the raw pointer kept here is only good while that engine lives, and a new engine
        // replaces it.
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<ScriptedEngine>(script);
            engine = made.get();
            return made;
        });
        server.onMatch("POST", QRegularExpression(QStringLiteral("/messages/\\d+/listened$"))).json(200, {});
        server.on("GET", QStringLiteral("/api/v1/people/%1/messages").arg(kPerson)).handle(history.handler());
    }
    ~VoicePlayerStateTest() override
    {
        // Calls the script still holds are let go, or work waiting on them could not finish. The
        // second release is for whatever ran into a hold while the first batch settled.
        script->release();
        settle();
        script->release();
        // The factory captures this, so it must not stay installed once the fixture is gone.
        setAudioEngineFactory({});
        setDebugPrintSink(nullptr);
    }
    VoiceState &voice() { return state->voice(); }
    VoicePlayer &player() { return voice().voicePlayer(); }
    // Gives a copy of the message as the chat's window holds it now. To see a change, such as the
    // listened mark, a test has to call it again.
    ChatMessage loaded(qint64 chat, qint64 id) const
    {
        for (const ChatMessage &m : window(chat))
            if (m.id == id)
                return m;
        ADD_FAILURE() << "message " << id << " not loaded";
        return {};
    }
    void play(qint64 chat, qint64 id)
    {
        // The player has to be ready before the first play, so that its start-up is not mixed into
        // the step under test.
        await(player().ready().wait());
        await(player().play(Playable::of(loaded(chat, id))));
    }
    int listenedPosts(qint64 id) const
    {
        int n = 0;
        for (const RecordedRequest &r : server.requests())
            if (r.method == "POST" && r.path.endsWith(QStringLiteral("/messages/%1/listened").arg(id)))
                ++n;
        return n;
    }

    StandInHistory history{server};
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    ScriptedEngine *engine = nullptr;
};

TEST_F(VoicePlayerStateTest, ASecondHeardMarksTheLoadedCopyAndTellsTheServerOnlyInABotChat)
{
    struct Case {
        const char *name;
        qint64 chat;
        int posts;
    };
    const Case cases[] = {{"bot", kBot, 1}, {"person", kPerson, 0}};
    for (const Case &c : cases) {
        // The history is filled before the sign-in and the opening of the chats, so the messages
        // arrive through the ordinary load and not as live events.
        history.seed(c.chat, 1, 3);
        history.add(c.chat, voiceJson(c.chat, 50));
    }
    signIn();
    for (const Case &c : cases) {
        await(state->chatsState().openChat(c.chat));
        play(c.chat, 50);
        // Two steps of progress, at 1 s and 2.5 s, must lead to one post in the bot chat and not
        // one for each step.
        engine->playTo(Micros(1'000'000));
        engine->playTo(Micros(2'500'000));
        settle();
        EXPECT_TRUE(loaded(c.chat, 50).file->voice->listened) << c.name;
        EXPECT_EQ(listenedPosts(50), c.posts) << c.name;
        await(player().stop());
        // Both cases use message id 50, so the bot chat's post would otherwise be counted for the
        // person as well.
        server.clearRequests();
    }
    // A group's members see the mark through their own clients.
    voice()._heardVoice(Playable::of(ChatMessage::fromJson(voiceJson(kGroup, 50))));
    // The count below expects nothing, so a post made by mistake needs time to go out before it is
    // read.
    settle();
    EXPECT_EQ(listenedPosts(50), 0);
}

TEST_F(VoicePlayerStateTest, AnUnheardMessageThatEndsStartsTheLowestNewerUnheardOneOfItsChat)
{
    // Each id after 60 tests one reason to be passed over: 61 is the user's own, 62 was already
    // heard and 63 is deleted below. 65 is added ahead of 64, so the answer 64 shows that the
    // lowest id wins and not the first one added.
    history.seed(kBot, 1, 3);
    history.add(kBot, voiceJson(kBot, 60));
    history.add(kBot, voiceJson(kBot, 61, false));
    history.add(kBot, voiceJson(kBot, 62, true, true));
    history.add(kBot, voiceJson(kBot, 63));
    history.add(kBot, voiceJson(kBot, 65));
    history.add(kBot, voiceJson(kBot, 64));
    history.seed(kPerson, 1, 3);
    history.add(kPerson, voiceJson(kPerson, 70));
    history.add(kPerson, voiceJson(kPerson, 71));
    signIn();
    await(state->chatsState().openChat(kBot));
    await(state->chatsState().openChat(kPerson));
    state->live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", 63}});
    settle();

    const std::optional<Playable> after60 = voice().nextUnheard(Playable::of(loaded(kBot, 60)));
    ASSERT_TRUE(after60);
    EXPECT_EQ(after60->messageId, 64);
    // Message 71 is newer and unheard, yet nothing follows 70: in a person's chat playback does
    // not run on.
    EXPECT_FALSE(voice().nextUnheard(Playable::of(loaded(kPerson, 70))));

    play(kBot, 60);
    engine->playTo(Micros(9'990'000));
    engine->end();
    ASSERT_TRUE(spinUntil([&] { return script->opens.size() == 2; }));
    EXPECT_TRUE(script->opens.last().url.endsWith(QStringLiteral("/v64")));
    // The file is fetched by the engine and not by the API client, so the sign-in token has to be
    // handed over with the address.
    EXPECT_TRUE(script->opens.last().headers.contains({"Authorization", "Bearer " + state->api->token.toUtf8()}));

    play(kPerson, 70);
    engine->playTo(Micros(9'990'000));
    engine->end();
    settle();
    // The three are 60, 64 and 70. A fourth would mean that 71 had been started.
    EXPECT_EQ(script->opens.size(), 3);
    EXPECT_FALSE(player().current());
}

TEST_F(VoicePlayerStateTest, ADeletedMessageStopsPlayingAndAnotherDeletionDoesNot)
{
    history.seed(kBot, 1, 3);
    history.add(kBot, voiceJson(kBot, 40));
    history.add(kBot, voiceJson(kBot, 41));
    signIn();
    await(state->chatsState().openChat(kBot));
    play(kBot, 40);
    engine->playTo(Micros(500'000));
    // The other message goes first, because a handler that stopped on any deletion in the chat
    // would pass the second half alone.
    state->live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", 41}});
    settle();
    ASSERT_TRUE(player().current());
    state->live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", 40}});
    settle();
    EXPECT_FALSE(player().current());
    EXPECT_EQ(voice().audioOutput().activeUsers(), 0);
}

TEST_F(VoicePlayerStateTest, NoSourceOrAnEngineErrorPostsOneNotice)
{
    history.seed(kBot, 1, 3);
    QJsonObject noFile = voiceJson(kBot, 80);
    QJsonObject file = noFile.value("file").toObject();
    // An empty file id leaves the player no source to open, so this item fails before the engine
    // is asked.
    file.insert("id", "");
    noFile.insert("file", file);
    history.add(kBot, noFile);
    history.add(kBot, voiceJson(kBot, 81));
    signIn();
    await(state->chatsState().openChat(kBot));
    QSignalSpy notices(state.get(), &AppState::notices);

    play(kBot, 80);
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices[0][0].toString(), QStringLiteral("Không phát được tin thoại này."));

    script->openError = QStringLiteral("Failed to open https://files.test/v81");
    play(kBot, 81);
    settle();
    // The count runs over both parts, so 2 means one notice for each failed item. An engine error
    // reported along two paths would make it 3.
    EXPECT_EQ(notices.count(), 2);
    EXPECT_FALSE(player().current());
}

TEST_F(VoicePlayerStateTest, PausePlaybackStopsAnItemStillLoadingAndPausesOneThatPlays)
{
    history.seed(kBot, 1, 3);
    history.add(kBot, voiceJson(kBot, 90));
    signIn();
    await(state->chatsState().openChat(kBot));
    await(player().ready().wait());

    script->holdOpens = true;
    // The play is started but not awaited: its open is held, so waiting here would never end.
    const auto opening = started(player().play(Playable::of(loaded(kBot, 90))));
    ASSERT_TRUE(spinUntil([&] { return !script->held.empty(); }));
    EXPECT_TRUE(player().loading());
    voice().pausePlayback();
    // The open completes only after the pause. A late answer must not bring the item back or start
    // the sound, so the engine's play count stays 0.
    script->release();
    ASSERT_TRUE(spinUntil([&] { return opening->done; }));
    EXPECT_FALSE(player().current());
    EXPECT_EQ(script->plays, 0);

    script->holdOpens = false;
    play(kBot, 90);
    engine->playTo(Micros(500'000));
    EXPECT_EQ(voice().audioOutput().activeUsers(), 1);
    voice().pausePlayback();
    settle();
    // An item that was already playing stays current when paused, so it can go on later, but it
    // gives up the audio output for the recording.
    ASSERT_TRUE(player().current());
    EXPECT_FALSE(player().playing());
    EXPECT_EQ(voice().audioOutput().activeUsers(), 0);
}

TEST_F(VoicePlayerStateTest, ASignOutStopThatHangsDropsThePlayerAndTheNextOneSkipsThePlaces)
{
    history.seed(kBot, 1, 3);
    history.add(kBot, voiceJson(kBot, 95, false));
    signIn();
    await(state->chatsState().openChat(kBot));
    play(kBot, 95);
    engine->playTo(Micros(4'000'000));
    // Kept only to compare addresses; it is not used to reach the old player after the sign-out.
    VoicePlayer *first = &player();

    // Both steps of the clean-up hang, the stop and then the dispose. Each has to run into its own
    // time limit, which gives the two printed lines below.
    script->holdStops = true;
    script->holdDisposes = true;
    const auto signingOut = started(state->session().signOut());
    // The time limits run on the manual clock, so the test has to move it past them; the extra
    // second keeps it clear of the exact edge.
    advance(SessionState::kVoiceCleanupMs + 1000);
    ASSERT_TRUE(spinUntil([&] { return signingOut->done; }));
    EXPECT_TRUE(statePrinted().contains(QStringLiteral("voice player: sign-out stop failed (doz::WaitTimedOut)")))
        << statePrinted().join('\n').toStdString();
    EXPECT_TRUE(statePrinted().contains(QStringLiteral("voice player: sign-out dispose failed (doz::WaitTimedOut)")));
    EXPECT_EQ(voice().voicePlayerIfMade(), nullptr);
    // Sign-out must empty the saved places even though the player never answered, or they would
    // pass to whoever signs in next.
    EXPECT_EQ(await(state->_localStore->read(VoicePlayer::kPlacesKey)).value_or(QString()), QStringLiteral("[]"));

    // A place written since (a copy of another run, say) is not read by the next player.
    await(state->_localStore->write(VoicePlayer::kPlacesKey, QStringLiteral("[[\"5:95\", 4000]]")));
    // voicePlayerIfMade() is null by now, so this call makes a new player.
    VoicePlayer &next = player();
    EXPECT_NE(&next, first);
    await(next.ready().wait());
    EXPECT_EQ(next.placeOf(Playable::of(ChatMessage::fromJson(voiceJson(kBot, 95, false)))), Micros(0));
}

} // namespace voice_player_state_test
} // namespace doz::test
