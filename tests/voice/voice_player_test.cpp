// The one player over a scripted engine on the manual clock: where an item starts, the places kept
// and saved, "heard" after a second, the chain of unheard messages, the rate, the microphone's
// precedence, the speaker's claim and the failures.

#include "voice/voice_player.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_player_host.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace voice_player_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_audio::ScriptedPlayerHost;
using test::await;

// Places are stored under "<chat>:<message>", so this 5 is the prefix in every key and address the
// tests spell out, such as "5:201".
constexpr qint64 kChat = 5;
constexpr Micros kSecond(1'000'000);

// The list is static, so it outlives each test and the fixture's constructor has to clear it. The
// print sink reaches it through this function and therefore captures nothing.
QStringList &playerPrinted()
{
    static QStringList lines;
    return lines;
}

// The defaults describe an unheard message: from the bot, not yet listened to, ten seconds long.
// Only that kind emits heard and goes on to the next, so tests that want neither pass fromBot
// false or listened true.
ChatMessage voiceMessage(qint64 id, qint64 durationMs = 10'000, bool fromBot = true, bool listened = false)
{
    ChatMessage m;
    m.id = id;
    m.botId = kChat;
    m.fromBot = fromBot;
    ChatFile file;
    file.botId = kChat;
    file.id = QStringLiteral("f%1").arg(id);
    file.kind = QStringLiteral("voice");
    VoiceInfo voice;
    voice.durationMs = durationMs;
    voice.listened = listened;
    file.voice = voice;
    m.file = file;
    return m;
}

// The members are public because a test body is a subclass, and a subclass can't reach protected
// members through a plain VoicePlayerTest reference, as the table of endings does. The player is
// declared after the store, the output and the script it works with, so it is destroyed before
// them.
class VoicePlayerTest : public ::testing::Test {
public:
    VoicePlayerTest() : scope(clock)
    {
        playerPrinted().clear();
        setDebugPrintSink([](const QString &line) { playerPrinted().append(line); });
    }
    ~VoicePlayerTest() override
    {
        // A test may stop early while an open is still held. Letting it go first keeps the wait
        // for dispose from depending on an open that nobody would answer.
        script->release();
        if (player)
            await(player->dispose());
        script->release();
        player.reset();
        test::spinOnce();
        // The sink goes last, so lines printed while the player shuts down still land in the list.
        setDebugPrintSink(nullptr);
    }
    // Answers as the state does, from the test's fields.
    class Host final : public ScriptedPlayerHost {
    public:
        // The host gets the test's own fields, with recording passed by address, so a test can
        // change them between two calls and the player sees the new value without being rebuilt.
        explicit Host(VoicePlayerTest &test)
            : ScriptedPlayerHost(test.script, test.engine, test.output, &test.recording), _test(test)
        {
        }
        QCoro::Task<PlaySource> sourceFor(Playable item) override
        {
            // Thrown inside a coroutine, the error is kept in the task and comes out where the
            // player awaits it, not at the call.
            if (_test.noSource)
                throw std::runtime_error("no file");
            co_return PlaySource{QStringLiteral("https://files.test/") + item.key(), {}, false};
        }
        std::optional<Playable> nextUnheard(const Playable &item) override
        {
            // The question is noted before it is answered, so an empty list proves that the player
            // never asked, which a missing next message alone would not show.
            _test.asked.append(item.messageId);
            if (_test.next)
                return Playable::of(*_test.next);
            return std::nullopt;
        }
        // Each reading started has its own addresses: "https://tts.test/r<n>/<segment>".
        QCoro::Task<SpeechPlan> speechPlan(Playable) override
        {
            SpeechPlan plan;
            // Counted before the addresses are built, so the first reading is r1 and the second
            // r2. That number lets an error about an older plan be told from one about the current
            // plan.
            ++_test.plans;
            for (int i = 0; i < _test.readingSegments; ++i)
                plan.sources.append(
                    PlaySource{QStringLiteral("https://tts.test/r%1/%2").arg(_test.plans).arg(i), {}, true});
            plan.voice = QStringLiteral("female");
            co_return plan;
        }

    private:
        VoicePlayerTest &_test;
    };
    // Returns once the player is ready, with its saved places and rate read, so whatever a test
    // wants restored must be in the store before this call. The handlers write into the fixture's
    // lists, which go on growing across several players in one test.
    VoicePlayer &make(bool rememberPlaces = true)
    {
        player = std::make_unique<VoicePlayer>(std::make_unique<Host>(*this), VoicePlayerSetup{&store, rememberPlaces});
        QObject::connect(player.get(), &VoicePlayer::heard,
                         [this](const Playable &item) { heard.append(item.messageId); });
        QObject::connect(player.get(), &VoicePlayer::failed,
                         [this](const Playable &item) { failed.append(item.messageId); });
        QObject::connect(player.get(), &VoicePlayer::speechFailed,
                         [this](const Playable &item, std::exception_ptr error) {
                             // An exception_ptr can't be inspected directly; rethrowing it is the
                             // way to learn its type and get at the segment.
                             try {
                                 std::rethrow_exception(error);
                             } catch (const SpeechSegmentFailed &e) {
                                 speechFailures.append({item.messageId, e.segment()});
                             } catch (...) {
                                 speechFailures.append({item.messageId, -1});
                             }
                         });
        await(player->ready().wait());
        return *player;
    }
    // Waits for the whole start, so on return the item has been opened or has failed, and the
    // engine can be driven at once.
    void play(const ChatMessage &message) { await(player->play(Playable::of(message))); }
    // A missing or unreadable value also gives an empty array. A test that must tell "[]" from
    // nothing written has to read the raw string.
    QJsonArray savedPlaces() const
    {
        return QJsonDocument::fromJson(store.value(VoicePlayer::kPlacesKey).value_or(QString()).toUtf8()).array();
    }

    ManualClock clock;
    ScopedClock scope;
    MemoryStore store;
    AppAudioOutput output;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Null until a player has made its engine through the host, so tests use it only after a play.
    ScriptedEngine *engine = nullptr;
    std::unique_ptr<VoicePlayer> player;
    bool recording = false;
    bool noSource = false;
    std::optional<ChatMessage> next;
    QList<qint64> asked;
    QList<qint64> heard;
    QList<qint64> failed;
    int readingSegments = 5;
    int plans = 0;
    QList<std::pair<qint64, int>> speechFailures; // message, segment (-1: another error)
};

TEST_F(VoicePlayerTest, AnItemStartsAtItsPlaceUnlessThePlaceIsInItsLastSecond)
{
    struct Case {
        const char *name;
        std::optional<qint64> placeMs;
        qint64 startMs;
    };
    // The clip lasts 10,000 ms. A place at 9,200 leaves 800 ms and one at 9,000 leaves exactly
    // 1,000, so both start over; 8,999 leaves 1,001 and is kept.
    const Case cases[] = {
        {"no place", std::nullopt, 0},          {"a place", 4'000, 4'000},        {"within the last second", 9'200, 0},
        {"right at the last second", 9'000, 0}, {"just before it", 8'999, 8'999},
    };
    make();
    qint64 id = 100;
    for (const Case &c : cases) {
        // A fresh id for each case keeps one case's place from leaking into the next.
        const ChatMessage message = voiceMessage(++id, 10'000, false, true);
        if (c.placeMs) {
            play(message);
            // The place is made the way a user makes it: play, seek, stop. Table values are
            // milliseconds and Micros takes microseconds, hence the factor of 1000.
            await(player->seek(Micros(*c.placeMs * 1000)));
            await(player->stop());
        }
        play(message);
        EXPECT_EQ(script->starts.last(), Micros(c.startMs * 1000)) << c.name;
        EXPECT_EQ(player->position(), Micros(c.startMs * 1000)) << c.name;
        await(player->stop());
    }
}

TEST_F(VoicePlayerTest, PlacesKeepTheNewestTwoHundredAreSavedAfterFiveSecondsAndPendingOnesNever)
{
    make();
    for (qint64 id = 1; id <= 201; ++id) {
        play(voiceMessage(id));
        // Every message gets a place of its own: message 2 stops at 2,002,000 microseconds, which
        // is saved as 2,002 milliseconds. A mixed-up pair would show.
        engine->playTo(Micros(2'000'000 + id * 1000));
    }
    ChatMessage pendingOne = voiceMessage(900);
    pendingOne.pending = true;
    play(pendingOne);
    engine->playTo(Micros(3'000'000));
    // Nothing is written until the save timer or a change of item.
    EXPECT_EQ(player->placeOf(Playable::of(pendingOne)), Micros(3'000'000));
    clock.advance(VoicePlayer::kSaveDelayMs);
    const QJsonArray saved = savedPlaces();
    // The pending item takes none of the 200 slots. Message 1 alone was pushed out by the 201st;
    // had the pending one counted, "5:2" would be gone as well. The list runs from oldest to
    // newest.
    ASSERT_EQ(saved.size(), VoicePlayer::kMaxPlaces);
    EXPECT_EQ(saved.first(), (QJsonArray{QStringLiteral("5:2"), 2'002}));
    EXPECT_EQ(saved.last(), (QJsonArray{QStringLiteral("5:201"), 2'201}));
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(1))), Micros(0));
    for (const QJsonValue &pair : saved)
        EXPECT_NE(pair.toArray().at(0).toString(), QStringLiteral("5:900"));

    // A new player reads them back; the pending place stayed in memory.
    await(player->dispose());
    player.reset();
    make();
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(150))), Micros(2'150'000));
    EXPECT_EQ(player->placeOf(Playable::of(pendingOne)), Micros(0));
}

TEST_F(VoicePlayerTest, UnreadablePlacesAreLoggedAndPlaybackGoesOn)
{
    // The first text isn't JSON at all; the second is valid JSON but an object where a list is
    // expected. Each must give exactly one log line.
    for (const QString &stored : {QStringLiteral("{not json"), QStringLiteral("{\"5:1\": 300}")}) {
        playerPrinted().clear();
        store.put(VoicePlayer::kPlacesKey, stored);
        make();
        ASSERT_EQ(playerPrinted().size(), 1) << stored.toStdString();
        EXPECT_TRUE(playerPrinted()[0].startsWith(QStringLiteral("voice player: places not read: ")));
        play(voiceMessage(1));
        EXPECT_EQ(script->plays, 1);
        EXPECT_TRUE(player->playing());
        await(player->dispose());
        player.reset();
        // The script is shared by every player of the test, so its count has to start again for
        // the next round.
        script->plays = 0;
    }
    // Elements of the wrong shape are skipped, the rest kept.
    store.put(VoicePlayer::kPlacesKey,
              QStringLiteral("[[\"5:1\", 300], [\"5:2\"], [7, 8], [\"5:3\", 1.5], [\"5:4\", 400]]"));
    make();
    // Of the five elements, one lacks its value, one has a number for a key and one has a fraction
    // for a place. The two good ones are read as milliseconds, so 300 becomes 300,000
    // microseconds.
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(1))), Micros(300'000));
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(3))), Micros(0));
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(4))), Micros(400'000));
}

TEST_F(VoicePlayerTest, AnUnheardMessageIsHeardOnceAfterOneSecondHoweverItIsSought)
{
    make();
    play(voiceMessage(7));
    // At 0.6 seconds nothing is reported; reaching exactly one second is enough.
    engine->playTo(Micros(600'000));
    EXPECT_TRUE(heard.isEmpty());
    engine->playTo(kSecond);
    EXPECT_EQ(heard, (QList<qint64>{7}));
    // Going back below one second and crossing it again, then jumping far ahead, gives two more
    // chances to report the message. The list must still hold a single 7.
    await(player->seek(Micros(100'000)));
    engine->playTo(Micros(1'500'000));
    await(player->seek(Micros(8'000'000)));
    engine->playTo(Micros(8'500'000));
    EXPECT_EQ(heard, (QList<qint64>{7}));

    // An own message, or one already listened to, is never "heard" again.
    play(voiceMessage(8, 10'000, false));
    engine->playTo(Micros(2'000'000));
    play(voiceMessage(9, 10'000, true, true));
    engine->playTo(Micros(2'000'000));
    EXPECT_EQ(heard, (QList<qint64>{7}));
}

TEST_F(VoicePlayerTest, AnUnheardMessageThatEndsGoesOnWithTheNextAndAHeardOneStops)
{
    make();
    next = voiceMessage(12);
    play(voiceMessage(10));
    engine->playTo(Micros(9'900'000));
    engine->end();
    // The next item starts asynchronously after the end, so the loop runs until its open shows up.
    // Message 10 was already reported as heard by then; what decides is that it was unheard when
    // it started.
    test::spinUntil([&] { return script->opens.size() == 2; });
    ASSERT_EQ(script->opens.size(), 2);
    EXPECT_EQ(script->opens.last().url, QStringLiteral("https://files.test/5:12"));
    ASSERT_TRUE(player->current());
    EXPECT_EQ(player->current()->messageId, 12);
    // Played to its end: it starts from the beginning next time.
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(10))), Micros(0));

    // The first half left message 10 in the list. The next message is still set, so only the
    // player's not asking keeps message 20 from being followed.
    asked.clear();
    play(voiceMessage(20, 10'000, true, true));
    engine->playTo(Micros(5'000'000));
    engine->end();
    test::spinOnce();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(player->current());
    // The three opens are messages 10, 12 and 20.
    EXPECT_EQ(script->opens.size(), 3);
    EXPECT_EQ(output.activeUsers(), 0);
}

TEST_F(VoicePlayerTest, TheRateIsOneOfThreeAndAPreviewPlaysAtOneLeavingNoPlace)
{
    store.put(VoicePlayer::kRateKey, QStringLiteral("1.25"));
    make();
    // 1.25 is a readable number but not one of the three rates, so the player falls back to 1.0.
    EXPECT_EQ(player->voiceRate(), 1.0);
    await(player->dispose());
    player.reset();
    store.put(VoicePlayer::kRateKey, QStringLiteral("1.5"));
    make();
    EXPECT_EQ(player->voiceRate(), 1.5);

    QList<double> cycle;
    for (int i = 0; i < 3; ++i) {
        await(player->cycleRate());
        cycle.append(player->voiceRate());
    }
    EXPECT_EQ(cycle, (QList<double>{2.0, 1.0, 1.5}));
    EXPECT_EQ(store.value(VoicePlayer::kRateKey).value_or(QString()), QStringLiteral("1.5"));
    // One more step leaves the saved rate at 2.0, so a preview that wrongly used it would not show
    // 1.0 below.
    await(player->cycleRate());
    EXPECT_EQ(store.value(VoicePlayer::kRateKey).value_or(QString()), QStringLiteral("2.0"));

    auto clip = std::make_shared<const PlaySource>(PlaySource{QStringLiteral("/tmp/clip.m4a"), {}, false});
    await(player->playPreview(clip));
    EXPECT_EQ(script->rates.last(), 1.0);
    EXPECT_EQ(player->rate(), 1.0);
    engine->playTo(Micros(3'000'000));
    await(player->stop());
    // Running past the save delay gives a place for the preview every chance to be written.
    clock.advance(VoicePlayer::kSaveDelayMs);
    EXPECT_TRUE(savedPlaces().isEmpty());

    play(voiceMessage(3, 10'000, false));
    // The preview's rate was its own: the next voice message is back at the chosen 2.0.
    EXPECT_EQ(script->rates.last(), 2.0);
}

TEST(VoicePlayerRateLabel, WholeRatesHaveNoDecimalsAndVietnameseWritesAComma)
{
    struct Case {
        const char *language;
        double rate;
        const char *label;
    };
    const Case cases[] = {{"vi", 1.5, "1,5×"}, {"en", 1.5, "1.5×"}, {"vi", 1.0, "1×"},
                          {"en", 1.0, "1×"},   {"en", 2.0, "2×"},   {"vi", 1.25, "1,25×"}};
    // The language belongs to the whole process, so it is put back for the tests that follow.
    const QString before = appLanguage();
    for (const Case &c : cases) {
        setAppLanguage(QString::fromLatin1(c.language));
        // The label isn't limited to the three rates: 1.25 keeps both decimals. The expected text
        // is read as UTF-8 because the multiplication sign takes two bytes there.
        EXPECT_EQ(VoicePlayer::rateLabel(c.rate), QString::fromUtf8(c.label)) << c.language << " " << c.rate;
    }
    setAppLanguage(before);
}

TEST_F(VoicePlayerTest, WhileRecordingPlayAndResumeDoNothingAndAPauseWhileLoadingStaysSilent)
{
    make();
    recording = true;
    play(voiceMessage(1));
    // Not even an engine is made while the microphone is in use, and the request isn't kept for
    // later.
    EXPECT_EQ(script->made, 0);
    EXPECT_FALSE(player->requested());
    recording = false;

    play(voiceMessage(1));
    await(player->pause());
    recording = true;
    await(player->resume());
    // The single play is the one before the pause; the resume added none.
    EXPECT_EQ(script->plays, 1);
    EXPECT_FALSE(player->playing());
    recording = false;
    await(player->stop());

    // Paused while the source still opens: it opens, stays at its start and makes no sound.
    script->holdOpens = true;
    // The task is kept instead of awaited, since it can't finish while the open is held and
    // waiting here would block the pause below.
    auto starting = player->play(Playable::of(voiceMessage(2)));
    bool started = false;
    // The lambda object is gone at the end of this statement while its coroutine is still
    // suspended. Parameters live in the coroutine's frame but captures would not, so the task and
    // the flag's address are passed in. The flag must outlive the task, which is awaited at the
    // end.
    auto watch = [](QCoro::Task<> task, bool *done) -> QCoro::Task<> {
        co_await std::move(task);
        *done = true;
    }(std::move(starting), &started);
    test::spinUntil([&] { return !script->held.empty(); });
    await(player->pause());
    script->release();
    test::spinUntil([&] { return started; });
    EXPECT_TRUE(started);
    EXPECT_TRUE(player->current());
    // Still the one play from the first message: the source opened but was never set going.
    EXPECT_EQ(script->plays, 1);
    EXPECT_TRUE(player->loading());
    EXPECT_EQ(output.activeUsers(), 0);
    await(std::move(watch));
}

TEST_F(VoicePlayerTest, TheSpeakerIsReleasedAfterEveryWayAnItemEnds)
{
    struct Case {
        const char *name;
        // Each ending is handed the fixture because engine and player are made anew in every
        // round.
        std::function<void(VoicePlayerTest &)> end;
    };
    const Case cases[] = {
        {"pause", [](VoicePlayerTest &t) { await(t.player->pause()); }},
        {"end", [](VoicePlayerTest &t) { t.engine->end(); }},
        {"failure", [](VoicePlayerTest &t) { t.engine->fail(QStringLiteral("Failed to open https://files.test")); }},
        {"stop", [](VoicePlayerTest &t) { await(t.player->stop()); }},
        {"dispose", [](VoicePlayerTest &t) { await(t.player->dispose()); }},
    };
    for (const Case &c : cases) {
        make();
        // An own message has no follow-up, so the "end" case can't claim the speaker again for
        // another item.
        play(voiceMessage(1, 10'000, false));
        engine->playTo(Micros(500'000));
        EXPECT_EQ(output.activeUsers(), 1) << c.name;
        c.end(*this);
        test::spinOnce();
        EXPECT_EQ(output.activeUsers(), 0) << c.name;
        // In the "dispose" case this is the second dispose of the same player, so calling it twice
        // has to work.
        await(player->dispose());
        player.reset();
    }
}

TEST_F(VoicePlayerTest, NoSourceOrAnEngineErrorFailsTheItemOnceAndClearsThePlayer)
{
    make();
    noSource = true;
    play(voiceMessage(1));
    EXPECT_EQ(failed, (QList<qint64>{1}));
    // The log names the type of the error, not its text: "no file" does not appear in the expected
    // line.
    EXPECT_TRUE(playerPrinted().contains(QStringLiteral("voice player: no source: std::runtime_error")))
        << playerPrinted().join('\n').toStdString();
    EXPECT_FALSE(player->requested());
    EXPECT_FALSE(player->loading());

    noSource = false;
    script->openError = QStringLiteral("Failed to open https://files.test/5:2.");
    play(voiceMessage(2));
    test::spinOnce();
    EXPECT_EQ(failed, (QList<qint64>{1, 2}));
    EXPECT_FALSE(player->current());
    EXPECT_EQ(output.activeUsers(), 0);
    // An error for an item no longer live changes nothing.
    engine->fail(QStringLiteral("Failed to open again"));
    EXPECT_EQ(failed.size(), 2);
}

TEST_F(VoicePlayerTest, AReadingIsPlannedAgainFromTheSegmentItsErrorNamesAndEndsOnlyAfterItsLast)
{
    make();
    // A reading needs no voice file; the message carries only its id and chat.
    ChatMessage message;
    message.id = 9;
    message.botId = 5;
    await(player->play(Playable::speech(message)));
    ASSERT_TRUE(player->current());
    EXPECT_EQ(player->current()->segments, 5);
    engine->moveTo(1);
    EXPECT_EQ(player->segment(), 1);

    // The engine moved on before it told that the third segment would not open.
    engine->moveTo(3);
    // The engine stands at segment 3 while the error names address r1/2. The player has to find
    // the segment from the address, not from the engine's position.
    engine->fail(QStringLiteral("Failed to open https://tts.test/r1/2."));
    test::spinUntil([&] { return plans == 2 && script->startIndexes.size() == 2; });
    // The first reading opened at 0, the second plan at 2, so segments 0 and 1 are not read out
    // again.
    EXPECT_EQ(script->startIndexes, (QList<int>{0, 2}));
    EXPECT_EQ(player->segment(), 2);
    // A late word on the older plan changes nothing.
    engine->fail(QStringLiteral("Failed to open https://tts.test/r1/3."));
    test::spinOnce();
    EXPECT_EQ(plans, 2);
    EXPECT_TRUE(speechFailures.isEmpty());
    // The end of an earlier segment only moves the playlist on.
    engine->end();
    EXPECT_TRUE(player->current());

    // The same segment breaks again: the reading fails there.
    engine->fail(QStringLiteral("Failed to open https://tts.test/r2/2."));
    // One new plan per broken segment: the second failure at segment 2 ends the reading, and no
    // third plan is asked for.
    EXPECT_EQ(speechFailures, (QList<std::pair<qint64, int>>{{9, 2}}));
    EXPECT_FALSE(player->current());
    EXPECT_EQ(plans, 2);

    // A new reading ends with its last segment.
    await(player->play(Playable::speech(message)));
    // With five segments the last has index 4, and only its end finishes the item.
    engine->moveTo(4);
    engine->end();
    EXPECT_FALSE(player->current());
    EXPECT_EQ(speechFailures.size(), 1);
}

TEST_F(VoicePlayerTest, ForgetWritesAnEmptyListAndAPlayerMadeAfterItReadsNoPlaces)
{
    make();
    play(voiceMessage(1));
    engine->playTo(Micros(4'000'000));
    await(player->stop());
    EXPECT_EQ(savedPlaces().size(), 1);
    // Kept so that it can be put back below, as if places had been left in the store.
    const QString kept = store.value(VoicePlayer::kPlacesKey).value_or(QString());
    await(player->forget());
    EXPECT_EQ(store.value(VoicePlayer::kPlacesKey).value_or(QString()), QStringLiteral("[]"));
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(1))), Micros(0));
    await(player->dispose());
    player.reset();

    store.put(VoicePlayer::kPlacesKey, kept);
    // With remembering switched off, the list in the store is a good one and is still not read.
    make(false);
    EXPECT_EQ(player->placeOf(Playable::of(voiceMessage(1))), Micros(0));
}

} // namespace voice_player_test
} // namespace doz
