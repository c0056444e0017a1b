// The cue player on the scripted engine and the manual clock, and the cue paths against the assets
// the tree ships.

#include "voice_chat/asset_cues.h"

#include "base/asset_paths.h"
#include "base/debug_log.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/voice_list.h"
#include "support/test_helpers.h"
#include "voice/audio_engine.h"
#include "voice/scripted_audio_engine.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace doz {
namespace asset_cues_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;

// Checks which asset path each sound, language and voice gives, then drives the cue player through
// plays, stops and failures. The player tests run on a manual clock and a scripted engine: play()
// starts a cue and hands back a flag that turns true when the play completes, and the test moves
// time with the clock or ends the sound through the engine. The shared script counts what the
// engine was asked to do and can hold opens and stops, which lets one play overtake another. Debug
// lines collect in a static list that the fixture clears for each test.
QStringList &cuePrinted()
{
    static QStringList lines;
    return lines;
}

// Both parameters are taken by value so that they live in the coroutine's frame; a reference could
// dangle once the caller returns while the task is suspended.
QCoro::Task<> noting(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

VoiceChoice voiceOf(const QString &id, const QString &gender)
{
    return VoiceChoice{id, QStringLiteral("Ai đó"), gender, QStringLiteral("bac"), {}};
}

// Reads the current language before replacing it, as the initialiser runs ahead of the
// constructor's body, and puts it back at the end of the scope. A failed assertion that returns
// early therefore leaves the language as it was.
struct LanguageScope {
    explicit LanguageScope(const QString &language) : previous(appLanguage()) { setAppLanguage(language); }
    ~LanguageScope() { setAppLanguage(previous); }
    QString previous;
};

TEST(CueAssetTest, PathsByLanguageVoiceAndTone)
{
    struct Case {
        const char *language;
        std::optional<VoiceChoice> choice;
        VoiceSound sound;
        const char *path;
    };
    // Spoken cues depend on language and voice, tones and short sounds on neither. French takes
    // the Vietnamese file; server_male has no folder of its own here and falls to minh_quang by
    // gender, while a female voice, an empty gender or no choice gives ngoc_anh.
    const std::vector<Case> cases{
        {"en", std::nullopt, VoiceSound::waiting, "assets/voice/cues/ngoc_anh/waiting_en.ogg"},
        {"vi", std::nullopt, VoiceSound::waiting, "assets/voice/cues/ngoc_anh/waiting_vi.ogg"},
        {"fr", std::nullopt, VoiceSound::rest, "assets/voice/cues/ngoc_anh/rest_vi.ogg"},
        {"en", voiceOf("gia_huy", "male"), VoiceSound::rest, "assets/voice/cues/gia_huy/rest_en.ogg"},
        {"vi", voiceOf("server_male", "male"), VoiceSound::waiting, "assets/voice/cues/minh_quang/waiting_vi.ogg"},
        {"vi", voiceOf("server_female", "female"), VoiceSound::waiting, "assets/voice/cues/ngoc_anh/waiting_vi.ogg"},
        {"vi", voiceOf("server_other", ""), VoiceSound::rest, "assets/voice/cues/ngoc_anh/rest_vi.ogg"},
        {"vi", std::nullopt, VoiceSound::ring, "assets/voice/call/soft_ring.ogg"},
        {"en", voiceOf("my_linh", "female"), VoiceSound::ended, "assets/voice/call/soft_ended.ogg"},
        {"vi", std::nullopt, VoiceSound::sent, "assets/voice/sent.ogg"},
        {"vi", std::nullopt, VoiceSound::tick, "assets/voice/tick.ogg"},
    };
    for (const Case &c : cases) {
        LanguageScope language{QString::fromLatin1(c.language)};
        EXPECT_EQ(cueAsset(c.sound, c.choice), QString::fromLatin1(c.path)) << c.path;
    }
}

TEST(CueAssetTest, EveryPathItAnswersIsACommittedAsset)
{
    // No choice is a case of its own beside the built-in voices.
    std::vector<std::optional<VoiceChoice>> choices{std::nullopt};
    for (const VoiceChoice &voice : builtInVoices())
        choices.push_back(voice);
    int checked = 0;
    for (const char *lang : {"vi", "en"}) {
        LanguageScope language{QString::fromLatin1(lang)};
        for (const std::optional<VoiceChoice> &choice : choices) {
            for (VoiceSound sound :
                 {VoiceSound::sent, VoiceSound::tick, VoiceSound::waiting, VoiceSound::rest, VoiceSound::ring,
                  VoiceSound::connected, VoiceSound::incoming, VoiceSound::ended}) {
                const QString path = cueAsset(sound, choice);
                EXPECT_TRUE(QFile::exists(QStringLiteral(DOZ_SOURCE_DIR "/") + path)) << path.toStdString();
                ++checked;
            }
        }
    }
    // Two languages, nine choices (none plus eight built-in voices) and eight sounds make 144
    // paths. A change in the number of built-in voices fails here until the count is updated.
    EXPECT_EQ(checked, 2 * 9 * 8);
}

class AssetCuesTest : public ::testing::Test {
protected:
    AssetCuesTest() : scope(clock), language(QStringLiteral("vi"))
    {
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<ScriptedEngine>(script);
            // The player takes ownership of the engine, so the raw pointer is kept first; it is
            // valid only while the player holds that engine.
            engine = made.get();
            return made;
        });
        cuePrinted().clear();
        setDebugPrintSink([](const QString &line) { cuePrinted() << line; });
    }
    ~AssetCuesTest() override
    {
        // Opens still held by a test are let go first, since a play waiting on one could otherwise
        // stay suspended. The player is then disposed and destroyed before the factory and asset
        // root it uses are reset.
        script->holdOpens = false;
        script->release();
        test::await(cues->dispose());
        cues.reset();
        setDebugPrintSink(nullptr);
        setAudioEngineFactory({});
        setAssetRoot({});
    }

    // A play started now, whose end the test looks at later.
    std::shared_ptr<bool> play(VoiceSound sound, std::function<void()> started = {})
    {
        auto done = std::make_shared<bool>(false);
        // The play runs up to its first wait inside this call, so tests can look at the engine and
        // the script straight afterwards. The runners list keeps the task for the rest of the
        // test.
        runners.push_back(noting(cues->play(sound, std::move(started)), done));
        return done;
    }
    QStringList printed()
    {
        // Printed lines may still be queued, so they are flushed to the sink before the list is
        // read.
        flushDebugPrint();
        return cuePrinted();
    }
    QStringList opened() const
    {
        QStringList urls;
        for (const PlaySource &source : script->opens)
            urls << source.url;
        return urls;
    }

    ManualClock clock;
    ScopedClock scope;
    LanguageScope language;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    ScriptedEngine *engine = nullptr;
    // Built before the constructor's body installs the factory. That works because the player asks
    // for an engine only when a play needs one.
    std::unique_ptr<AssetCues> cues = std::make_unique<AssetCues>();
    std::vector<QCoro::Task<>> runners;
};

TEST_F(AssetCuesTest, CallTonesReturnATailAfterTheyCompleteAndTheOtherSoundsAsTheyComplete)
{
    struct Case {
        VoiceSound sound;
        qint64 tailMs;
    };
    // All cases run on the same player one after another, so the final count of one engine made
    // shows that it is reused.
    for (const Case c : {Case{VoiceSound::ring, 300}, Case{VoiceSound::connected, 300}, Case{VoiceSound::ended, 300},
                         Case{VoiceSound::incoming, 300}, Case{VoiceSound::sent, 0}, Case{VoiceSound::tick, 0},
                         Case{VoiceSound::rest, 0}}) {
        const std::string name = voiceSoundName(c.sound).toStdString();
        int playsWhenStarted = -1;
        const auto done = play(c.sound, [&] { playsWhenStarted = script->plays; });
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(opened().constLast(), QStringLiteral("asset:///") + cueAsset(c.sound, std::nullopt)) << name;
        // started runs just before the sound starts.
        EXPECT_EQ(playsWhenStarted, script->plays - 1) << name;
        // A second of silence from the engine completes nothing: these plays wait for the sound's
        // end, not for a length of time.
        clock.advance(1000);
        EXPECT_FALSE(*done) << name;
        engine->end();
        if (c.tailMs > 0) {
            EXPECT_FALSE(*done) << name;
            // With a tail of 300 the play is still open at 299 ms after the end and completes on
            // the next one.
            clock.advance(c.tailMs - 1);
            EXPECT_FALSE(*done) << name;
            clock.advance(1);
        }
        EXPECT_TRUE(*done) << name;
    }
    EXPECT_EQ(script->made, 1);
}

TEST_F(AssetCuesTest, ASoundLongerThanSixSecondsLetsPlayGoOnAndPlaysUntilTheNextPlay)
{
    const auto first = play(VoiceSound::incoming);
    // Counted after the first play began, so any stop made while starting it is left out of the
    // comparison.
    const int stops = script->stops;
    clock.advance(5999);
    EXPECT_FALSE(*first);
    clock.advance(1);
    // Completes at exactly 6000 ms: the 300 ms tail of an incoming tone is not added when the
    // limit ends the wait.
    EXPECT_TRUE(*first);
    EXPECT_EQ(script->stops, stops);
    EXPECT_TRUE(engine->playing());

    const auto second = play(VoiceSound::tick);
    EXPECT_EQ(script->stops, stops + 1);
    EXPECT_FALSE(*second);
    engine->end();
    EXPECT_TRUE(*second);
}

TEST_F(AssetCuesTest, AnEngineErrorEndsThePlayAtOnceWithoutTheTail)
{
    const auto during = play(VoiceSound::ring);
    engine->fail(QStringLiteral("Failed to open asset"));
    // The clock has not moved, so the ring's usual tail was skipped.
    EXPECT_TRUE(*during);

    script->openError = QStringLiteral("Failed to open asset");
    const auto opening = play(VoiceSound::connected);
    EXPECT_TRUE(*opening);
    // Neither the six-second limit nor a tail may leave a timer behind after a failed play.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(AssetCuesTest, WithoutAnEngineNothingPlaysAndPlayCompletes)
{
    setAudioEngineFactory({});
    const auto done = play(VoiceSound::sent);
    EXPECT_TRUE(*done);
    EXPECT_EQ(printed(), QStringList{"voice chat cue VoiceSound.sent: no audio engine"});
}

TEST_F(AssetCuesTest, APlayOvertakenWhilePreparingPlaysNothing)
{
    script->holdOpens = true;
    bool firstStarted = false;
    bool secondStarted = false;
    const auto first = play(VoiceSound::ring, [&] { firstStarted = true; });
    // Both plays now wait on held opens; the release lets both go on, and only the later one may
    // start its sound.
    const auto second = play(VoiceSound::tick, [&] { secondStarted = true; });
    script->release();
    EXPECT_TRUE(*first);
    EXPECT_FALSE(firstStarted);
    EXPECT_TRUE(secondStarted);
    EXPECT_EQ(script->plays, 1);
    EXPECT_EQ(opened().constLast(), "asset:///assets/voice/tick.ogg");
    EXPECT_FALSE(*second);
    engine->end();
    EXPECT_TRUE(*second);

    // Overtaken while the previous sound is being stopped: it opens nothing.
    script->holdOpens = false;
    script->holdStops = true;
    const auto third = play(VoiceSound::ring);
    const auto fourth = play(VoiceSound::sent);
    script->holdStops = false;
    script->release();
    EXPECT_TRUE(*third);
    // The first two opens are the ring and the tick from above. Skipping them leaves one new open,
    // the fourth play's, so the third never reached the engine.
    EXPECT_EQ(opened().mid(2), QStringList{"asset:///assets/voice/sent.ogg"});
    engine->end();
    EXPECT_TRUE(*fourth);
}

TEST_F(AssetCuesTest, AStopWhilePreparingAndAPlayAfterDisposePlayNothing)
{
    script->holdOpens = true;
    bool started = false;
    const auto stopped = play(VoiceSound::ring, [&] { started = true; });
    // The stop completes while the open is still held, so it does not wait for the preparing play.
    test::await(cues->stop());
    script->release();
    EXPECT_TRUE(*stopped);
    EXPECT_FALSE(started);
    EXPECT_EQ(script->plays, 0);

    script->holdOpens = false;
    test::await(cues->dispose());
    EXPECT_EQ(script->disposed, 1);
    const qsizetype opens = script->opens.size();
    const auto late = play(VoiceSound::sent);
    EXPECT_TRUE(*late);
    // After dispose a play completes without opening a source or making a second engine.
    EXPECT_EQ(script->opens.size(), opens);
    EXPECT_EQ(script->made, 1);
}

TEST_F(AssetCuesTest, AMissingWaitingCuePlaysTheTickAndIsToldOnceAMissingSentPlaysNothing)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("voice")));
    // The root stands in for the assets folder itself, so this file answers to
    // assets/voice/tick.ogg.
    const QString tick = root.path() + QStringLiteral("/voice/tick.ogg");
    ASSERT_TRUE(QFile::copy(QStringLiteral(DOZ_SOURCE_DIR "/assets/voice/tick.ogg"), tick));
    setAssetRoot(root.path());

    const auto sent = play(VoiceSound::sent);
    EXPECT_TRUE(*sent);
    // The missing file is noticed before an engine is made.
    EXPECT_EQ(script->made, 0);

    for (int i = 0; i < 3; ++i) {
        const auto done = play(VoiceSound::waiting);
        engine->end();
        EXPECT_TRUE(*done);
        // Presence is looked up once: the tick stays known after its file went.
        QFile::remove(tick);
    }
    // Three plays open the tick three times, yet the missing waiting cue is printed once.
    EXPECT_EQ(opened(), QStringList(3, QStringLiteral("asset:///assets/voice/tick.ogg")));
    EXPECT_EQ(printed(), (QStringList{"voice chat cue VoiceSound.sent: assets/voice/sent.ogg is not in the app",
                                      "voice chat cue VoiceSound.waiting: assets/voice/cues/ngoc_anh/waiting_vi.ogg "
                                      "is not in the app"}));
}

} // namespace asset_cues_test
} // namespace doz
