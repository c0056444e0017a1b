// The cue player on real libmpv with the null output: every cue the tree ships opens from the assets
// the build copied and plays to its end.

#include "voice_chat/asset_cues.h"

#include "base/asset_paths.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/voice_list.h"
#include "support/test_helpers.h"
#include "voice/audio_engine.h"
#include "voice/null_audio.h"
#include "voice/ui/media_kit_audio.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace doz {
namespace asset_cues_player_test {

// Waits for the task and then raises the flag, so a test can poll for the end without blocking.
// The task is taken by value and lives in this coroutine until it is done; if it throws, the flag
// stays down.
QCoro::Task<> noting(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

TEST(AssetCuesOnLibmpvTest, EveryShippedCueOpensFromTheAssetsAndCompletes)
{
    ManualClock clock;
    ScopedClock scope(clock);
    test::PlayerOutput output(test::Output::fast);
    // Kept to be put back at the end, since the loop changes the language for the whole program.
    const QString language = appLanguage();
    MediaKitAudio *engine = nullptr;
    int completions = 0;
    QStringList errors;
    // The lambda holds references to this test's locals, so the factory must be cleared before
    // they go out of scope.
    setAudioEngineFactory([&](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
        auto made = std::make_unique<MediaKitAudio>(devices);
        engine = made.get();
        QObject::connect(made.get(), &AudioEngine::completed, [&] { ++completions; });
        QObject::connect(made.get(), &AudioEngine::errors, [&](const QString &text) { errors << text; });
        return made;
    });
    std::optional<VoiceChoice> voice;
    // The cues ask for the voice through this callback, so assigning the variable in the loop is
    // enough to change it.
    AssetCues cues([&] { return voice; });

    struct Cue {
        VoiceSound sound;
        std::optional<VoiceChoice> voice;
        const char *language;
    };
    std::vector<Cue> shipped;
    for (VoiceSound sound : {VoiceSound::sent, VoiceSound::tick, VoiceSound::ring, VoiceSound::connected,
                             VoiceSound::incoming, VoiceSound::ended})
        shipped.push_back({sound, std::nullopt, "vi"});
    // Each built-in voice adds four entries, two sounds in two languages, to the six tones that
    // have no voice.
    for (const VoiceChoice &choice : builtInVoices()) {
        for (const char *lang : {"vi", "en"}) {
            shipped.push_back({VoiceSound::waiting, choice, lang});
            shipped.push_back({VoiceSound::rest, choice, lang});
        }
    }
    std::vector<QCoro::Task<>> runners;
    for (const Cue &cue : shipped) {
        setAppLanguage(QString::fromLatin1(cue.language));
        voice = cue.voice;
        const QString path = cueAsset(cue.sound, cue.voice);
        // Read before play, so a completion that comes at once is not missed.
        const int before = completions;
        auto done = std::make_shared<bool>(false);
        runners.push_back(noting(cues.play(cue.sound), done));
        // An error ends the wait too, and the next assertion then reports its text instead of a
        // timeout after 20 seconds.
        ASSERT_TRUE(test::spinUntil([&] { return completions > before || !errors.isEmpty(); }, 20'000))
            << path.toStdString();
        ASSERT_TRUE(errors.isEmpty()) << path.toStdString() << ": " << errors.join(' ').toStdString();
        // The engine is set by now, because a completion can only come from one the factory made.
        EXPECT_EQ(engine->player()->get("path").value_or(QString()), assetPath(path));
        EXPECT_GT(engine->duration(), Micros(0)) << path.toStdString();
        if (cue.sound == VoiceSound::ring)
            EXPECT_LT(engine->duration(), std::chrono::milliseconds(1500)); // one ring period holds it
        // The call tones' tail is on the clock; the rest are done as they end.
        clock.advance(300);
        EXPECT_TRUE(test::spinUntil([&] { return *done; }, 1000)) << path.toStdString();
    }
    EXPECT_EQ(completions, int(shipped.size()));
    // The cues are disposed of before the factory and the language are reset, while all that their
    // engine's callbacks refer to still exists.
    test::await(cues.dispose());
    setAudioEngineFactory({});
    setAppLanguage(language);
}

} // namespace asset_cues_player_test
} // namespace doz
