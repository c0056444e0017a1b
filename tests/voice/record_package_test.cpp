// The GStreamer recorder on the test rig's microphone "testmic" (a tone played into a null sink):
// real clips checked with ffprobe, paused time kept out of the file, the PCM stream's rate, a
// microphone that will not open, and one unplugged in the middle of a recording.

#include "voice/record_package_backend.h"

#include "base/debug_log.h"
#include "support/test_helpers.h"
#include "voice/clip_files.h"
#include "voice/sound_rig.h"
#include "voice/voice_recorder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace doz {
namespace record_package_test {

using test::await;

// Records real sound through the recorder, or through the backend alone for the PCM stream, and
// has ffprobe and ffmpeg judge the finished files as separate programs. Time is real here: the
// tests turn the event loop while sound arrives, so lengths and rates are compared with a
// tolerance. Each test first requires the sound server. The fixture collects the debug lines, and
// removes the clip folder when a test ends. The last test takes the shared microphone away and has
// to put it back.
const InputDevice kTestMic{QStringLiteral("testmic"), QStringLiteral("Mic-test"), InputKind::unknown};

QStringList &realPrinted()
{
    static QStringList lines;
    return lines;
}

// Lets real time pass on the event loop.
void passRealTime(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // Turns the event loop instead of sleeping, so that the recorder's events are still handled.
    // The limit lies two seconds past the wanted time, so the timer normally ends the wait.
    test::spinUntil([&] { return timer.elapsed() >= ms; }, ms + 2000);
}

// The bit rate is in bits per second, and the length is the container's, not the stream's.
struct Probe {
    QString format;
    QString codec;
    int sampleRate = 0;
    int channels = 0;
    double bitRate = 0;
    double seconds = 0;
};

// What ffprobe reads of a file, and whether ffmpeg decodes it whole without an error.
std::optional<Probe> probe(const QString &path, QString *decodeErrors)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                   QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), path});
    // Without a usable answer from ffprobe there is no result, and decodeErrors is left as it was.
    if (!ffprobe.waitForFinished(10'000) || ffprobe.exitCode() != 0)
        return std::nullopt;
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    // A file without streams gives an empty object here, so the fields read from it come out empty
    // or zero and fail the caller's checks.
    const QJsonObject stream = root.value(QLatin1String("streams")).toArray().at(0).toObject();
    const QJsonObject format = root.value(QLatin1String("format")).toObject();
    Probe p;
    p.format = format.value(QLatin1String("format_name")).toString();
    p.codec = stream.value(QLatin1String("codec_name")).toString();
    // ffprobe writes the sample rate, bit rate and duration as JSON strings but the channel count
    // as a number, hence the detour through toString.
    p.sampleRate = stream.value(QLatin1String("sample_rate")).toString().toInt();
    p.channels = stream.value(QLatin1String("channels")).toInt();
    p.bitRate = stream.value(QLatin1String("bit_rate")).toString().toDouble();
    p.seconds = format.value(QLatin1String("duration")).toString().toDouble();

    QProcess ffmpeg;
    // Decodes the whole file and throws the sound away. At this log level only errors are written,
    // so an empty error output means a clean decode.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ffmpeg.waitForFinished(20'000);
    *decodeErrors = QString::fromUtf8(ffmpeg.readAllStandardError()).trimmed();
    // A failed exit that printed nothing must still leave a text, because callers take an empty
    // one as success.
    if (ffmpeg.exitCode() != 0 && decodeErrors->isEmpty())
        *decodeErrors = QStringLiteral("ffmpeg exit %1").arg(ffmpeg.exitCode());
    return p;
}

class RecordPackageTest : public ::testing::Test {
public:
    RecordPackageTest()
    {
        // The list is static and outlives each test, so lines from the test before have to go
        // first.
        realPrinted().clear();
        setDebugPrintSink([](const QString &line) { realPrinted() << line; });
    }
    ~RecordPackageTest() override
    {
        setDebugPrintSink(nullptr);
        QDir(voiceClipDir()).removeRecursively();
    }
    QStringList printed()
    {
        // Brings in lines still on their way before the list is read.
        flushDebugPrint();
        return realPrinted();
    }
};

TEST_F(RecordPackageTest, ThreeSecondsOnTheTestMicrophoneMakeAPlayableM4a)
{
    REQUIRE_SOUND_SERVER();
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kTestMic); });
    await(recorder.start());
    EXPECT_EQ(recorder.deviceId(), kTestMic.id);
    passRealTime(3000);
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->mime, QStringLiteral("audio/mp4"));
    EXPECT_TRUE(clip->path.endsWith(QStringLiteral(".m4a")));
    EXPECT_NEAR(clip->durationMs, 3000, 150);
    // A level per 50 ms of samples.
    EXPECT_NEAR(double(recorder.levels().size()), clip->durationMs / 50.0, 8);
    // A silent recording would still have the right length and format; only a level above zero
    // shows that the tone came through.
    EXPECT_GT(*std::max_element(clip->waveform.begin(), clip->waveform.end()), 0) << "the tone is heard";

    QString errors;
    const std::optional<Probe> p = probe(clip->path, &errors);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->format.contains(QLatin1String("mp4"))) << p->format.toStdString();
    EXPECT_EQ(p->codec, QStringLiteral("aac"));
    EXPECT_EQ(p->sampleRate, 48'000);
    EXPECT_EQ(p->channels, 1);
    // Allows 36 to 60 kbit/s, since an encoder's real rate on a short clip strays from the one
    // asked for.
    EXPECT_NEAR(p->bitRate, 48'000, 12'000);
    EXPECT_NEAR(p->seconds * 1000, clip->durationMs, 100);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
}

TEST_F(RecordPackageTest, APausedSecondStaysOutOfTheFile)
{
    REQUIRE_SOUND_SERVER();
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kTestMic); });
    await(recorder.start());
    passRealTime(1000);
    await(recorder.pause());
    passRealTime(1000);
    await(recorder.resume());
    passRealTime(1000);
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    // Three seconds pass, but the middle one is paused, so the counted length is about 2000 ms.
    EXPECT_NEAR(clip->durationMs, 2000, 150);
    QString errors;
    const std::optional<Probe> p = probe(clip->path, &errors);
    ASSERT_TRUE(p);
    // A paused second in the file would be 1000 ms off; a loaded machine hands the pipeline its
    // pause and resume a little late, so the file may run some 100 ms past the counted length.
    EXPECT_NEAR(p->seconds * 1000, clip->durationMs, 250);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
}

TEST_F(RecordPackageTest, TheStreamGivesSixteenKilohertzMonoPcm)
{
    REQUIRE_SOUND_SERVER();
    RecordPackageBackend backend;
    RecorderConfig config;
    config.encoder = AudioEncoder::wav;
    config.sampleRate = 16'000;
    config.device = kTestMic;
    qint64 bytes = 0;
    await(backend.startStream(config, [&](const QByteArray &pcm) { bytes += pcm.size(); }));
    QElapsedTimer timer;
    timer.start();
    // Taken after the start has completed, so sound that arrived while the stream was opening does
    // not count towards the rate.
    const qint64 before = bytes;
    passRealTime(2000);
    // Divides by the time really passed, because the wait can run longer than 2000 ms on a busy
    // machine.
    const double perSecond = double(bytes - before) * 1000.0 / double(timer.elapsed());
    // 16000 samples a second, two bytes each, on one channel make 32000 bytes a second; 10 per
    // cent either way is accepted.
    EXPECT_NEAR(perSecond, 32'000, 3'200);
    // A stream writes no file, so its stop gives no path.
    EXPECT_FALSE(await(backend.stop()));
    const qint64 after = bytes;
    passRealTime(200);
    EXPECT_EQ(bytes, after) << "nothing comes after the stop";
    await(backend.dispose());
}

TEST_F(RecordPackageTest, AMicrophoneThatWillNotOpenFallsBackToTheDefault)
{
    REQUIRE_SOUND_SERVER();
    QStringList lost;
    VoiceRecorder recorder([] { return std::optional<InputDevice>(InputDevice{QStringLiteral("no-such-mic"), {}}); });
    recorder.setInputLost([&](const QString &id) { lost << id; });
    await(recorder.start());
    // The loss names the microphone that was asked for, once, and recording goes on without a
    // device id, which stands for the default input.
    EXPECT_EQ(lost, QStringList{QStringLiteral("no-such-mic")});
    EXPECT_FALSE(recorder.deviceId());
    passRealTime(500);
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    // Only some length is asked for, since the time spent on the failed first open makes the exact
    // figure uncertain.
    EXPECT_GT(clip->durationMs, 0);
}

TEST_F(RecordPackageTest, UnpluggingTheMicrophoneMidRecordingIsALoss)
{
    REQUIRE_SOUND_SERVER();
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kTestMic); });
    int losses = 0;
    recorder.setOnLost([&](const RecorderError &) { ++losses; });
    await(recorder.start());
    passRealTime(500);
    // Takes the test microphone away from the sound server while the recording runs.
    sound_rig::Unplugged unplugged(QStringLiteral("source_name=testmic"));
    ASSERT_TRUE(unplugged.unplugged);
    ASSERT_TRUE(test::spinUntil([&] { return losses > 0; }, 5000));
    // One unplugging must be reported once, both to the callback and in the printed lines.
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(printed().filter(QStringLiteral("voice recorder: lost the microphone (")).size(), 1)
        << printed().join(QLatin1Char('\n')).toStdString();
    // What was recorded before the loss is still a clip.
    const std::optional<RecordedClip> clip = await(recorder.stop());
    ASSERT_TRUE(clip);
    // Later tests record from the same microphone, so failing to bring it back must show up here.
    EXPECT_TRUE(unplugged.plugBack());
}

} // namespace record_package_test
} // namespace doz
