// The real device lists against the private sound server that scripts/test starts (speakers "spk1"
// and "spk2", a microphone "testmic" over the null sink "feed"), and a playing video's claim on the
// speaker count.

#include "voice/ui/voice_backends.h"
#include "voice/ui/voice_parts.h"

#include "engine/clock.h"
#include "keyring/local_store.h"
#include "media/ui/video_engine.h"
#include "support/test_helpers.h"
#include "voice/sound_rig.h"

#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace voice_devices_test {

using test::await;

using sound_rig::Unplugged;

// Finishes every switch at once and keeps the names in call order, so a test can read where the
// players were last sent and whether they were sent anywhere at all.
class RecordingSink final : public AudioOutputSink {
public:
    QCoro::Task<bool> setOutput(std::optional<QString> name) override
    {
        // An absent name means the default output. Writing it down as "auto" keeps that call apart
        // from no call, which leaves the list empty.
        set << name.value_or(QStringLiteral("auto"));
        co_return true;
    }
    QStringList set;
};

// Gives an exact count rather than a yes or no, so a wait for 1 also fails if the same notice
// comes twice before it is seen.
int countOf(const QSignalSpy &spy, DeviceNotice::Type type)
{
    int n = 0;
    for (const QList<QVariant> &args : spy)
        n += args.at(0).value<DeviceNotice>().type == type;
    return n;
}

// Hands back a copy, so the result stays usable after a later refresh replaces the list; nullopt
// when the id is not listed.
std::optional<InputDevice> listed(const AudioDevices &devices, const QString &id)
{
    for (const InputDevice &device : devices.inputs())
        if (device.id == id)
            return device;
    return std::nullopt;
}

TEST(RealAudioDevicesTest, TheServersMicrophoneIsListedAndItsMonitorsAreNot)
{
    REQUIRE_SOUND_SERVER();
    RealAudioDeviceBackend backend;
    const QList<InputDevice> inputs = await(backend.listInputs());
    QStringList ids;
    for (const InputDevice &device : inputs)
        ids << device.id;
    EXPECT_TRUE(ids.contains(QStringLiteral("testmic"))) << ids.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(ids.contains(QStringLiteral("spk1.monitor")));
    EXPECT_FALSE(ids.contains(QStringLiteral("feed.monitor")));
}

TEST(RealAudioDevicesTest, AnUnpluggedMicrophoneFallsBackWithinOnePollAndIsReusedWhenItReturns)
{
    REQUIRE_SOUND_SERVER();
    ManualClock clock;
    // The manual clock must be in place before the devices are built, since their poll is driven
    // by clock.advance below.
    ScopedClock scope(clock);
    MemoryStore store;
    AudioDevices devices(std::make_unique<RealAudioDeviceBackend>(), &store);
    QSignalSpy notices(&devices, &AudioDevices::noticed);
    await(devices.load());
    await(devices.refreshInputs());
    const std::optional<InputDevice> mic = listed(devices, QStringLiteral("testmic"));
    ASSERT_TRUE(mic);
    await(devices.chooseInput(mic));
    // Polling lasts from here until stop() is called at the end of the test.
    const auto stop = devices.watch();

    Unplugged unplugged(QStringLiteral("source_name=testmic"));
    ASSERT_TRUE(unplugged.unplugged);
    // The clock moves by hand but the sound server answers in real time, so one poll interval is
    // stepped and the result is then waited for, up to 10 seconds.
    clock.advance(AudioDevices::kPollMs);
    ASSERT_TRUE(test::spinUntil([&] { return countOf(notices, DeviceNotice::FellBack) == 1; }, 10'000));
    EXPECT_FALSE(devices.inputForOpen());

    ASSERT_TRUE(unplugged.plugBack());
    clock.advance(AudioDevices::kPollMs);
    ASSERT_TRUE(test::spinUntil([&] { return countOf(notices, DeviceNotice::Reused) == 1; }, 10'000));
    ASSERT_TRUE(devices.inputForOpen());
    EXPECT_EQ(devices.inputForOpen()->id, QStringLiteral("testmic"));
    stop();
}

TEST(RealAudioDevicesTest, UnpluggingTheChosenSpeakerSendsThePlayersToTheDefault)
{
    REQUIRE_SOUND_SERVER();
    MemoryStore store;
    AudioDevices devices(std::make_unique<RealAudioDeviceBackend>(), &store);
    QSignalSpy notices(&devices, &AudioDevices::noticed);
    await(devices.load());
    RecordingSink sink;
    const auto detachSink = devices.attachOutput(&sink);
    // Looks in the current list on every call, because the outputs arrive some time after load()
    // and the wait below has to see them come.
    auto speaker = [&](const QString &name) -> std::optional<OutputEntry> {
        for (const OutputEntry &entry : devices.outputs())
            if (entry.name == name)
                return entry;
        return std::nullopt;
    };
    ASSERT_TRUE(test::spinUntil([&] { return speaker(QStringLiteral("pulse/spk1")).has_value(); }, 10'000));
    // The default is no entry of its own in the list: it is chosen by having no named speaker, and
    // the sink hears of it as a null name.
    EXPECT_FALSE(speaker(QStringLiteral("auto")));
    await(devices.chooseOutput(speaker(QStringLiteral("pulse/spk1"))));
    ASSERT_TRUE(test::spinUntil([&] { return !sink.set.isEmpty() && sink.set.last() == QLatin1String("pulse/spk1"); }));

    Unplugged unplugged(QStringLiteral("sink_name=spk1"));
    ASSERT_TRUE(unplugged.unplugged);
    ASSERT_TRUE(test::spinUntil([&] { return countOf(notices, DeviceNotice::FellBack) == 1; }, 10'000));
    EXPECT_EQ(sink.set.last(), QStringLiteral("auto"));
    EXPECT_FALSE(devices.outputForPlay());
    // The sink is declared after the devices and so is destroyed before them; its pointer has to
    // be withdrawn while it still exists.
    detachSink();
}

// An engine that plays and pauses as it is told.
class QuietEngine final : public VideoEngine {
public:
    QuietEngine() : _status(new VideoStatusValue(this)) {}
    QCoro::Task<> open(QString, HeaderList, Micros, bool play) override
    {
        set(play);
        co_return;
    }
    QCoro::Task<> play() override
    {
        set(true);
        co_return;
    }
    QCoro::Task<> pause() override
    {
        set(false);
        co_return;
    }
    QCoro::Task<> seek(Micros) override { co_return; }
    QCoro::Task<> setMuted(bool) override { co_return; }
    QWidget *view() override { return new QWidget; }
    VideoStatusValue &status() override { return *_status; }
    QCoro::Task<> dispose() override { co_return; }

private:
    // Copies the current status with the playing flag replaced, so the other status fields keep
    // their values.
    void set(bool playing) { _status->set(_status->value().copyWith({.playing = playing})); }
    VideoStatusValue *_status;
};

// Follows the count through 1, 1, 0, 1, 0: play on a video already playing adds no second use, and
// dispose gives the use back even though no pause came first.
TEST(VideoAudioClaimTest, APlayingVideoHoldsOneUseOfTheSpeaker)
{
    // Declared before the engine, so the counter outlives the claim that refers to it.
    AppAudioOutput output;
    GuardedVideoEngine engine(std::make_unique<QuietEngine>(), videoAudioClaim(output));
    await(engine.open(QStringLiteral("https://example.invalid/v.mp4"), {}, Micros(0), true));
    EXPECT_EQ(output.activeUsers(), 1);
    await(engine.play());
    EXPECT_EQ(output.activeUsers(), 1);
    await(engine.pause());
    EXPECT_EQ(output.activeUsers(), 0);
    await(engine.play());
    EXPECT_EQ(output.activeUsers(), 1);
    await(engine.dispose());
    EXPECT_EQ(output.activeUsers(), 0);
}

} // namespace voice_devices_test
} // namespace doz
