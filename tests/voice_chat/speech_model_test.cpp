/*
 * Checks speech detection from the model's file up to the printed signals. Recordings are cut into
 * frames, VoiceFeatures gives each a loudness and a voiced flag, and Vad turns those into speech
 * starts and ends; in the other direction, the detector's state decides whether the gate lets the
 * model run. The model carries state from chunk to chunk, so the order of process and resetState
 * calls matters throughout. Loading goes through the global asset root and debug sink, which the
 * load fixture sets and clears again. Where no model can be loaded, the same path runs on loudness
 * alone.
 */
#include "voice_chat/speech_model.h"

#include "base/asset_paths.h"
#include "base/debug_log.h"
#include "voice_chat/vad.h"
#include "voice_chat/vad_fixtures.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <qcoro/qcorotask.h>

using namespace doz;
using namespace doz::vadtest;

namespace {

// One frame is 800 samples of two bytes, which is 50 ms at 16 kHz.
constexpr int kFrameBytes = 1600;

// The debug sink and the tests share this one list; it lives for the whole run, so the fixture has
// to clear it.
QStringList &modelPrinted()
{
    static QStringList lines;
    return lines;
}

// Runs a recording through the microphone's path: features gated as the microphone gates them, then
// the detector. Returns the printed signals.
QStringList detect(const QByteArray &pcm, std::shared_ptr<SpeechModel> model)
{
    Vad vad;
    // Must come before the model is moved into the features: the pointer is empty afterwards and
    // the detector would be told there is no model.
    vad.setModelPresent(bool(model));
    VoiceFeatures features(std::move(model));
    QStringList seen;
    // A tail shorter than a whole frame is left out.
    for (qsizetype at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes) {
        // The gate asks the detector as it stood before this frame: open while speech is being
        // captured, or from 6 dB over the noise floor. With a floor of -70 it opens at -64.
        const VoiceFrame frame = features.analyze(QByteArrayView(pcm).sliced(at, kFrameBytes), [&](double level) {
            return vad.capturing() || level >= vad.noiseFloor() + 6;
        });
        for (const VadSignal &s : vad.add(frame.level, frame.voiced))
            seen << toString(s);
    }
    return seen;
}

// Noise from a fixed seed, so a test that asks twice gets the same samples. The amplitude is the
// standard deviation as a share of full scale; at 0.3 some samples exceed the range, and the clamp
// keeps the cast to 16 bits defined.
QByteArray randomPcm(unsigned seed, int samples, double amplitude = 0.3)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, amplitude);
    QByteArray pcm(samples * 2, '\0');
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(std::clamp(noise(random) * 32767, -32768.0, 32767.0)), pcm.data() + 2 * i);
    return pcm;
}

} // namespace

TEST(SileroVadTest, AgreesWithTheReferenceOnEveryChunkOfEveryFixture)
{
    const QJsonObject reference = QJsonDocument::fromJson(readWhole(fixturePath("vad_reference.json"))).object();
    ASSERT_EQ(reference.size(), 5);
    SileroVad model(realWeights());
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        const std::vector<float> samples = samplesOf(fixturePcm(it.key()));
        const QJsonArray expected = it.value().toArray();
        // Only whole chunks count: the integer division drops a shorter tail, and the reference
        // must hold one value for each chunk left.
        ASSERT_EQ(qsizetype(samples.size() / SpeechModel::kChunk), expected.size()) << it.key().toStdString();
        // Each recording starts from a fresh state, or the end of the one before would shift its
        // first probabilities.
        model.resetState();
        for (qsizetype c = 0; c < expected.size(); ++c) {
            const double p = model.process(samples.data() + c * SpeechModel::kChunk);
            ASSERT_NEAR(p, expected[c].toDouble(), 1e-4) << it.key().toStdString() << " chunk " << c;
        }
    }
}

TEST(SileroVadTest, RefusesWhatIsNotAVersion5File)
{
    const QByteArray good = randomWeights(1);
    QByteArray magic = good;
    magic[3] = 'E';
    QByteArray version = good;
    // The version is a little-endian 32-bit number at byte 4, after the magic.
    qToLittleEndian<quint32>(4, version.data() + 4);
    // A file one byte short, one byte long, with a changed magic, of version 4, and empty: each
    // must be refused with the same message.
    for (const QByteArray &bad : {good.left(good.size() - 1), good + '\0', magic, version, QByteArray()}) {
        try {
            SileroVad model(bad);
            ADD_FAILURE() << "accepted a file of " << bad.size() << " bytes";
        } catch (const SpeechModelFormatError &e) {
            EXPECT_STREQ(e.what(), "Silero VAD weights: not a v5 16 kHz file");
        }
    }
    // The undamaged bytes load, so the refusals above come from the damage and not from the random
    // weights.
    EXPECT_NO_THROW(SileroVad{good});
}

TEST(SileroVadTest, TheStateCarriesOnUntilReset)
{
    // The same chunk gives another answer the second time because the state has moved on. After a
    // reset the first answer returns exactly, not just nearly.
    SileroVad model(randomWeights(7));
    const std::vector<float> chunk = samplesOf(randomPcm(3, SpeechModel::kChunk));
    const double first = model.process(chunk.data());
    const double second = model.process(chunk.data());
    EXPECT_GT(std::abs(first - second), 1e-6);
    model.resetState();
    EXPECT_EQ(model.process(chunk.data()), first);
}

TEST(VoiceFeaturesTest, AGateOpeningAfterAClosedChunkResetsAndPrimesWithTheLastThreeChunks)
{
    const QByteArray weights = randomWeights(11);
    auto model = makeSpeechModel(weights);
    // A second model on the same weights, driven by hand. It has its own state, so it can work out
    // the expected values without disturbing the model under test.
    SileroVad replay(weights);
    VoiceFeatures features(model);
    // Five frames hold 4000 samples, and chunks of 512 do not line up with frames of 800: three
    // frames complete four chunks, the fourth frame two more and the fifth one.
    const QByteArray pcm = randomPcm(5, 5 * 800);
    const std::vector<float> s = samplesOf(pcm);
    auto frame = [&](int k, bool open) {
        return features.analyze(QByteArrayView(pcm).sliced(k * kFrameBytes, kFrameBytes),
                                [open](double) { return open; });
    };
    auto chunk = [&](int n) { return s.data() + n * SpeechModel::kChunk; };

    // Three closed frames complete chunks 0..3 and run nothing; the state is left dirty on purpose.
    model->process(chunk(4));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(frame(k, false).probability, -1);
    // Only runs made by the features are counted, so the direct process call above does not show
    // here.
    EXPECT_EQ(features.runCount(), 0);

    // Frame 3 completes chunks 4 and 5: the first is primed with chunks 1..3 from a fresh state.
    replay.resetState();
    // The answers to the priming chunks are dropped; they matter only for the state they leave
    // behind.
    for (int n = 1; n <= 3; ++n)
        replay.process(chunk(n));
    const double p4 = replay.process(chunk(4));
    const double p5 = replay.process(chunk(5));
    const VoiceFrame opened = frame(3, true);
    // A frame that completes two chunks reports the higher of their probabilities.
    EXPECT_EQ(opened.probability, std::max(p4, p5));
    EXPECT_EQ(opened.voiced, opened.probability >= 0.6);
    // Three priming runs and the frame's own two.
    EXPECT_EQ(features.runCount(), 5);

    // The next open frame carries straight on.
    EXPECT_EQ(frame(4, true).probability, replay.process(chunk(6)));
    EXPECT_EQ(features.runCount(), 6);
}

TEST(VoiceFeaturesTest, FramesAndTheirPrintedForms)
{
    VoiceFeatures features(makeSpeechModel(randomWeights(2)));
    // No samples at all give the lowest level, -100, and a probability of -1, which stands for a
    // model that was not run.
    const VoiceFrame empty = features.analyze(QByteArrayView(), [](double) { return true; });
    EXPECT_EQ(empty.level, -100);
    EXPECT_EQ(empty.probability, -1);
    EXPECT_FALSE(empty.voiced);
    EXPECT_EQ(empty.toString(), "VoiceFrame(-100.0 dB, p -1.00)");
    EXPECT_EQ((VoiceFrame{-23.44, 0.912, true}.toString()), "VoiceFrame(-23.4 dB, p 0.91, voice)");

    // Without a model loudness decides: every frame is voiced, nothing is evaluated.
    VoiceFeatures loudnessOnly(nullptr);
    const VoiceFrame quiet = loudnessOnly.analyze(QByteArray(kFrameBytes, '\0'), [](double) { return true; });
    EXPECT_EQ(quiet.toString(), "VoiceFrame(-100.0 dB, p -1.00, voice)");
}

class SpeechModelLoadTest : public ::testing::Test {
protected:
    // The vad folder is made but left empty, so the first load finds no file.
    SpeechModelLoadTest()
    {
        modelPrinted().clear();
        setDebugPrintSink([](const QString &line) { modelPrinted().append(line); });
        setAssetRoot(root.path());
        QDir(root.path()).mkpath(QStringLiteral("vad"));
    }
    // Undoes the global settings while the temporary folder still exists, as members are destroyed
    // after this body.
    ~SpeechModelLoadTest() override
    {
        setAssetRoot({});
        setDebugPrintSink(nullptr);
    }
    // A failed open ends only this helper, and the calling test goes on. The file is closed on
    // return, so a load that follows sees all the bytes.
    void writeWeights(const QByteArray &bytes)
    {
        QFile file(root.filePath(QStringLiteral("vad/silero_vad_16k.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QTemporaryDir root;
};

TEST_F(SpeechModelLoadTest, AFailedLoadIsLoggedAnsweredWithNoneAndTriedAgain)
{
    std::shared_ptr<SpeechModel> none = QCoro::waitFor(loadSpeechModel());
    EXPECT_EQ(none, nullptr);
    // One byte short: the file can be read now but is refused for its format, which gives the
    // second of the two log lines.
    writeWeights(randomWeights(4).left(SileroVad::kFileBytes - 1));
    EXPECT_EQ(QCoro::waitFor(loadSpeechModel()), nullptr);
    flushDebugPrint();
    EXPECT_EQ(
        modelPrinted(),
        QStringList(
            {QStringLiteral("zazazid: voice chat: no speech model (doz::SpeechModelUnreadable) — loudness only"),
             QStringLiteral("zazazid: voice chat: no speech model (doz::SpeechModelFormatError) — loudness only")}));

    // Loudness only: the start needs 12 dB over the floor, and every frame votes for speech.
    QStringList seen;
    Vad vad;
    vad.setModelPresent(bool(none));
    VoiceFeatures features(none);
    // Samples alternate between plus and minus the amplitude, so the loudness is that of the
    // amplitude itself: 103.6 is cut to 103, and 103 of 32768 is about -50 dB.
    auto frames = [&](int count, double amplitude) {
        QByteArray pcm(kFrameBytes, '\0');
        for (int i = 0; i < kFrameBytes / 2; ++i)
            qToLittleEndian<qint16>(qint16(i % 2 ? amplitude : -amplitude), pcm.data() + 2 * i);
        for (int k = 0; k < count; ++k) {
            const VoiceFrame frame = features.analyze(pcm, [](double) { return true; });
            EXPECT_TRUE(frame.voiced);
            for (const VadSignal &s : vad.add(frame.level, frame.voiced))
                seen << toString(s);
        }
    };
    frames(40, 3.3);  // -80 dB
    frames(10, 29.2); // -61 dB: floor + 9
    EXPECT_TRUE(seen.isEmpty());
    frames(5, 103.6); // -50 dB
    // 55 frames of 50 ms end at 2750, and the loud run began after the first 50 frames, at 2500.
    EXPECT_EQ(seen, QStringList{"VadSpeechStart(at 2750, onset 2500)"});

    // The asset mended, the next call loads it; calls after that share the read bytes.
    writeWeights(randomWeights(4));
    auto first = QCoro::waitFor(loadSpeechModel());
    ASSERT_NE(first, nullptr);
    // With the file gone, the next load can succeed only from bytes kept in memory.
    QFile::remove(root.filePath(QStringLiteral("vad/silero_vad_16k.bin")));
    auto second = QCoro::waitFor(loadSpeechModel());
    ASSERT_NE(second, nullptr);
    // Two separate models, so the running state of one listener cannot leak into another's.
    EXPECT_NE(first, second);
}

TEST(SpeechDetectionTest, RealWeightsFindTheSpeechAndTellTheDoorSlamFromIt)
{
    auto model = makeSpeechModel(realWeights());
    const QStringList speech = detect(fixturePcm("vad_speech.wav"), model);
    ASSERT_EQ(speech.size(), 2) << speech.join(", ").toStdString();
    EXPECT_TRUE(speech[0].startsWith("VadSpeechStart("));
    EXPECT_TRUE(speech[1].startsWith("VadSpeechEnd("));

    const QByteArray door = fixturePcm("vad_door.wav");
    // By loudness alone the slam counts as speech and gives a start and an end; with the model the
    // same recording gives no signal.
    const QStringList loudness = detect(door, nullptr);
    ASSERT_EQ(loudness.size(), 2) << loudness.join(", ").toStdString();
    EXPECT_TRUE(loudness[1].startsWith("VadSpeechEnd("));
    EXPECT_EQ(detect(door, model), QStringList());
}
