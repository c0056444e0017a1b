// The call devices against the private sound server of the test run (its speakers spk1 "Loa-1" and
// spk2 "Loa-2", its microphone testmic and the monitors of the speakers), listed by GStreamer's
// device monitor as calls list them.

#include "base/await_gate.h"
#include "calls/call_devices.h"
#include "calls/webrtc_peer.h"
#include "engine/clock.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace doz {
namespace {

using test::await;
using test::spinUntil;

// What the media player and the recorder list: the registry's side of the same server.
class ListedBackend final : public AudioDeviceBackend {
public:
    QList<InputDevice> inputs;
    QList<OutputEntry> speakers;
    std::shared_ptr<OutputListener> listener;

    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        QList<InputDevice> listed = inputs;
        co_return listed;
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener> to) override
    {
        listener = std::move(to);
        return std::make_unique<OutputSubscription>();
    }
};

// The real media, with selections that can be held open as a sound server that stopped answering
// would hold them, and listings counted.
class HeldMedia final : public WebrtcMedia {
public:
    explicit HeldMedia(std::shared_ptr<WebrtcMedia> real) : real(std::move(real)) {}
    std::shared_ptr<WebrtcMedia> real;
    bool hang = false;
    int listings = 0;
    QStringList selected;

    QCoro::Task<QList<MediaDevice>> enumerateDevices() override
    {
        ++listings;
        return real->enumerateDevices();
    }
    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString> mic) override
    {
        return real->getUserMedia(mic);
    }
    QCoro::Task<> selectInput(QString id) override
    {
        co_await held();
        selected << QStringLiteral("in:") + id;
    }
    QCoro::Task<> selectOutput(QString id) override
    {
        co_await held();
        selected << QStringLiteral("out:") + id;
        co_await real->selectOutput(id);
    }

private:
    QCoro::Task<> held()
    {
        if (!hang)
            co_return;
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        co_await gate->wait();
    }

public:
    // The server answers at last: what still waits goes on (and finds the devices gone).
    void answer()
    {
        for (const std::shared_ptr<Gate> &gate : std::exchange(gates, {}))
            gate->open();
    }

private:
    std::vector<std::shared_ptr<Gate>> gates;
};

class CallDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
            if (qgetenv("CI") == "true")
                FAIL() << "the test run's sound server is not running";
            GTEST_SKIP() << "needs the test run's sound server (scripts/test)";
        }
        auto owned = std::make_unique<ListedBackend>();
        backend = owned.get();
        backend->inputs = {{QStringLiteral("testmic"), QStringLiteral("Mic-test"), InputKind::unknown},
                           {QStringLiteral("spk1.monitor"), QStringLiteral("Monitor of Loa-1"), InputKind::unknown}};
        registry = std::make_unique<AudioDevices>(std::move(owned), nullptr);
        stopWatch = registry->watch();
        await(registry->refreshInputs());
        media = std::make_shared<HeldMedia>(makeWebrtcMedia());
        devices = std::make_unique<CallDevices>(registry.get(), media);
        devices->log = [this](const QString &line) { logged << line; };
    }
    void TearDown() override
    {
        devices.reset();
        if (media)
            media->answer();
        if (stopWatch)
            stopWatch();
    }
    void listOutputs(const QList<OutputEntry> &entries)
    {
        ASSERT_TRUE(backend->listener);
        backend->listener->listed(entries);
    }

    // The one-second bound of a reapply runs on this clock, so a device listing slowed by a busy
    // machine is never abandoned unless a test says so.
    ManualClock clock;
    ScopedClock useClock{clock};
    ListedBackend *backend = nullptr;
    std::unique_ptr<AudioDevices> registry;
    std::function<void()> stopWatch;
    std::shared_ptr<HeldMedia> media;
    std::unique_ptr<CallDevices> devices;
    QStringList logged;
};

TEST_F(CallDevicesTest, ASavedSpeakerIsFoundByTheIdAfterItsPrefixThenByItsSavedLabel)
{
    struct Case {
        const char *name;
        const char *label;
    };
    for (const Case &c : {Case{"pulse/spk2", "Loa-2"}, Case{"pulse/a-name-the-server-no-longer-has", "Loa-2"}}) {
        const OutputEntry saved{QString::fromLatin1(c.name), QString::fromUtf8(c.label)};
        listOutputs({{QStringLiteral("pulse/spk1"), QStringLiteral("Loa-1")}, saved});
        await(registry->chooseOutput(saved));
        ASSERT_EQ(registry->outputForPlay(), saved.name);
        await(devices->reapply());
        EXPECT_EQ(devices->appliedSpeaker(), QStringLiteral("spk2")) << c.name;
    }
}

TEST_F(CallDevicesTest, AMonitorInputIsNeverOpened)
{
    // The saved microphone is gone from the server, whose default input is a speaker's monitor.
    const InputDevice gone{QStringLiteral("alsa_input.usb-gone"), QStringLiteral("Gone"), InputKind::usb};
    backend->inputs.append(gone);
    await(registry->refreshInputs());
    await(registry->chooseInput(gone));
    ASSERT_EQ(registry->inputForOpen(), gone);
    devices->osDefaultAudioDevice = [](bool input, WindowsAudioRole) -> std::optional<QString> {
        return input ? std::optional<QString>(QStringLiteral("spk1.monitor")) : std::nullopt;
    };
    std::shared_ptr<MicStream> mic = await(devices->openMic());
    ASSERT_TRUE(mic);
    mic->stop();
    ASSERT_TRUE(devices->appliedMic());
    EXPECT_EQ(*devices->appliedMic(), QStringLiteral("testmic"));
}

TEST_F(CallDevicesTest, AHangingSelectionIsAbandonedAfterASecondAndTheNextChangeSelectsBoth)
{
    const OutputEntry spk2{QStringLiteral("pulse/spk2"), QStringLiteral("Loa-2")};
    listOutputs({spk2});
    await(registry->chooseOutput(spk2));
    await(
        registry->chooseInput(InputDevice{QStringLiteral("testmic"), QStringLiteral("Mic-test"), InputKind::unknown}));

    media->hang = true;
    bool done = false;
    auto run = [](CallDevices &devices, bool &done) -> QCoro::Task<> {
        co_await devices.reapply();
        done = true;
    };
    auto reapplying = run(*devices, done);
    ASSERT_TRUE(spinUntil([&] { return media->listings == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(done);
    clock.advance(CallDevices::kReapplyMs);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_TRUE(logged.back().startsWith(QStringLiteral("calls: audio devices reapply over 1000 ms (")))
        << logged.back().toStdString();
    EXPECT_FALSE(devices->appliedMic());
    EXPECT_FALSE(devices->appliedSpeaker());

    media->hang = false;
    const std::function<void()> stop = devices->follow();
    emit registry->changed();
    EXPECT_TRUE(spinUntil([&] { return devices->appliedMic() && devices->appliedSpeaker(); }));
    EXPECT_EQ(devices->appliedMic(), QStringLiteral("testmic"));
    EXPECT_EQ(devices->appliedSpeaker(), QStringLiteral("spk2"));
    stop();
}

TEST_F(CallDevicesTest, TwoChangesDuringOneFollowStepMakeExactlyOneMore)
{
    const std::function<void()> stop = devices->follow();
    emit registry->changed();
    ASSERT_EQ(media->listings, 1); // the step is listing on the pool
    emit registry->changed();
    emit registry->changed();
    ASSERT_TRUE(spinUntil([&] { return media->listings == 2; }));
    // Both selections of the repeat are done once the step ends; nothing else comes.
    ASSERT_TRUE(test::spinUntilQuiet([&] { return media->listings + int(media->selected.size()); }, 100, 3000));
    EXPECT_EQ(media->listings, 2);
    stop();
}

TEST(CallCodecs, RedundantAudioGoesFirstOnlyWhenAsked)
{
    const QStringList caps{QStringLiteral("audio/opus"), QStringLiteral("audio/red"),
                           QStringLiteral("audio/telephone-event")};
    EXPECT_EQ(codecOrder(caps, true), (QStringList{QStringLiteral("audio/red"), QStringLiteral("audio/opus"),
                                                   QStringLiteral("audio/telephone-event")}));
    EXPECT_EQ(codecOrder(caps, false), caps);
    EXPECT_EQ(codecOrder({QStringLiteral("AUDIO/RED"), QStringLiteral("audio/Opus")}, false),
              (QStringList{QStringLiteral("audio/Opus"), QStringLiteral("AUDIO/RED")}));
}

} // namespace
} // namespace doz
