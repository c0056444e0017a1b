// The libmpv audio engine and the sample player on real libmpv: the null output for the rules, the
// private sound server for the speakers. Clips of one to three seconds are made here with ffmpeg.

#include "voice/ui/media_kit_audio.h"
#include "voice/ui/media_kit_sample_player.h"
#include "voice/ui/voice_backends.h"

#include "engine/clock.h"
#include "keyring/local_store.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/stand_in_https.h"
#include "support/test_helpers.h"
#include "voice/null_audio.h"
#include "voice/sound_rig.h"
#include "voice/tone_clip.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <exception>
#include <memory>

namespace doz {
namespace media_kit_audio_test {

using test::await;
using test::toneClip;

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A task started now whose end the test looks at later.
struct Running {
    // Becomes true for a failed task as well as for one that ended well; failure tells the two
    // apart.
    bool done = false;
    std::exception_ptr failure;
    // Turns the kept exception back into text by throwing it again: an AudioEngineError gives its
    // own text(), another std::exception its what(). Empty means that the task ended well or has
    // not ended yet, so a test looks at done before it trusts an empty answer.
    QString error() const
    {
        if (!failure)
            return {};
        try {
            std::rethrow_exception(failure);
        } catch (const AudioEngineError &e) {
            return e.text();
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    }
};

// Both arguments are taken by value, so this coroutine's frame owns the task and a share of the
// result for as long as it runs. A reference would dangle once start() has returned while the task
// still waits.
QCoro::Task<> runInto(QCoro::Task<> task, std::shared_ptr<Running> into)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // Kept here and not let through: nobody awaits the runner, so an exception that left it
        // would be lost to the test.
        into->failure = std::current_exception();
    }
    // Set last, after any failure is stored, so a test that sees done can read error() straight
    // away.
    into->done = true;
}

std::shared_ptr<Running> start(QCoro::Task<> task)
{
    auto running = std::make_shared<Running>();
    // Eager: the task runs up to its first wait here; the frame is kept by the detached runner.
    static std::vector<QCoro::Task<>> keep;
    // A task that never has to wait is finished by the time this call returns, so a Running can
    // come back with done already true.
    keep.push_back(runInto(std::move(task), running));
    return running;
}

// The players of these tests play on the null output, as fast as they can, unless a test asks for
// the null output in real time or for the sound server.
using test::Output;
using test::PlayerOutput;

// A source without headers. The streams flag is what asks the engine for its speech tuning, so
// plain files leave it off.
PlaySource fileSource(const QString &path, bool streams = false)
{
    return PlaySource{path, {}, streams};
}

// The item's index is read inside the signal's handler, so the list holds both how often the end
// was told and where the engine stood at that moment. Items count from 0: {2} is one report at the
// third, while a report for each segment would give {0, 1, 2}.
TEST(MediaKitAudioTest, AThreeSegmentPlaylistCompletesOnceAfterTheThird)
{
    PlayerOutput output;
    MediaKitAudio engine(nullptr);
    QList<int> completedAt;
    QObject::connect(&engine, &AudioEngine::completed, [&] { completedAt << engine.index(); });
    const QString segment = toneClip(1);
    await(engine.openAll({fileSource(segment), fileSource(segment), fileSource(segment)}, 0));
    await(engine.play());
    ASSERT_TRUE(test::spinUntil([&] { return !completedAt.isEmpty(); }, 30'000));
    EXPECT_EQ(completedAt, QList<int>{2});
    // The last item stays open at its end: nothing more is reported.
    test::spinUntilQuiet([&] { return int(completedAt.size()); }, 300);
    // Looked at again after the quiet spell, since a late second report would make the list {2,
    // 2}.
    EXPECT_EQ(completedAt, QList<int>{2});
}

// Opens the same clip three times on one engine, plain, as a stream and plain again, and reads
// three player properties after each open. The last reading is held against the first and not
// against fixed numbers, so the test does not depend on libmpv's own defaults.
TEST(MediaKitAudioTest, AStreamIsTunedForSpeechAndTheNextFileGetsTheFirstValuesBack)
{
    PlayerOutput output;
    MediaKitAudio engine(nullptr);
    const QString file = toneClip(1);
    await(engine.open(fileSource(file)));
    // Fetched once and used after all three opens, so the engine has to keep the same native
    // player from one source to the next.
    VoiceNativePlayer *player = engine.player();
    const QStringList names = {"demuxer-lavf-probesize", "cache-pause-initial", "cache-pause-wait"};
    QStringList first;
    for (const QString &name : names)
        first << player->get(name.toUtf8()).value_or(QStringLiteral("?"));

    await(engine.open(fileSource(file, true)));
    QStringList tuned;
    for (const QString &name : names)
        tuned << player->get(name.toUtf8()).value_or(QStringLiteral("?"));
    EXPECT_EQ(tuned.at(0), "2048");
    EXPECT_EQ(tuned.at(1), "yes");
    // The player hands the value over as text; comparing it as a number keeps the count of
    // decimals out of the check.
    EXPECT_DOUBLE_EQ(tuned.at(2).toDouble(), 1.0);

    await(engine.open(fileSource(file)));
    QStringList restored;
    for (const QString &name : names)
        restored << player->get(name.toUtf8()).value_or(QStringLiteral("?"));
    EXPECT_EQ(restored, first);
}

// Follows two things side by side: cacheWait, the player's own word that it waits for data, and
// sounding, which the engine's started and stopped signals switch. The null output runs in real
// time here, so a pause or a new open can land while the three-second clip is still sounding.
TEST(MediaKitAudioTest, SoundStartsOnlyAfterTheCacheWaitAndStopsAtPauseOpenAndEnd)
{
    PlayerOutput output(Output::timed);
    test::StandIn server;
    test::StandInFiles files(server);
    // In a WAV the bytes run evenly with time, so a third of the size is close to one of the three
    // seconds. A compressed clip would not divide so neatly.
    const QByteArray wav = bytesOf(toneClip(3, QStringLiteral("wav")));
    files.add(QStringLiteral("held"), wav, "audio/wav");
    // The first second of sound, then the server holds the rest back.
    server.replace("GET", QStringLiteral("/api/v1/files/held"))
        .stallMidBody(test::Reply::raw(200, wav, "audio/wav"), int(wav.size() / 3));
    MediaKitAudio engine(nullptr);
    bool cacheWait = false;
    QObject::connect(engine.player(), &VoiceNativePlayer::cacheWaitChanged, [&](bool w) { cacheWait = w; });
    int started = 0;
    int startedWhileWaiting = 0;
    bool sounding = false;
    QObject::connect(&engine, &AudioEngine::started, [&] {
        ++started;
        // Adds 1 for each start told while the cache wait is on; the sum has to stay 0 to the end
        // of the first source.
        startedWhileWaiting += cacheWait;
        sounding = true;
    });
    QObject::connect(&engine, &AudioEngine::stopped, [&] { sounding = false; });
    await(engine.open(PlaySource{server.url(QStringLiteral("/api/v1/files/held")), {}, true}));
    await(engine.play());
    ASSERT_TRUE(test::spinUntil([&] { return cacheWait; }, 30'000)) << "the player never waited for its cache";
    // Sound may or may not have begun before this wait, so the checks below compare with this
    // count and not with 0.
    const int startedBefore = started;
    // playing() stays true through the wait: it follows what was asked for, while started and
    // stopped follow the sound itself.
    EXPECT_TRUE(engine.playing());
    test::spinUntilQuiet([&] { return started; }, 300);
    EXPECT_EQ(started, startedBefore);
    EXPECT_FALSE(sounding);
    // Lets the held two thirds go out, which is what ends the cache wait and brings the next
    // started.
    server.release();
    ASSERT_TRUE(test::spinUntil([&] { return started > startedBefore; }, 30'000));
    EXPECT_EQ(startedWhileWaiting, 0);
    EXPECT_GT(engine.position(), Micros(0));

    // Sound that flows stops at a pause, at a new open and at the end.
    ASSERT_TRUE(test::spinUntil([&] { return sounding; }, 10'000));
    // stopped has to have arrived by the time the pause is done: the check follows at once, with
    // no further spinning. The same goes for the new open below.
    await(engine.pause());
    EXPECT_FALSE(sounding);
    await(engine.play());
    ASSERT_TRUE(test::spinUntil([&] { return sounding; }, 10'000));
    await(engine.open(fileSource(toneClip(1))));
    EXPECT_FALSE(sounding);
    QSignalSpy completed(&engine, &AudioEngine::completed);
    // Counted afresh, so the start of the new clip is not mistaken for the starts of the first
    // source.
    const int startedAgain = started;
    await(engine.play());
    ASSERT_TRUE(test::waitForSignals(completed, 1, 30'000));
    EXPECT_GT(started, startedAgain);
    EXPECT_FALSE(sounding);
}

// A backend with no speaker list ever: a saved speaker makes every open wait for it.
class SilentBackend final : public AudioDeviceBackend {
public:
    QCoro::Task<QList<InputDevice>> listInputs() override { co_return {}; }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        // The listener is let go unused, so no list can reach the registry through it.
        return std::make_unique<OutputSubscription>();
    }
};

// Two registries share one store. The first only saves a chosen speaker and is disposed of; the
// second loads that choice and never sees the speaker appear, so the engine's open has to wait.
// The stop falls into that wait, and the open must then end as cancelled.
TEST(MediaKitAudioTest, AStopDuringTheSpeakerWaitCancelsTheOpen)
{
    PlayerOutput output;
    // The wait for the speaker is measured on this clock, which moves only when told to, so it
    // cannot run out before the stop on a slow machine.
    ManualClock clock;
    ScopedClock scope(clock);
    MemoryStore store;
    {
        AudioDevices chooser(std::make_unique<SilentBackend>(), &store);
        await(chooser.load());
        await(chooser.chooseOutput(OutputEntry{QStringLiteral("pulse/spk1"), QStringLiteral("Loa-1")}));
        chooser.dispose();
    }
    AudioDevices devices(std::make_unique<SilentBackend>(), &store);
    await(devices.load());
    MediaKitAudio engine(&devices);
    const auto opening = start(engine.open(fileSource(toneClip(1))));
    test::spinOnce();
    // Without this check a clip that opened at once would leave the stop nothing to cancel, and
    // the test would prove nothing about the wait.
    ASSERT_FALSE(opening->done) << "the open did not wait for the speaker";
    await(engine.stop());
    // Carries the clock past the whole wait, so the open ends whether or not the stop woke it at
    // once. Had the stop been forgotten, the open would go on to load the clip and its error would
    // be empty.
    clock.advance(AudioDevices::kOutputsWaitMs);
    ASSERT_TRUE(test::spinUntil([&] { return opening->done; }, 10'000));
    EXPECT_EQ(opening->error(), "Audio open cancelled");
    devices.dispose();
}

// One counter runs through three sources: 1 after the first clip, still 1 while the second waits
// for an answer, and 2 after the third. The stopped source in the middle may add neither an end
// nor an error.
TEST(MediaKitAudioTest, AnEndIsReportedOnceAndAStopGivesUpASourceStillWaitingForItsServer)
{
    PlayerOutput output;
    test::StandIn server;
    server.on("GET", QStringLiteral("/api/v1/files/slow")).stall();
    MediaKitAudio engine(nullptr);
    QSignalSpy completed(&engine, &AudioEngine::completed);
    QSignalSpy errors(&engine, &AudioEngine::errors);
    await(engine.open(fileSource(toneClip(1))));
    await(engine.play());
    ASSERT_TRUE(test::waitForSignals(completed, 1, 30'000));
    // The next source waits for its server: the end of the first is not told again for it.
    await(engine.open(
        PlaySource{server.url(QStringLiteral("/api/v1/files/slow")), {{"Authorization", "Bearer t"}}, false}));
    await(engine.play());
    // Makes sure that the player has really asked the server before the quiet spell begins;
    // otherwise the count could be checked before the second source was under way.
    ASSERT_TRUE(server.waitForRequests(1, 10'000));
    test::spinUntilQuiet([&] { return int(completed.count()); }, 200);
    EXPECT_EQ(completed.count(), 1);
    // A stop gives the waiting source up at once (not after its time-out): the next file plays.
    await(engine.stop());
    await(engine.open(fileSource(toneClip(1))));
    await(engine.play());
    // The 2 is a total, one end from each clip. The limit is 5 seconds and not the 30 given to the
    // first clip, so a player still held up by the slow source is not simply waited for.
    EXPECT_TRUE(test::waitForSignals(completed, 2, 5000));
    EXPECT_EQ(errors.count(), 0) << errors.value(0).value(0).toString().toStdString();
    // Released only after the checks, so an answer from the server cannot be what freed the
    // player.
    server.release();
    await(engine.dispose());
}

TEST(MediaKitAudioTest, AnUnopenableSourceIsAnErrorAndItsHeadersStayWithTheirOrigin)
{
    PlayerOutput output;
    test::StandIn server;
    test::StandIn other;
    test::StandInFiles files(server);
    test::StandInFiles otherFiles(other);
    otherFiles.add(QStringLiteral("a"), bytesOf(toneClip(1)), "audio/mp4");
    files.redirect(QStringLiteral("a"), other.url(QStringLiteral("/api/v1/files/a")));
    MediaKitAudio engine(nullptr);
    QSignalSpy errors(&engine, &AudioEngine::errors);
    QSignalSpy completed(&engine, &AudioEngine::completed);
    await(
        engine.open(PlaySource{server.url(QStringLiteral("/api/v1/files/a")), {{"Authorization", "Bearer t"}}, false}));
    await(engine.play());
    ASSERT_TRUE(test::waitForSignals(completed, 1, 30'000));
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().first().header("authorization"), "Bearer t");
    // The loop below would pass over an empty list without checking anything, so the second server
    // must have been reached first.
    ASSERT_FALSE(other.requests().isEmpty());
    for (const test::RecordedRequest &request : other.requests())
        EXPECT_FALSE(request.headers.has("authorization")) << request.target.toStdString();
    EXPECT_EQ(errors.count(), 0);

    // This name was never added to the files. Neither the open nor the play throws for it; the
    // failure comes later, through the errors signal.
    await(engine.open(PlaySource{server.url(QStringLiteral("/api/v1/files/missing")), {}, false}));
    await(engine.play());
    ASSERT_TRUE(test::waitForSignals(errors, 1, 30'000));
    EXPECT_TRUE(errors.first().at(0).toString().startsWith("Failed to open"))
        << errors.first().at(0).toString().toStdString();
}

TEST(MediaKitAudioTest, TheSentSoundPlaysFromTheShippedAssets)
{
    PlayerOutput output;
    MediaKitAudio engine(nullptr);
    QSignalSpy completed(&engine, &AudioEngine::completed);
    QSignalSpy errors(&engine, &AudioEngine::errors);
    await(engine.open(PlaySource{QStringLiteral("asset:///voice/sent.ogg"), {}, false}));
    await(engine.play());
    ASSERT_TRUE(test::waitForSignals(completed, 1, 30'000));
    EXPECT_EQ(errors.count(), 0);
    // 100'000 microseconds are a tenth of a second: enough to show that real sound was read. The
    // duration can still be asked for after the end.
    EXPECT_GT(engine.duration(), Micros(100'000));
}

TEST(MediaKitAudioTest, AnHttpsSourceOfATrustedServerPlaysThroughTheAppsOwnStream)
{
    PlayerOutput output;
    test::StandInHttps secure;
    ASSERT_TRUE(secure.ready());
    // The whole file is the body of one path; the source below names the same path on this
    // server's port.
    secure.serve(QStringLiteral("/a.m4a"), {.body = bytesOf(toneClip(1))});
    // The system trusts the server's authority, for this test.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(secure.authority());
    QSslConfiguration::setDefaultConfiguration(trusting);
    MediaKitAudio engine(nullptr);
    QSignalSpy completed(&engine, &AudioEngine::completed);
    // libmpv opens no protocol of its own for what a file names, and no playlist reader.
    const QStringList options = engine.player()->get("demuxer-lavf-o").value_or(QString()).split(QLatin1Char(','));
    EXPECT_TRUE(options.contains(QStringLiteral("protocol_whitelist=dozmedia"))) << options.join(',').toStdString();
    EXPECT_FALSE(options.join(',').contains(QLatin1String("allowed_extensions")));

    await(engine.open(PlaySource{QStringLiteral("https://localhost:%1/a.m4a").arg(secure.port()), {}, false}));
    await(engine.play());
    // EXPECT and not ASSERT: an ASSERT would return from the test here and leave the changed TLS
    // default to the tests that run after it.
    EXPECT_TRUE(test::waitForSignals(completed, 1, 30'000)) << "the https source did not play";
    // The player's own path shows that it was handed the app's dozmedia address in place of the
    // https one.
    EXPECT_TRUE(engine.player()->get("path").value_or(QString()).startsWith(QLatin1String("dozmedia://")));
    QSslConfiguration::setDefaultConfiguration(before);
}

// Needs no playback: each row is sent out as the native player's errorLine signal, and the test
// counts what the engine passes on. The rows show that the text alone does not decide: "Failed to
// open" is an error from stream, but not from ao, nor from cplayer when it speaks of the audio
// device.
TEST(MediaKitAudioTest, WhichPlayerLinesBecomeErrors)
{
    PlayerOutput output;
    MemoryStore store;
    AudioDevices devices(std::make_unique<SilentBackend>(), &store);
    MediaKitAudio engine(&devices);
    QSignalSpy errors(&engine, &AudioEngine::errors);
    struct Line {
        const char *module;
        const char *text;
        bool error;
    };
    const Line lines[] = {
        {"stream", "Failed to open http://a/b.", true},
        {"cplayer", "Failed to open audio device 'pulse/x'", false}, // the speaker's: the registry's
        {"ao", "Failed to open y", false},                           // not a playback module
        {"ffmpeg", "tcp: Connection refused", false},                // logged only
        {"file", "Cannot open file 'x': No such file", false},
    };
    for (const Line &line : lines) {
        // Emptied before each row, so the expected count is 1 or 0 for that row alone.
        errors.clear();
        emit engine.player()->errorLine(QString::fromUtf8(line.module), QString::fromUtf8(line.text));
        EXPECT_EQ(errors.count(), line.error ? 1 : 0) << line.module << ": " << line.text;
    }
    await(engine.dispose());
    devices.dispose();
}

// Follows a speaker's failure all the way round: the player cannot open its device, the registry
// tells a FellBack notice, and the player is sent to "auto". The engine's errors signal stays
// silent, since the source itself is fine.
TEST(MediaKitAudioTest, AFailingChosenSpeakerGoesToTheRegistryNotToErrors)
{
    REQUIRE_SOUND_SERVER();
    PlayerOutput output(Output::pulse);
    MemoryStore store;
    AudioDevices devices(std::make_unique<RealAudioDeviceBackend>(), &store);
    await(devices.load());
    QSignalSpy notices(&devices, &AudioDevices::noticed);
    MediaKitAudio engine(&devices);
    // The list of speakers comes in some time after load(), so the choice waits until the rig's
    // speaker is known.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            for (const OutputEntry &entry : devices.outputs())
                if (entry.name == QLatin1String("pulse/spk1"))
                    return true;
            return false;
        },
        10'000));
    await(devices.chooseOutput(OutputEntry{QStringLiteral("pulse/spk1"), QStringLiteral("Loa-1")}));
    // The choice reaches the player through the engine, which follows the registry. Waiting for it
    // here keeps that change from overwriting the bad device name set next.
    ASSERT_TRUE(test::spinUntil([&] { return engine.player()->get("audio-device") == QStringLiteral("pulse/spk1"); }));
    // The speaker the player was sent to cannot be opened.
    engine.player()->setAudioDevice(QStringLiteral("pulse/nonexistent"));
    QSignalSpy errors(&engine, &AudioEngine::errors);
    await(engine.open(fileSource(toneClip(1))));
    await(engine.play());
    ASSERT_TRUE(test::spinUntil([&] { return notices.count() > 0; }, 30'000)) << "the registry never heard";
    EXPECT_EQ(notices.first().at(0).value<DeviceNotice>().type, DeviceNotice::FellBack);
    ASSERT_TRUE(test::spinUntil([&] { return engine.player()->get("audio-device") == QStringLiteral("auto"); }));
    EXPECT_EQ(errors.count(), 0);
    await(engine.dispose());
    devices.dispose();
}

// ------------------------------------------------------------------------------- samples

TEST(MediaKitSamplePlayerTest, ASecondPlayEndsTheFirstWithoutAnError)
{
    // Real time keeps the three-second sample sounding while the second play comes in; played as
    // fast as possible, it could end by itself first.
    PlayerOutput output(Output::timed);
    test::StandIn server;
    test::StandInFiles files(server);
    files.add(QStringLiteral("s1"), bytesOf(toneClip(3)), "audio/mp4");
    files.add(QStringLiteral("s2"), bytesOf(toneClip(1)), "audio/mp4");
    MediaKitSamplePlayer samples;
    const HeaderList auth = {{"Authorization", "Bearer t"}};
    const auto first = start(samples.play(QUrl(server.url(QStringLiteral("/api/v1/files/s1"))), auth));
    ASSERT_TRUE(test::spinUntil([&] { return samples.progress() > 0.0; }, 30'000));
    const auto second = start(samples.play(QUrl(server.url(QStringLiteral("/api/v1/files/s2"))), auth));
    // The first task has to end because the second took its place, and with an empty error: being
    // replaced is not a failure for its caller.
    ASSERT_TRUE(test::spinUntil([&] { return first->done; }, 10'000));
    EXPECT_EQ(first->error(), QString());
    ASSERT_TRUE(test::spinUntil([&] { return second->done; }, 30'000));
    EXPECT_EQ(second->error(), QString());
    // Progress falls back to 0 once a sample has ended, so it does not stay at the last position.
    EXPECT_EQ(samples.progress(), 0.0);
    EXPECT_FALSE(server.requests("GET", QStringLiteral("/api/v1/files/s2")).isEmpty());
    for (const test::RecordedRequest &request : server.requests())
        EXPECT_EQ(request.header("authorization"), "Bearer t") << request.target.toStdString();
    await(samples.dispose());
}

// The manual clock drives the start limit, while the timed null output plays in real time. That
// lets the test jump over the limit at once, without cutting short the sample that is playing.
TEST(MediaKitSamplePlayerTest, ASampleThatNeverPlaysTimesOutAndOneThatPlaysIsNeverCut)
{
    PlayerOutput output(Output::timed);
    ManualClock clock;
    ScopedClock scope(clock);
    test::StandIn server;
    test::StandInFiles files(server);
    server.on("GET", QStringLiteral("/api/v1/files/never")).stall();
    files.add(QStringLiteral("long"), bytesOf(toneClip(3)), "audio/mp4");
    MediaKitSamplePlayer samples;

    const auto stuck = start(samples.play(QUrl(server.url(QStringLiteral("/api/v1/files/never"))), {}));
    // The clock is moved only once the request has arrived, so it is the silent server that is
    // being timed and not a slow start.
    ASSERT_TRUE(test::spinUntil([&] { return !server.requests().isEmpty(); }, 10'000));
    // Tests the limit at its very edge: one millisecond short of it the task still waits, and the
    // one millisecond added below ends it with "timeout".
    clock.advance(MediaKitSamplePlayer::kStartLimitMs - 1);
    test::spinOnce();
    EXPECT_FALSE(stuck->done);
    clock.advance(1);
    ASSERT_TRUE(test::spinUntil([&] { return stuck->done; }, 10'000));
    EXPECT_EQ(stuck->error(), "timeout");
    server.release();

    const auto playing = start(samples.play(QUrl(server.url(QStringLiteral("/api/v1/files/long"))), {}));
    ASSERT_TRUE(test::spinUntil([&] { return samples.progress() > 0.0; }, 30'000));
    // Four times the limit, but only after progress has left 0: from then on the limit must no
    // longer count, and the sample runs to its end without an error.
    clock.advance(MediaKitSamplePlayer::kStartLimitMs * 4);
    ASSERT_TRUE(test::spinUntil([&] { return playing->done; }, 30'000));
    EXPECT_EQ(playing->error(), QString());
    await(samples.dispose());
}

TEST(MediaKitSamplePlayerTest, StopOnAnIdlePlayerDoesNothing)
{
    MediaKitSamplePlayer samples;
    await(samples.stop());
    // Still null after a stop: neither the constructor nor stop() makes the native player, which
    // is why this test sets up no output.
    EXPECT_EQ(samples.player(), nullptr);
    await(samples.dispose());
}

} // namespace media_kit_audio_test
} // namespace doz
