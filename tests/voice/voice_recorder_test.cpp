// The recorder over a scripted audio recorder and the manual clock: the encoder choice, the fallback
// from a microphone that will not open, cancels and stops that land while the start runs, paused time,
// empty files and late events; and the pure pieces: the waveform, the PCM level and the tool check.

#include "voice/voice_recorder.h"

#include "base/debug_log.h"
#include "base/serial_chain.h"
#include "engine/clock.h"
#include "support/test_helpers.h"
#include "voice/clip_files.h"
#include "voice/pcm_level.h"
#include "voice/scripted_recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace doz {
namespace voice_recorder_test {

using test::await;

using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;

// A function-local static, because the print sink set below is a lambda without captures and has
// to reach the list by name. It outlives each fixture, so the constructor clears it.
QStringList &recorderPrinted()
{
    static QStringList lines;
    return lines;
}

// Runs start() beside the test, so that a cancel can land while the start waits at a gate. done is
// set after a throw too: a test spins on done and then reads failure, which stays null when the
// start ended normally. The pointers must stay valid until done is true.
QCoro::Task<> startInto(VoiceRecorder *recorder, bool *done, std::exception_ptr *failure)
{
    try {
        co_await recorder->start();
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
}

class VoiceRecorderTest : public ::testing::Test {
public:
    VoiceRecorderTest() : scope(clock)
    {
        // Each recorder gets a backend of its own, but they all hold the same script, which is how
        // a test steers a backend it has no pointer to and counts its calls. script is already
        // built here, as member initialisers run before the constructor body.
        setRecorderBackendFactory([s = script] { return std::make_unique<ScriptedRecorder>(s); });
        QDir(voiceClipDir()).removeRecursively();
        recorderPrinted().clear();
        setDebugPrintSink([](const QString &line) { recorderPrinted() << line; });
    }
    ~VoiceRecorderTest() override
    {
        setRecorderBackendFactory({});
        setDebugPrintSink(nullptr);
        QDir(voiceClipDir()).removeRecursively();
    }
    QStringList printed()
    {
        flushDebugPrint();
        return recorderPrinted();
    }
    QStringList clipFiles() { return QDir(voiceClipDir()).entryList(QDir::Files); }

    // The clock comes before the scope that installs it: members are destroyed in reverse order,
    // so the scope goes before the clock it refers to.
    ManualClock clock;
    ScopedClock scope;
    std::shared_ptr<RecorderScript> script = std::make_shared<RecorderScript>();
};

const InputDevice kYeti{QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo"), QStringLiteral("Yeti"),
                        InputKind::usb};

TEST_F(VoiceRecorderTest, TheEncoderIsTheFirstConfirmedAndWavWhenNoneIs)
{
    const struct {
        QList<AudioEncoder> confirmed;
        bool throws;
        AudioEncoder picked;
    } cases[] = {
        {{AudioEncoder::aacLc, AudioEncoder::wav}, false, AudioEncoder::aacLc},
        {{AudioEncoder::wav}, false, AudioEncoder::wav},
        {{}, false, AudioEncoder::wav},
        {{AudioEncoder::aacLc}, true, AudioEncoder::wav},
    };
    for (const auto &c : cases) {
        script->confirmed = c.confirmed;
        script->checkThrows = c.throws;
        ScriptedRecorder backend(script);
        EXPECT_EQ(await(pickEncoder(backend)), c.picked);
    }
    EXPECT_EQ(mimeOf(AudioEncoder::aacLc), QStringLiteral("audio/mp4"));
    EXPECT_EQ(extensionOf(AudioEncoder::aacLc), QStringLiteral("m4a"));
    EXPECT_EQ(mimeOf(AudioEncoder::wav), QStringLiteral("audio/wav"));
    EXPECT_EQ(extensionOf(AudioEncoder::wav), QStringLiteral("wav"));

    // A recorder on a machine that confirms nothing records WAV.
    script->confirmed = {};
    script->checkThrows = false;
    VoiceRecorder recorder;
    await(recorder.start());
    EXPECT_EQ(recorder.mime(), QStringLiteral("audio/wav"));
    EXPECT_TRUE(recorder.path().endsWith(QStringLiteral(".wav")));
}

TEST_F(VoiceRecorderTest, ASavedInputThatWillNotOpenIsReportedOnceAndTheDefaultRecords)
{
    script->failingDevices << kYeti.id;
    QStringList lost;
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kYeti); });
    recorder.setInputLost([&](const QString &id) { lost << id; });
    await(recorder.start());
    EXPECT_EQ(lost, QStringList{kYeti.id});
    EXPECT_FALSE(recorder.deviceId());
    // The attempts in order: the saved id, then no id, which asks for the default input. The one
    // cancel belongs to the attempt that failed.
    EXPECT_EQ(script->starts, (QList<std::optional<QString>>{kYeti.id, std::nullopt}));
    EXPECT_EQ(script->cancels, 1);
    ASSERT_TRUE(script->levels);
    script->levels->levelMeasured(-20);
    clock.advance(1000);
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->durationMs, 1000);
    // One level fills the 100 columns. Heights fit a straight scale from -50 dB at 0 to 0 dB at
    // 31, so -20 gives 30 / 50 * 31 = 18.6, rounded to 19.
    EXPECT_EQ(clip->waveform, QList<int>(100, 19));
    EXPECT_EQ(clip->mime, QStringLiteral("audio/mp4"));
    EXPECT_EQ(clip->ext, QStringLiteral("m4a"));

    // Without anyone to tell, the failure is the caller's.
    VoiceRecorder alone([] { return std::optional<InputDevice>(kYeti); });
    // The Yeti still fails, but no setInputLost callback is set, so the recorder does not fall
    // back and start() throws.
    EXPECT_THROW(await(alone.start()), RecorderError);
}

TEST_F(VoiceRecorderTest, ARefusedMicrophoneIsMicDenied)
{
    script->permission = false;
    VoiceRecorder recorder;
    EXPECT_THROW(await(recorder.start()), MicDenied);
    EXPECT_TRUE(script->starts.isEmpty());
}

TEST_F(VoiceRecorderTest, ACancelWhileTheStartWaitsLeavesNoRecordingAndNoFile)
{
    // During the permission question.
    script->permissionGate = std::make_shared<ChainGate>();
    {
        VoiceRecorder recorder;
        bool done = false;
        std::exception_ptr failure;
        auto starting = startInto(&recorder, &done, &failure);
        QCoreApplication::processEvents();
        await(recorder.cancel());
        script->permissionGate->open();
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        // A cancelled start ends without an exception; the caller is not told of a failure for its
        // own cancel.
        EXPECT_FALSE(failure);
        EXPECT_TRUE(script->starts.isEmpty());
        EXPECT_TRUE(clipFiles().isEmpty());
        EXPECT_FALSE(await(recorder.stop()));
    }
    // During the backend's start: the half-made file goes.
    script->permissionGate.reset();
    script->startGate = std::make_shared<ChainGate>();
    VoiceRecorder recorder;
    bool done = false;
    std::exception_ptr failure;
    auto starting = startInto(&recorder, &done, &failure);
    ASSERT_TRUE(test::spinUntil([&] { return script->starts.size() == 1; }));
    await(recorder.cancel());
    script->startGate->open();
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_FALSE(failure);
    ASSERT_TRUE(test::spinUntil([&] { return clipFiles().isEmpty(); }));
    EXPECT_FALSE(script->levels) << "nothing listens to a recording that ended";
}

TEST_F(VoiceRecorderTest, PausedTimeAndPausedLevelsStayOutOfTheClip)
{
    VoiceRecorder recorder;
    await(recorder.start());
    clock.advance(1000);
    script->levels->levelMeasured(0);
    await(recorder.pause());
    EXPECT_EQ(recorder.elapsed().count(), 1000);
    clock.advance(2000);
    script->levels->levelMeasured(0); // while paused: not kept
    EXPECT_EQ(recorder.elapsed().count(), 1000);
    await(recorder.resume());
    clock.advance(500);
    script->levels->levelMeasured(-50);
    // This pause is not resumed. The clip's time is 1000 + 500 ms; the 2000 ms of the first pause
    // and the 700 ms before the stop both stay out, so the stop has to allow for an open pause.
    await(recorder.pause()); // stopped while paused
    clock.advance(700);
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->durationMs, 1500);
    EXPECT_EQ(clip->duration().count(), 1500);
    EXPECT_EQ(recorder.levels(), QList<double>({0.0, -50.0}));
    // Two levels share the 100 columns: the 0 dB one fills the first half with 31, the -50 dB one
    // the rest with 0. Had the level sent during the pause been kept, levels() would hold three
    // values.
    EXPECT_EQ(clip->waveform.first(), 31);
    EXPECT_EQ(clip->waveform.last(), 0);
    EXPECT_TRUE(QFileInfo::exists(clip->path)) << "the clip's file is the holder's now";
}

TEST_F(VoiceRecorderTest, AnEmptyFileGivesNoClipAndIsDeleted)
{
    script->written.clear();
    VoiceRecorder recorder;
    await(recorder.start());
    const QString path = recorder.path();
    ASSERT_TRUE(QFileInfo::exists(path));
    clock.advance(1000);
    EXPECT_FALSE(await(recorder.stop()));
    EXPECT_TRUE(printed().contains(QStringLiteral("voice recorder: nothing written (0)")))
        << printed().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(test::spinUntil([&] { return !QFileInfo::exists(path); }));

    // A stop that fails deletes the file too.
    script->written = "bytes";
    // The file has bytes this time, so the absent clip is due to the failing stop and not to an
    // empty file.
    script->stopThrows = true;
    VoiceRecorder failing;
    await(failing.start());
    const QString failingPath = failing.path();
    clock.advance(1000);
    EXPECT_FALSE(await(failing.stop()));
    EXPECT_TRUE(printed().contains(QStringLiteral("voice recorder: stop failed (gst-stream-error-quark)")));
    ASSERT_TRUE(test::spinUntil([&] { return !QFileInfo::exists(failingPath); }));
}

TEST_F(VoiceRecorderTest, ALossIsToldOnceAndNothingActsAfterTheEnd)
{
    VoiceRecorder recorder;
    int losses = 0;
    recorder.setOnLost([&](const RecorderError &) { ++losses; });
    await(recorder.start());
    ASSERT_TRUE(script->states);
    script->states->stateChanged(RecorderState::recording);
    EXPECT_EQ(losses, 0);
    script->states->stateChanged(RecorderState::stopped);
    EXPECT_EQ(losses, 1);
    EXPECT_TRUE(printed().contains(QStringLiteral("voice recorder: lost the microphone (RecorderStopped)")));
    script->states->failed(RecorderError("gst-resource-error-quark", "gone"));
    EXPECT_EQ(losses, 2);
    EXPECT_TRUE(printed().contains(QStringLiteral("voice recorder: lost the microphone (gst-resource-error-quark)")));

    clock.advance(300);
    script->levels->levelMeasured(-10);
    // Copied before the stop so that the test can still deliver events through them afterwards,
    // like a backend that reports late. The counts below must not move: two losses and the one
    // level measured at -10.
    auto states = script->states;
    auto levels = script->levels;
    ASSERT_TRUE(await(recorder.stop()));
    states->stateChanged(RecorderState::stopped);
    levels->levelMeasured(-10);
    EXPECT_EQ(losses, 2);
    EXPECT_EQ(recorder.levels().size(), 1);
    EXPECT_FALSE(await(recorder.stop())) << "a recorder stops once";
    await(recorder.start());
    EXPECT_EQ(script->starts.size(), 1) << "nothing restarts a done recorder";
    await(recorder.dispose());
}

TEST(VoiceWaveformTest, ColumnsRepeatFewLevelsAndTakeTheLoudestOfMany)
{
    EXPECT_EQ(waveformOf({}), QList<int>(100, 0));

    // Column c takes level c * 3 / 100 rounded down: 33 gives 0.99 and so level 0, 34 gives level
    // 1, 67 gives level 2. The heights are 24.8 for -10, rounded to 25, then 15.5 for -25, rounded
    // to 16, and 31 for 0.
    const QList<int> three = waveformOf({-10, -25, 0});
    for (int c = 0; c < 100; ++c)
        EXPECT_EQ(three.at(c), c <= 33 ? 25 : c <= 66 ? 16 : 31) << c;

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double silent : {-inf, nan, -50.0, -80.0})
        EXPECT_EQ(waveformOf({silent}), QList<int>(100, 0)) << silent;
    EXPECT_EQ(waveformOf({0}), QList<int>(100, 31));
    EXPECT_EQ(waveformOf({inf}), QList<int>(100, 0));

    // 400 levels make four per column, with the loudest second. It lies c % 32 steps of 50 / 31 dB
    // above -50, so c = 33 has about -48.39 dB and height 1.
    QList<double> many;
    for (int c = 0; c < 100; ++c)
        many << -50 << -50 + (c % 32) * 50.0 / 31.0 << -50 << -60;
    const QList<int> columns = waveformOf(many);
    for (int c = 0; c < 100; ++c)
        EXPECT_EQ(columns.at(c), c % 32) << c;
}

TEST(PcmLevelTest, SilenceIsMinusOneHundredAndAFullScaleSquareIsZero)
{
    // Silence would be the logarithm of zero, so it answers the floor of -100, also for no samples
    // at all, where the pointer may be null.
    EXPECT_EQ(dbfsOfPcm16(nullptr, 0), -100);
    const QByteArray zeros(960, '\0');
    EXPECT_EQ(dbfsOfPcm16(zeros.constData(), zeros.size()), -100);
    QByteArray square;
    for (int i = 0; i < 480; ++i) {
        const qint16 v = i % 2 ? 32767 : -32767;
        // Low byte first. The mask after the shift matters for negative samples: -32767 is 0x8001,
        // and the shift keeps its sign bits. The result is 20 * log10(32767 / 32768), about
        // -0.00027.
        square.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
    }
    EXPECT_NEAR(dbfsOfPcm16(square.constData(), square.size()), -0.0003, 0.0001);
    // A tenth of full scale, little-endian, odd trailing byte ignored: -20 dBFS.
    QByteArray tenth;
    for (int i = 0; i < 100; ++i)
        tenth.append(char(3277 & 0xff)).append(char(3277 >> 8));
    tenth.append('\x7f');
    EXPECT_NEAR(dbfsOfPcm16(tenth.constData(), tenth.size()), -20.0, 0.01);
    // The quietest sample there is still lies above the floor.
    const QByteArray one("\x01\x00", 2);
    // The array above is given its length because its second byte is zero, where a plain string
    // would end. The level is 20 * log10(1 / 32768), or -90.309.
    EXPECT_NEAR(dbfsOfPcm16(one.constData(), one.size()), -90.309, 0.001);
}

TEST(RecorderToolTest, OnlyAMissingCommandLineRecorderIsAMissingTool)
{
    EXPECT_TRUE(isMissingRecorderTool(QStringLiteral("ProcessException: ffmpeg not found")));
    EXPECT_TRUE(isMissingRecorderTool(QStringLiteral("ProcessException(parecord): No such file")));
    // A match needs both the ProcessException and a known tool name. arecord is not such a name,
    // although it is the tail of parecord, and the next text names ffmpeg without the exception.
    EXPECT_FALSE(isMissingRecorderTool(QStringLiteral("ProcessException: arecord")));
    EXPECT_FALSE(isMissingRecorderTool(QStringLiteral("ffmpeg exited with 1")));
}

} // namespace voice_recorder_test
} // namespace doz
