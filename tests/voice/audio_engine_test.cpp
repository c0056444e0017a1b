// When sound counts as started and stopped, which player texts mean a failed speaker, and the
// engines a build without a player gets.

#include "voice/audio_engine.h"
#include "voice/sample_player.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doz {
namespace audio_engine_test {

using test::await;

// One step fed to the boundary: 'p' playing, 'q' paused, 'b' buffering, 'c' buffering over, 'i' next
// item, 'r' reset, a number a position in milliseconds.
struct BoundaryCase {
    const char *name;
    std::vector<std::string> steps;
    std::string changes; // '+' for each start, '-' for each stop
};

// Each case is a script of steps and the exact string of changes it must give, so a new rule needs
// only one more row.
class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryTest, SoundStartsOnlyWhenThePositionMovesWhilePlayingAndNotBuffering)
{
    std::string changes;
    // The callback writes down every change in order, so a change reported twice would show as
    // "++" and fail as surely as a missing one.
    AudioPlaybackBoundary boundary([&](bool sounding) { changes += sounding ? '+' : '-'; });
    // Counted up before use, so each 'i' step reports an index the case has not given before.
    int item = 0;
    for (const std::string &step : GetParam().steps) {
        // A step that is none of the letters goes to std::stoll, which throws on text that is no
        // number, so a mistyped letter fails the case. Steps are in milliseconds and the boundary
        // takes microseconds: "510" arrives as 510000.
        if (step == "p")
            boundary.onPlaying(true);
        else if (step == "q")
            boundary.onPlaying(false);
        else if (step == "b")
            boundary.onBuffering(true);
        else if (step == "c")
            boundary.onBuffering(false);
        else if (step == "i")
            boundary.onIndex(++item);
        else if (step == "r")
            boundary.reset();
        else
            boundary.onPosition(Micros(std::stoll(step) * 1000));
    }
    EXPECT_EQ(changes, GetParam().changes);
}

// In BufferingStopsAndResumes, 10 gives '+', 'b' gives '-', 'c' alone gives nothing, and the move
// to 20 gives the second '+'. In ANewItemNeedsTwoPositions the single '+' comes from the first
// item: changing the item while it sounds reports neither a stop nor another start. After a reset,
// forward positions stay silent until playing is reported again.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryTest,
    ::testing::Values(BoundaryCase{"ForwardWhilePlaying", {"p", "10", "20"}, "+"},
                      BoundaryCase{"PositionsWhilePausedSayNothing", {"10", "20", "30"}, ""},
                      BoundaryCase{"SamePositionIsNoStart", {"p", "0", "0"}, ""},
                      BoundaryCase{"BufferingWhilePlayingHoldsTheStart", {"p", "b", "10", "20", "30"}, ""},
                      BoundaryCase{"TheFirstForwardStepAfterBufferingStarts", {"p", "b", "10", "c", "10", "20"}, "+"},
                      BoundaryCase{"BufferingStopsAndResumes", {"p", "10", "b", "c", "20"}, "+-+"},
                      BoundaryCase{"PauseStops", {"p", "10", "q", "p", "20"}, "+-+"},
                      BoundaryCase{"ANewItemNeedsTwoPositions", {"p", "10", "i", "500", "510"}, "+"},
                      BoundaryCase{"ANewItemsFirstPositionAloneIsNoStart", {"i", "p", "500"}, ""},
                      BoundaryCase{"ResetStopsAndForgetsPlaying", {"p", "10", "r", "20", "30"}, "+-"}),
    [](const ::testing::TestParamInfo<BoundaryCase> &info) { return std::string(info.param.name); });

TEST(AudioOutputErrorTest, TextsThatSayTheSpeakerFailed)
{
    // The false rows mark the limit: failing to open a source is not a speaker failure, and
    // neither is a text that merely mentions an audio device.
    const std::vector<std::pair<QString, bool>> cases = {
        {QStringLiteral("Could not open/initialize audio device -> no sound."), true},
        {QStringLiteral("Error opening/initializing the selected audio_out (-ao) device."), true},
        {QStringLiteral("Failed to initialize audio driver 'pulse'"), true},
        {QStringLiteral("failed to open audio device"), true},
        {QStringLiteral("Failed to open x"), false},
        {QStringLiteral("Failed to open http://127.0.0.1/a.m4a."), false},
        {QStringLiteral("audio device is busy"), false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(isAudioOutputError(text), expected) << text.toStdString();
}

TEST(AudioEngineDefaultsTest, WithoutAPlayerEveryOpenFailsAndTheRestDoesNothing)
{
    std::unique_ptr<AudioEngine> engine = makeAudioEngine();
    // Turns a task's AudioEngineError into its text. A task that completes gives "no failure",
    // which matches no expected text, and any other exception passes through and fails the test.
    const auto failure = [](QCoro::Task<> task) -> QString {
        try {
            await(std::move(task));
        } catch (const AudioEngineError &e) {
            return e.text();
        }
        return QStringLiteral("no failure");
    };
    EXPECT_EQ(failure(engine->open(PlaySource{QStringLiteral("/tmp/a.m4a"), {}, false})), "no audio engine");
    EXPECT_EQ(failure(engine->openAll({PlaySource{QStringLiteral("/tmp/a.m4a"), {}, false}}, 0)), "no audio engine");
    // Awaited without the helper, so an exception from any of these calls fails the test.
    await(engine->play());
    await(engine->stop());
    await(engine->dispose());
    std::unique_ptr<SamplePlayer> samples = makeSamplePlayer();
    EXPECT_EQ(failure(samples->play(QUrl(QStringLiteral("http://127.0.0.1:1/a")), {})), "no audio engine");
    await(samples->stop());
}

} // namespace audio_engine_test
} // namespace doz
