// The voice chat's microphone over the scripted recorder on the manual clock (framing, clips with
// pre-roll and tail, quiet restarts, inputs that fail or change), and over the GStreamer recorder on
// the test rig's microphone "testmic".

#include "voice_chat/voice_chat_mic.h"

#include "base/debug_log.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/pcm_level.h"
#include "voice/scripted_recorder.h"
#include "voice/sound_rig.h"
#include "voice_chat/speech_model.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace doz {
namespace voice_chat_mic_test {

using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;
using test::await;

constexpr int kLoud = 3000; // about -21 dBFS
constexpr int kQuiet = 3;   // about -81 dBFS

// The sink writes here directly. Tests read through MicFixture::printed, which flushes pending
// lines first.
QStringList &micPrinted()
{
    static QStringList lines;
    return lines;
}

// Samples of amplitude with a sign pattern that differs at every stream position, so that a clip's
// bytes tell where in the stream they came from while every frame keeps its level.
QByteArray pcmAt(qint64 firstSample, int samples, int amplitude)
{
    // Each sample takes two bytes.
    QByteArray pcm(samples * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        // The sign comes from one bit of a product of the absolute position, so cutting the stream
        // into other blocks gives the same bytes. Only the sign varies: the magnitude stays at
        // amplitude, and so does the level of each frame.
        const quint64 n = quint64(firstSample + i) * 2654435761u;
        const qint16 s = qint16((n >> 15) & 1 ? amplitude : -amplitude);
        // The byte order is fixed here, so the bytes are the same on any host.
        qToLittleEndian<qint16>(s, pcm.data() + 2 * i);
    }
    return pcm;
}

// A model that says of every chunk what the test says now.
class ScriptedModel final : public SpeechModel {
public:
    // The pointer leads to the fixture's variable, so a test can change the answer between two
    // frames. That variable must outlive the model.
    explicit ScriptedModel(const double *probability) : _probability(probability) {}
    double process(const float *) override { return *_probability; }
    void resetState() override {}

private:
    const double *_probability;
};

// Microphones listed by a function: the test's list, or the sound server's own.
class ListedInputs final : public AudioDeviceBackend {
public:
    explicit ListedInputs(std::function<QList<InputDevice>()> list) : _list(std::move(list)) {}
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        // The function is asked at every listing, so a microphone removed from the test's list is
        // missing the next time the app looks.
        QList<InputDevice> inputs = _list();
        co_return inputs;
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        return std::make_unique<OutputSubscription>();
    }

private:
    std::function<QList<InputDevice>()> _list;
};

// A null model. The microphone still cuts frames and reports levels without one, which is enough
// for tests that do not rely on speech detection.
QCoro::Task<std::shared_ptr<SpeechModel>> noModel()
{
    co_return std::shared_ptr<SpeechModel>();
}

const InputDevice kMicA{QStringLiteral("mic-a"), QStringLiteral("Mic A"), InputKind::usb};
const InputDevice kMicB{QStringLiteral("mic-b"), QStringLiteral("Mic B"), InputKind::usb};

class MicFixture : public ::testing::Test {
protected:
    MicFixture()
    {
        micPrinted().clear();
        setDebugPrintSink([](const QString &line) { micPrinted() << line; });
    }
    ~MicFixture() override
    {
        // The microphone goes first, while the sink still takes its lines, and the clip folder is
        // removed last, when nothing can write to it any more.
        close();
        setDebugPrintSink(nullptr);
        QDir(voiceClipDir()).removeRecursively();
    }
    void close()
    {
        // The microphone is disposed before the devices because it holds a plain pointer to them.
        // A second call finds both gone and does nothing, so derived destructors may call close
        // themselves.
        if (mic)
            await(mic->dispose());
        mic.reset();
        devices.reset();
    }
    QStringList printed()
    {
        flushDebugPrint();
        return micPrinted();
    }
    // The devices over a list of microphones, with one chosen.
    void chooseFrom(const QList<InputDevice> &listed, const InputDevice &chosen)
    {
        inputs = listed;
        // The backend reads the member rather than a copy, so a test unplugs a microphone by
        // changing inputs.
        devices = std::make_unique<AudioDevices>(std::make_unique<ListedInputs>([this] { return inputs; }), nullptr);
        listenToNotices();
        // The list is read before the choice is made, so the chosen device is a known one. The
        // assertion then confirms that opening would really use it.
        await(devices->refreshInputs());
        await(devices->chooseInput(chosen));
        ASSERT_EQ(devices->inputForOpen(), chosen);
    }
    void listenToNotices()
    {
        QObject::connect(devices.get(), &AudioDevices::noticed, [this](const DeviceNotice &n) { notices << n.type; });
    }
    void makeMic(VoiceChatMic::ModelFactory factory)
    {
        mic = std::make_unique<VoiceChatMic>(devices.get(), std::move(factory));
        // Signals are kept as text, so one comparison covers the kind, the time and the onset.
        QObject::connect(mic.get(), &VoiceChatMic::vadSignal, [this](const VadSignal &s) { seen << toString(s); });
        QObject::connect(mic.get(), &VoiceChatMic::level, [this](double dbfs) { levels << dbfs; });
        mic->setOnLost([this](const RecorderError &e) { lost << QString::fromUtf8(e.what()); });
        mic->setOnStillQuiet([this] { ++stillQuiet; });
    }

    QList<InputDevice> inputs;
    std::unique_ptr<AudioDevices> devices;
    std::unique_ptr<VoiceChatMic> mic;
    QStringList seen;
    QList<double> levels;
    QStringList lost;
    int stillQuiet = 0;
    QList<DeviceNotice::Type> notices;
};

class VoiceChatMicTest : public MicFixture {
protected:
    VoiceChatMicTest()
    {
        // Every recorder made in a test shares one script, so starts counts across restarts and
        // device switches.
        setRecorderBackendFactory([s = script] { return std::make_unique<ScriptedRecorder>(s); });
    }
    ~VoiceChatMicTest() override
    {
        // The clock and its scope are members of this class and are gone by the time the base
        // destructor runs, which would be too late for disposing.
        close(); // on the manual clock
        setRecorderBackendFactory({});
    }

    // A microphone whose model answers `probability`, started; stream holds what its stream gave.
    void open()
    {
        // The model points at probability, so a test steers the detector by assigning to that
        // member. With no chooseFrom before it, open passes null devices and the default input is
        // used.
        makeMic([this]() -> QCoro::Task<std::shared_ptr<SpeechModel>> {
            std::shared_ptr<SpeechModel> model = std::make_shared<ScriptedModel>(&probability);
            co_return model;
        });
        await(mic->start());
    }
    // count 50 ms frames, one block each, with the clock in step.
    void frames(int count, int amplitude)
    {
        for (int k = 0; k < count; ++k) {
            // A block of 800 samples is 50 ms at 16 kHz, or 1600 bytes. It continues the pattern
            // where the stream stopped: after 8 frames the stream holds 12800 bytes, so the next
            // block begins at sample 6400.
            const QByteArray block = pcmAt(stream.size() / 2, 800, amplitude);
            // Only blocks that the recorder accepted are added, so stream stays equal to what the
            // microphone was given.
            if (script->feed(block))
                stream.append(block);
            clock.advance(50);
        }
    }
    // One millisecond is 16 samples of two bytes, hence 32 bytes. For example, 400 to 900 ms is
    // 16000 bytes from offset 12800.
    QByteArray streamPart(qint64 fromMs, qint64 toMs) const { return stream.mid(fromMs * 32, (toMs - fromMs) * 32); }
    // The PCM of the clip taken now, read back from its file; empty when there was none.
    QByteArray takePcm()
    {
        const std::optional<RecordedClip> clip = await(mic->takeClip());
        if (!clip)
            return {};
        EXPECT_EQ(clip->mime, QStringLiteral("audio/wav"));
        EXPECT_EQ(clip->ext, QStringLiteral("wav"));
        EXPECT_TRUE(clip->path.startsWith(voiceClipDir())) << clip->path.toStdString();
        QFile file(clip->path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray wav = file.readAll();
        const QByteArray pcm = wav.mid(44);
        // Building the file again from its own samples checks the header as well, since the sizes
        // in it depend on the length of the PCM.
        EXPECT_EQ(wav, wavOfPcm16(pcm));
        EXPECT_EQ(clip->durationMs, pcm.size() / 32);
        return pcm;
    }

    ManualClock clock;
    ScopedClock scope{clock};
    std::shared_ptr<RecorderScript> script = std::make_shared<RecorderScript>();
    double probability = 0.9;
    QByteArray stream;
};

TEST(PcmRingBufferTest, KeepsTheLastSecondInStreamOrder)
{
    PcmRingBuffer ring;
    // The ring holds 32000 bytes, one second. The first chunk fits, and the second passes the end
    // and overwrites the oldest 8000 bytes.
    const QByteArray a = pcmAt(0, 10'000, 100);      // 20000 bytes
    const QByteArray b = pcmAt(10'000, 10'000, 100); // wraps round
    ring.add(a);
    EXPECT_EQ(ring.takeFrom(0), a);
    ring.add(b);
    const QByteArray both = a + b;
    EXPECT_EQ(ring.written(), 40'000);
    EXPECT_EQ(ring.takeFrom(0), both.right(32'000)) << "nothing older than the ring holds";
    // The argument is a position in the whole stream, not in the ring: of 40000 bytes written,
    // asking from 30000 gives the last 10000, and asking from 40000 gives none.
    EXPECT_EQ(ring.takeFrom(30'000), both.mid(30'000));
    EXPECT_TRUE(ring.takeFrom(40'000).isEmpty());
    // A chunk larger than the ring leaves only its own last 32000 bytes, yet written still counts
    // all of it.
    const QByteArray big = pcmAt(20'000, 20'000, 100); // 40000 bytes in one chunk
    ring.add(big);
    EXPECT_EQ(ring.written(), 80'000);
    EXPECT_EQ(ring.takeFrom(0), big.right(32'000));
    ring.reset();
    EXPECT_TRUE(ring.takeFrom(0).isEmpty());
}

TEST(WavOfPcm16Test, TheHeaderOfSixteenKilohertzMonoPcm)
{
    const QByteArray pcm = pcmAt(0, 1600, 500);
    const QByteArray wav = wavOfPcm16(pcm);
    ASSERT_EQ(wav.size(), 44 + 3200);
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.mid(36, 4), "data");
    // The sizes follow from the 3200 bytes of samples: the RIFF size is 36 more, 3236. The byte
    // rate is 16000 samples of two bytes, 32000, and the block size is two bytes.
    const struct {
        int offset;
        int size;
        quint32 value;
    } fields[] = {{4, 4, 3236},    {16, 4, 16}, {20, 2, 1},  {22, 2, 1},   {24, 4, 16'000},
                  {28, 4, 32'000}, {32, 2, 2},  {34, 2, 16}, {40, 4, 3200}};
    for (const auto &f : fields) {
        const quint32 got = f.size == 4 ? qFromLittleEndian<quint32>(wav.constData() + f.offset)
                                        : qFromLittleEndian<quint16>(wav.constData() + f.offset);
        EXPECT_EQ(got, f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(wav.mid(44), pcm);
}

TEST_F(VoiceChatMicTest, TheStreamIsAskedForAsSixteenKilohertzMonoWithTheVoiceFilters)
{
    const RecorderConfig config = configFor(kMicA);
    EXPECT_EQ(config.encoder, AudioEncoder::wav);
    EXPECT_EQ(config.bitRate, 128'000);
    EXPECT_EQ(config.sampleRate, 16'000);
    EXPECT_EQ(config.channels, 1);
    EXPECT_EQ(config.device, kMicA);
    EXPECT_TRUE(config.autoGain && config.echoCancel && config.noiseSuppress);
    // Without a chosen input no device is named, which leaves the choice to the system default.
    EXPECT_FALSE(configFor(std::nullopt).device);
}

TEST_F(VoiceChatMicTest, BlocksAreCutIntoFramesOf1600BytesAndTheRestWaits)
{
    open();
    // Three stretches of one frame each, at three levels.
    const QByteArray pcm = pcmAt(0, 800, 1000) + pcmAt(800, 800, 2000) + pcmAt(1600, 800, 4000);
    // All samples of a stretch have the same magnitude, so its RMS is the amplitude itself: 1000
    // gives about -30.3 dBFS. The narrow tolerance would catch a frame that mixed two stretches.
    const auto dbfs = [](int amplitude) { return 20 * std::log10(amplitude / 32768.0); };
    ASSERT_TRUE(script->feed(pcm.left(1000)));
    EXPECT_TRUE(levels.isEmpty());
    // 1000 and 2300 bytes make 3300, which is two frames of 1600 and a rest of 100. The last 1500
    // bytes complete the third frame.
    ASSERT_TRUE(script->feed(pcm.mid(1000, 2300)));
    ASSERT_EQ(levels.size(), 2) << "frames end at 1600 and 3200 bytes, 100 bytes wait";
    EXPECT_NEAR(levels[0], dbfs(1000), 1e-6);
    EXPECT_NEAR(levels[1], dbfs(2000), 1e-6);
    ASSERT_TRUE(script->feed(pcm.mid(3300)));
    ASSERT_EQ(levels.size(), 3);
    EXPECT_NEAR(levels[2], dbfs(4000), 1e-6) << "the waiting 100 bytes begin the third frame";
}

TEST_F(VoiceChatMicTest, AClipRunsFromHalfASecondBeforeTheOnsetTo300MsAfterTheSpeech)
{
    open();
    // Onset at 400 ms: the pre-roll cannot reach before the stream's first byte.
    frames(8, kQuiet);
    frames(20, kLoud); // speech until 1400 ms
    // These 24 frames are the 1200 ms of silence that end an utterance: speech stopped at 1400 ms,
    // so the end comes at 2600 ms. The start was reported at 650 ms, 250 ms after its onset.
    frames(24, kQuiet);
    ASSERT_EQ(seen, (QStringList{QStringLiteral("VadSpeechStart(at 650, onset 400)"),
                                 QStringLiteral("VadSpeechEnd(at 2600, onset 1400)")}));
    // The clip would begin at 400 - 500 ms, which is cut off at 0, and it ends at 1400 + 300 ms.
    EXPECT_EQ(takePcm(), streamPart(0, 1700));
    EXPECT_TRUE(takePcm().isEmpty()) << "a clip is taken once";

    // Later the pre-roll is whole; a hold's end is now, so everything captured stays.
    frames(28, kQuiet); // to 4000 ms
    // Holding starts the utterance at once, with the onset at the present 4000 ms and no wait for
    // the detector. The pre-roll then reaches back to 3500 ms.
    mic->holdStart();
    frames(10, kLoud);
    mic->holdEnd();
    EXPECT_EQ(seen.mid(2), (QStringList{QStringLiteral("VadSpeechStart(at 4000, onset 4000)"),
                                        QStringLiteral("VadSpeechEnd(at 4500, onset 4500)")}));
    EXPECT_EQ(takePcm(), streamPart(3500, 4500));
}

TEST_F(VoiceChatMicTest, AnUtteranceBeforeTheLastWasTakenContinuesItUnlessItIsNoise)
{
    open();
    frames(8, kQuiet);
    frames(20, kLoud);
    frames(32, kQuiet); // the first clip, [0, 1700), waits from 2600 ms; now 3000 ms
    // The first clip has not been taken when speech begins again at 3000 ms, so the new utterance
    // is joined to it.
    frames(20, kLoud);
    frames(24, kQuiet);
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[2], QStringLiteral("VadSpeechStart(at 3250, onset 3000)"));
    EXPECT_EQ(seen[3], QStringLiteral("VadSpeechEnd(at 5200, onset 4000)"));
    EXPECT_EQ(takePcm(), streamPart(0, 1700) + streamPart(3000, 4300)) << "no pre-roll, the gap left out";

    // Again, but the second turns out to be noise: three voiced frames start it, no more follow.
    seen.clear();
    frames(8, kQuiet);
    frames(20, kLoud);
    frames(32, kQuiet);
    // The second part starts at 5200 ms, with 400 ms of quiet before the onset. The pre-roll takes
    // 500 ms off 5600, so the clip begins at 5100 ms.
    const qint64 firstFrom = 5200 + 8 * 50 - 500;
    for (int k = 0; k < 10; ++k) {
        // The level stays loud for all ten frames and only the model's answer drops, so it is the
        // model that turns the utterance into noise.
        probability = k < 3 ? 0.9 : 0.1;
        frames(1, kLoud);
    }
    frames(30, kQuiet);
    ASSERT_EQ(seen.size(), 4);
    EXPECT_TRUE(seen[3].startsWith(QStringLiteral("VadNoise("))) << seen[3].toStdString();
    // Just the first utterance remains: 500 ms of pre-roll, 1000 ms of speech and 300 ms of tail.
    // The noise is left out without harming the clip that was waiting.
    EXPECT_EQ(takePcm(), streamPart(firstFrom, firstFrom + 500 + 1000 + 300));
}

TEST_F(VoiceChatMicTest, TakingDuringACaptureGivesThePartialUtteranceWithoutASignal)
{
    open();
    EXPECT_TRUE(takePcm().isEmpty()) << "nothing captured, nothing taken";
    frames(8, kQuiet);
    frames(10, kLoud);
    ASSERT_EQ(seen.size(), 1);
    ASSERT_TRUE(mic->capturing());
    // The onset was at 400 ms, so the pre-roll is cut off at 0. The clip ends at the 900 ms
    // reached so far, with no tail to wait for.
    EXPECT_EQ(takePcm(), streamPart(0, 900));
    EXPECT_FALSE(mic->capturing()) << "the detector's capture ended";
    // These 1500 ms of quiet are longer than the silence that ends an utterance, so an end would
    // have been reported if the capture were still open.
    frames(30, kQuiet);
    EXPECT_EQ(seen.size(), 1) << "no end follows the taken utterance";
}

TEST_F(VoiceChatMicTest, ASilentDefaultInputRestartsThreeTimesAMinuteThenCallsForHelp)
{
    open();
    ASSERT_EQ(script->starts.size(), 1);
    ASSERT_TRUE(script->feed(pcmAt(0, 800, kQuiet))); // the first bytes arm the watchdog
    // Each call moves the clock further, so the amounts add up from one check to the next.
    // Stepping to one millisecond before a limit and then over it pins the limit exactly.
    const auto startsAfter = [&](qint64 ms) {
        clock.advance(ms);
        return script->starts.size();
    };
    EXPECT_EQ(startsAfter(999), 1);
    EXPECT_EQ(startsAfter(1), 2) << "a second of silence restarts at once";
    // No more bytes are fed after the first block, and the restarted streams are watched all the
    // same. The waits of 1, 1, 2 and 4 seconds put the call for help at 8 seconds.
    EXPECT_EQ(startsAfter(1000), 3) << "the first restart watched for a second";
    EXPECT_EQ(startsAfter(1999), 3);
    EXPECT_EQ(startsAfter(1), 4) << "the second for two";
    EXPECT_EQ(startsAfter(3999), 4);
    EXPECT_EQ(stillQuiet, 0);
    EXPECT_EQ(startsAfter(1), 4) << "the third for four, then no more restarts";
    EXPECT_EQ(stillQuiet, 1);
    // Four starts, none naming a device: the first one and three restarts, all on the default
    // input.
    EXPECT_EQ(script->starts, (QList<std::optional<QString>>(4, std::nullopt)));
    const QStringList lines = printed();
    for (const QString &line : {QStringLiteral("voice chat mic: quiet — restarting (1)"),
                                QStringLiteral("voice chat mic: quiet — restarting (2)"),
                                QStringLiteral("voice chat mic: quiet — restarting (3)"),
                                QStringLiteral("voice chat mic: still quiet after 3 restarts")})
        EXPECT_EQ(lines.filter(line).size(), 1) << line.toStdString() << "\n" << lines.join('\n').toStdString();
    EXPECT_TRUE(lost.isEmpty());
}

TEST_F(VoiceChatMicTest, AQuietChosenInputIsRestartedWhileListedAndGivenUpWhenGone)
{
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "gone" : "listed");
        *script = RecorderScript();
        notices.clear();
        chooseFrom({kMicA}, kMicA);
        open();
        // The list changes only after the microphone has opened, and nobody refreshes the devices.
        // The restart itself has to find out that the input is gone.
        if (gone)
            inputs.clear();
        // A chosen input is watched from its start, bytes or not.
        clock.advance(999);
        EXPECT_EQ(script->starts.size(), 1);
        clock.advance(1);
        // The second start names the same input while it is listed, and no input, meaning the
        // default, once it is gone.
        const QList<std::optional<QString>> expected{kMicA.id, gone ? std::nullopt : std::optional(kMicA.id)};
        EXPECT_EQ(script->starts, expected);
        EXPECT_EQ(notices.size(), gone ? 1 : 0) << "one fell-back notice for a lost input";
        EXPECT_TRUE(lost.isEmpty());
        // The next round replaces the devices, so the microphone that points to them must be
        // disposed first.
        close();
    }
}

TEST_F(VoiceChatMicTest, AChosenInputThatWillNotOpenGivesWayToTheDefaultOnce)
{
    const struct {
        const char *name;
        bool silent; // gives nothing, rather than failing at once
    } cases[] = {{"fails", false}, {"silent", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        *script = RecorderScript();
        notices.clear();
        levels.clear();
        chooseFrom({kMicA}, kMicA);
        (c.silent ? script->silentDevices : script->failingDevices) = QStringList{kMicA.id};
        makeMic(noModel);
        // The start is not awaited yet, because in the silent case it can only finish after the
        // clock has moved.
        auto starting = mic->start();
        if (c.silent) {
            // A device that opens but gives nothing is allowed 3000 ms for its first samples. One
            // that fails outright gives way without any time passing.
            clock.advance(2999);
            EXPECT_EQ(script->starts.size(), 1) << "the start waits for the first samples";
            clock.advance(1);
        }
        await(std::move(starting));
        EXPECT_EQ(script->starts, (QList<std::optional<QString>>{kMicA.id, std::nullopt}));
        EXPECT_EQ(notices, QList<DeviceNotice::Type>{DeviceNotice::FellBack});
        ASSERT_TRUE(script->feed(pcmAt(0, 800, kQuiet)));
        EXPECT_EQ(levels.size(), 1) << "the default is open";
        await(mic->dispose());
        mic.reset();
    }
}

TEST_F(VoiceChatMicTest, StartFailsWhenTheDefaultFailsTooOrPermissionIsRefused)
{
    chooseFrom({kMicA}, kMicA);
    script->failingDevices = QStringList{kMicA.id, QString()};
    makeMic(noModel);
    EXPECT_THROW(await(mic->start()), RecorderError);
    EXPECT_EQ(script->starts, (QList<std::optional<QString>>{kMicA.id, std::nullopt}));

    // The failing devices are cleared, so the refused permission is the only thing that can stop
    // the second microphone.
    script->failingDevices.clear();
    script->permission = false;
    auto refused = std::make_unique<VoiceChatMic>(nullptr);
    EXPECT_THROW(await(refused->start()), MicDenied);
    // The count is still the two starts of the first microphone, so permission was settled before
    // any attempt to open.
    EXPECT_EQ(script->starts.size(), 2) << "nothing is opened";
    await(refused->dispose());
}

TEST_F(VoiceChatMicTest, ANewChoiceWaitsForTheUtteranceForASecond)
{
    const struct {
        const char *name;
        int loudAfterChoice;
        QString last;
    } cases[] = {{"the utterance ends first", 0, QStringLiteral("VadSpeechEnd(at 1600, onset 1000)")},
                 {"the utterance runs on", 20, QStringLiteral("VadNoise(at 2000, onset 2000)")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        *script = RecorderScript();
        seen.clear();
        // Every round has a new microphone whose times begin at zero again, though the manual
        // clock runs on. The recorded stream has to begin again with it.
        stream.clear();
        chooseFrom({kMicA, kMicB}, kMicA);
        open();
        // With 600 ms of silence enough, an utterance that stops at 1000 ms ends at 1600 ms,
        // before the one second allowed to a waiting choice is over.
        mic->vad().setSilenceMs(600);
        frames(10, kQuiet);
        frames(10, kLoud); // speech from 500 ms to 1000 ms
        ASSERT_TRUE(mic->capturing());
        // The choice falls at 1000 ms, in the middle of the capture, so the switch is put off.
        // With 20 more loud frames the utterance still runs at 2000 ms; the second is then up, and
        // the capture is cut and reported as noise.
        await(devices->chooseInput(kMicB));
        // Twelve quiet frames are exactly the 600 ms needed. The clip then runs from 500 - 500 ms
        // to 1000 + 300 ms.
        frames(c.loudAfterChoice == 0 ? 12 : 0, kQuiet);
        frames(c.loudAfterChoice, kLoud);
        EXPECT_EQ(seen.size(), 2);
        EXPECT_EQ(seen.value(1), c.last);
        EXPECT_EQ(script->starts, (QList<std::optional<QString>>{kMicA.id, kMicB.id})) << "switched once";
        if (c.loudAfterChoice == 0)
            EXPECT_EQ(takePcm(), streamPart(0, 1300)) << "the switch came after the utterance";
        else
            EXPECT_TRUE(takePcm().isEmpty()) << "the cut utterance is dropped";
        await(mic->dispose());
        mic.reset();
    }
}

TEST_F(VoiceChatMicTest, AStreamEndingUnaskedSwitchesOnANamedInputAndClosesOnTheDefault)
{
    chooseFrom({kMicA}, kMicA);
    open();
    // The recorder ends its stream although nobody stopped it, as when a device goes away. On a
    // named input this leads to the default and a notice, not to the lost handler.
    script->endStream();
    EXPECT_EQ(script->starts, (QList<std::optional<QString>>{kMicA.id, std::nullopt}));
    EXPECT_EQ(notices, QList<DeviceNotice::Type>{DeviceNotice::FellBack});
    EXPECT_TRUE(lost.isEmpty());
    EXPECT_TRUE(script->feed(pcmAt(0, 800, kQuiet)));
    EXPECT_EQ(levels.size(), 1) << "the default is open";

    // Now on the default, an end closes the microphone and tells the lost handler.
    script->endStream();
    EXPECT_EQ(lost, QStringList{QStringLiteral("microphone stream ended")});
    EXPECT_EQ(script->starts.size(), 2);
    // Both ends print the line, the one that led to a switch as well as the one that closed the
    // microphone.
    EXPECT_EQ(printed().filter(QStringLiteral("voice chat mic: lost (StateError)")).size(), 2);
    clock.advance(10'000);
    EXPECT_EQ(script->starts.size(), 2) << "nothing restarts a closed microphone";
    EXPECT_EQ(devices->watchers(), 0) << "the devices are no longer watched";
}

TEST_F(VoiceChatMicTest, DisposingDuringAQueuedRestartLeavesNothingRunning)
{
    chooseFrom({kMicB}, kMicB);
    // The choice is taken back before opening, so the microphone starts on the default, while
    // kMicB stays listed and can be chosen later.
    await(devices->chooseInput(std::nullopt));
    open();
    // One frame is needed because the default input is watched for quiet only after its first
    // bytes.
    frames(1, kQuiet);
    auto gate = std::make_shared<ChainGate>();
    // The next start stays suspended at the gate, which holds open the moment in which the switch
    // and the dispose arrive.
    script->startGate = gate;
    clock.advance(1000); // the quiet restart waits for its stream
    ASSERT_EQ(script->starts.size(), 2);
    await(devices->chooseInput(kMicB)); // a switch queues behind it
    // Dispose is begun but not awaited before the gate opens: it queues behind the held restart,
    // and waiting for it here would never end.
    auto disposing = mic->dispose();
    gate->open();
    await(std::move(disposing));
    EXPECT_EQ(script->starts, (QList<std::optional<QString>>(2, std::nullopt))) << "the switch did nothing";
    // The restart still got its stream after dispose had been asked for, so that stream has to be
    // stopped, not merely forgotten.
    EXPECT_FALSE(script->stream) << "the late stream was stopped";
    EXPECT_TRUE(script->subscribed.empty());
    EXPECT_EQ(script->disposes, 1);
    EXPECT_EQ(devices->watchers(), 0);
    clock.advance(10'000);
    EXPECT_EQ(script->starts.size(), 2);
    await(mic->dispose());
    EXPECT_EQ(script->disposes, 1) << "the backend is disposed once";
}

// On the test rig's sound server, with the GStreamer recorder and real time.
class RealVoiceChatMicTest : public MicFixture {
protected:
    static QList<InputDevice> serverInputs()
    {
        QList<InputDevice> listed;
        const QString sources = sound_rig::pactl(
                                    {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})
                                    .value_or(QString());
        for (const QString &line : sources.split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            // The fields are separated by tabs and the second is the source's name. The check also
            // skips the empty piece after the last line break.
            if (fields.size() >= 2)
                listed << InputDevice{fields.at(1), fields.at(1), InputKind::unknown};
        }
        return listed;
    }
    void openOnTestMic()
    {
        devices = std::make_unique<AudioDevices>(std::make_unique<ListedInputs>(serverInputs), nullptr);
        listenToNotices();
        await(devices->refreshInputs());
        // The name serves as both id and label and the kind is unknown, exactly as serverInputs
        // builds its entries. Any difference would make the comparison below fail.
        const InputDevice testMic{QStringLiteral("testmic"), QStringLiteral("testmic"), InputKind::unknown};
        await(devices->chooseInput(testMic));
        ASSERT_EQ(devices->inputForOpen(), testMic);
        makeMic(noModel);
        // The rig's tone would start utterances by itself.
        mic->vad().setHoldToTalk(true);
        await(mic->start());
    }
    static void passRealTime(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        // The event loop runs during the wait, so the recorder's audio keeps arriving; a plain
        // sleep would hold it back. The limit of two seconds more leaves room for a slow machine.
        test::spinUntil([&] { return timer.elapsed() >= ms; }, ms + 2000);
    }
};

TEST_F(RealVoiceChatMicTest, AHeldUtteranceOfTwoSecondsIsASixteenKilohertzMonoWav)
{
    REQUIRE_SOUND_SERVER();
    openOnTestMic();
    mic->holdStart();
    passRealTime(2000);
    // The hold is never ended: taking the clip closes the running capture and gives what there is
    // so far.
    const std::optional<RecordedClip> clip = await(mic->takeClip());
    ASSERT_TRUE(clip);
    EXPECT_EQ(QFileInfo(clip->path).absolutePath(), QDir(voiceClipDir()).absolutePath());
    // Real audio does not keep step with the timer exactly, so the length may differ by 400 ms.
    EXPECT_NEAR(clip->durationMs, 2000, 400);
    QProcess ffprobe;
    // ffprobe reads the file independently of wavOfPcm16, so an error shared by the writer and the
    // tests above would show here.
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name,sample_rate,channels:format=duration"), QStringLiteral("-of"),
                   QStringLiteral("default=noprint_wrappers=1"), clip->path});
    ASSERT_TRUE(ffprobe.waitForFinished(10'000));
    const QStringList probed = QString::fromUtf8(ffprobe.readAllStandardOutput()).split(QLatin1Char('\n'));
    EXPECT_TRUE(probed.contains(QStringLiteral("codec_name=pcm_s16le"))) << probed.join(' ').toStdString();
    EXPECT_TRUE(probed.contains(QStringLiteral("sample_rate=16000")));
    EXPECT_TRUE(probed.contains(QStringLiteral("channels=1")));
    const QStringList duration = probed.filter(QStringLiteral("duration="));
    ASSERT_EQ(duration.size(), 1);
    // The text "duration=" is nine characters long, and the number of seconds follows it.
    EXPECT_NEAR(duration.first().mid(9).toDouble(), clip->durationMs / 1000.0, 0.01);
}

TEST_F(RealVoiceChatMicTest, UnpluggingTheChosenMicrophoneSwitchesToTheDefault)
{
    REQUIRE_SOUND_SERVER();
    openOnTestMic();
    mic->holdStart();
    // Ten frames are half a second of audio, so the capture is well under way when the source
    // disappears.
    ASSERT_TRUE(test::spinUntil([&] { return levels.size() >= 10; }));
    sound_rig::Unplugged unplugged(QStringLiteral("source_name=testmic"));
    ASSERT_TRUE(unplugged.unplugged);
    // Both conditions are needed: the notice tells of the fall back to the default, and the end of
    // the capture shows that the interrupted utterance was closed.
    ASSERT_TRUE(test::spinUntil([&] { return !notices.isEmpty() && !mic->capturing(); }, 8000));
    // Frames flow again, from the default.
    const qsizetype before = levels.size();
    EXPECT_TRUE(test::spinUntil([&] { return levels.size() >= before + 10; }, 8000));
    EXPECT_EQ(notices, QList<DeviceNotice::Type>{DeviceNotice::FellBack});
    EXPECT_TRUE(lost.isEmpty());
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_TRUE(seen.last().startsWith(QStringLiteral("VadNoise("))) << "the cut utterance was dropped";
    // The microphone is disposed before the source returns, so plugging it back cannot set off
    // another switch.
    await(mic->dispose());
    mic.reset();
    EXPECT_TRUE(unplugged.plugBack());
}

} // namespace voice_chat_mic_test
} // namespace doz
