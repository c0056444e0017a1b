// The room's audio on real GStreamer: a tone source sends through the echo canceller, the encoder and
// the encryption, its packets go into a second room's receive chain, and what that room plays is
// listened to for the tone (Goertzel) while keys come, go wrong and frames break.

#include "calls/call_devices.h"
#include "calls/webrtc_peer.h"
#include "media/gst/gst_api.h"
#include "media/gst/gst_runtime.h"
#include "media_room/audio_pipelines.h"
#include "media_room/frame_cryptor.h"
#include "support/test_helpers.h"
#include "tone_share.h"

#include <QByteArray>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

namespace doz {
namespace {

using test::await;
using test::spinUntil;
using test::toneShare;
using ::testing::ElementsAre;

// The one identity that talks in these tests. Its last two characters, a1, are what told records
// and what state() builds, so the three have to change together.
const QString kTalker = QStringLiteral("p_00000000000000a1");
const QString kRoomText = QString::fromLatin1(
    QByteArray(32, 0x42).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
// Its frame key (PBKDF2 is slow under the sanitizer: the cases that are not about it take it whole).
const QByteArray kFrameKey = QByteArray::fromHex("f9525a36b1e7ebd19796cb0e31c0705f");
// Sixteen bytes like kFrameKey, so it goes into the key table as a usable key and the mismatch
// shows only when a frame is opened: decryptionFailed, not missingKey.
const QByteArray kWrongKey(16, 0x43);
constexpr int kRate = 48000;
// At kRate with one channel, 4800 samples hold 44 whole cycles of the 440 Hz tone.
constexpr std::size_t kWindow = 4800; // 100 ms

const GstApi &G()
{
    return gstApi();
}

// Counts the buffers that pass a pad.
void countBuffers(GstPad *pad, std::atomic<int> &count)
{
    // The callback runs on the streaming thread that pushes the buffer, hence the atomic counter.
    // GST_PAD_PROBE_OK lets the buffer go on, so counting does not disturb the flow.
    G().gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
            ++*static_cast<std::atomic<int> *>(data);
            return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
}

// Carries one room's packets into the other room's receive chain, changing them on the way if asked.
struct Wire {
    // Guards change alone: the counters are atomics, and into is set before the first packet can
    // come.
    std::mutex lock;
    // Runs on the sending room's streaming thread with lock held, so it must not call the
    // fixture's change(), which takes the same lock. Empty means packets pass as they are.
    std::function<void(QByteArray &)> change;
    std::atomic<int> carried{0};
    // The audio level the last packet carries for the audio-level header (-dBov), -1: none.
    std::atomic<int> level{-1};
    // Borrowed: the receiving pipeline owns the appsrc once it is added to that bin, so sending
    // has to stop before that pipeline goes.
    GstElement *into = nullptr;

    // The appsink's new-sample callback. Only the bytes cross over: they are copied out, changed
    // if asked, and pushed in a new buffer, so timestamps and metadata of the sending side stay
    // behind.
    static GstFlowReturn carry(GstAppSink *sink, gpointer data)
    {
        auto *wire = static_cast<Wire *>(data);
        GstSample *sample = G().gst_app_sink_pull_sample(sink);
        // A null sample means the sink has stopped or reached its end, so there is nothing to
        // carry.
        if (!sample)
            return GST_FLOW_OK;
        QByteArray packet;
        GstBuffer *buffer = G().gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && G().gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // This constructor copies the bytes, so the packet outlives the unmap and the release
            // of the sample below.
            packet = QByteArray(reinterpret_cast<const char *>(map.data), qsizetype(map.size));
            G().gst_buffer_unmap(buffer, &map);
        }
        // Read before the sample is released, because the metadata lives on its buffer.
        const GstAudioLevelMeta *level = buffer ? gst_buffer_get_audio_level_meta(buffer) : nullptr;
        wire->level = level ? int(level->level) : -1;
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
        {
            // Held for the change only and not for the push, so a test swapping the function never
            // waits on the receiving pipeline.
            const std::lock_guard guard(wire->lock);
            if (wire->change)
                wire->change(packet);
        }
        // Allocated after the change, so a change may also make the packet longer or shorter.
        GstBuffer *copy = G().gst_buffer_new_allocate(nullptr, gsize(packet.size()), nullptr);
        if (G().gst_buffer_map(copy, &map, GST_MAP_WRITE)) {
            std::copy(packet.begin(), packet.end(), map.data);
            G().gst_buffer_unmap(copy, &map);
        }
        // The push takes over the reference to copy, which is why it is not released here.
        G().gst_app_src_push_buffer(reinterpret_cast<GstAppSrc *>(wire->into), copy);
        // Counted after the push, so a test that sees the number rise knows the packet was already
        // handed over.
        ++wire->carried;
        return GST_FLOW_OK;
    }
};

// What the receiving room plays.
struct Heard {
    std::mutex lock;
    // Only ever appended to, so a size() taken earlier stays a valid mark for since() and
    // toneAfter(). Written on the streaming thread and read by the test, both under lock.
    std::vector<std::int16_t> samples;

    static GstFlowReturn take(GstAppSink *sink, gpointer data)
    {
        auto *heard = static_cast<Heard *>(data);
        GstSample *sample = G().gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstBuffer *buffer = G().gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && G().gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *pcm = reinterpret_cast<const std::int16_t *>(map.data);
            const std::lock_guard guard(heard->lock);
            // The map's size is in bytes: 1920 bytes, for example, add 960 samples.
            heard->samples.insert(heard->samples.end(), pcm, pcm + map.size / sizeof(std::int16_t));
            G().gst_buffer_unmap(buffer, &map);
        }
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
        return GST_FLOW_OK;
    }
    std::size_t size()
    {
        const std::lock_guard guard(lock);
        return samples.size();
    }
    // The samples from index on.
    std::vector<std::int16_t> since(std::size_t from)
    {
        const std::lock_guard guard(lock);
        // The clamp turns a mark past the end into an empty result instead of an iterator beyond
        // the vector.
        return std::vector<std::int16_t>(samples.begin() + std::ptrdiff_t(std::min(from, samples.size())),
                                         samples.end());
    }
    // Judges the newest 100 ms played after the mark. With from at 10000 and 16000 samples heard,
    // 6000 are left and the last 4800 of them, from index 11200 on, are measured. Fewer than
    // kWindow samples give false, so a false can also mean that too little has played yet.
    bool toneAfter(std::size_t from)
    {
        std::vector<std::int16_t> window = since(from);
        if (window.size() < kWindow)
            return false;
        window.erase(window.begin(), window.end() - std::ptrdiff_t(kWindow));
        double energy = 0;
        for (const std::int16_t sample : window)
            energy += double(sample) * sample;
        // Both halves are needed: the RMS floor of 200 (a sine of amplitude 283 or so) rules out
        // near silence, where a share of the energy says little, and the share rules out loud
        // sound that is not the tone.
        return std::sqrt(energy / double(kWindow)) > 200 && toneShare(window, 440) > 0.5;
    }
};

// Two rooms in one process, joined by wire. SetUp gives the sender its key but the receiver none,
// so each test decides what receiveKeys knows, calls speak(), and then reads heard for the sound
// and told for the key states.
class RoomAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Encryption needs all three: a key in the slot, the identity it belongs to, and the slot
        // to send with.
        sendKeys.setFrameKey(kTalker, 1, kFrameKey);
        sendKeys.setSender(kTalker);
        sendKeys.setCurrentIndex(1);
        receiveKeys.onState = [this](const QString &identity, FrameCryptorState state) {
            told << QStringLiteral("%1 %2").arg(identity.right(2)).arg(int(state));
        };

        AudioPipelineOptions sendOptions;
        // A live source makes audio at the pace of the clock, as a microphone would. An amplitude
        // of 0.3 is an RMS of about 0.21, or -13.5 dB.
        sendOptions.micSource = QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.3");
        sendOptions.playback = QStringLiteral("fakesink name=speaker sync=false");
        // Uses sending, which is assigned only once its constructor has returned, so this has to
        // run later, when the microphone opens.
        sendOptions.sendTo = [this](GstPad *out) {
            GstElement *sink = G().gst_element_factory_make("appsink", nullptr);
            // Without sync the packets come out as soon as they are made; without async the added
            // sink does not hold up the pipeline's state change while it waits for a first buffer.
            G().g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = &Wire::carry;
            G().gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink *>(sink), &callbacks, &wire, nullptr);
            // The bin takes ownership of the sink. This comes before the link, since GStreamer
            // links only pads whose elements share a parent.
            G().gst_bin_add(GST_BIN_CAST(sending->pipeline()), sink);
            GstPad *in = G().gst_element_get_static_pad(sink, "sink");
            G().gst_pad_link(out, in);
            G().gst_object_unref(in);
            // A new element starts in the NULL state and would refuse data until it is brought to
            // its pipeline's state.
            G().gst_element_sync_state_with_parent(sink);
        };
        AudioPipelineOptions receiveOptions;
        receiveOptions.playback = QStringLiteral("appsink name=speaker sync=false");
        receiving = std::make_unique<AudioPipelines>(receiveKeys, receiveOptions);
        // The lookup returns a reference of its own, released below; the pipeline keeps the
        // element alive.
        GstElement *speaker = G().gst_bin_get_by_name(GST_BIN_CAST(receiving->pipeline()), "speaker");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Heard::take;
        G().gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink *>(speaker), &callbacks, &heard, nullptr);
        G().gst_object_unref(speaker);

        GstPad *track = receiving->addReceiver(QStringLiteral("TR_a"), kTalker);
        wire.into = G().gst_element_factory_make("appsrc", nullptr);
        // An appsrc cannot tell what its bytes are, so the caps say it: Opus over RTP, whose clock
        // always runs at 48000.
        GstCaps *caps = G().gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                                G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, kRate, "payload",
                                                G_TYPE_INT, 111, nullptr);
        // The wire pushes buffers without timestamps, so do-timestamp stamps each one with the
        // time it arrives.
        G().g_object_set(wire.into, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps,
                         nullptr);
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
        G().gst_bin_add(GST_BIN_CAST(receiving->pipeline()), wire.into);
        GstPad *out = G().gst_element_get_static_pad(wire.into, "src");
        G().gst_pad_link(out, track);
        G().gst_object_unref(out);
        G().gst_element_sync_state_with_parent(wire.into);

        // Built after wire.into is set and linked, so the first packet already has somewhere to
        // go.
        sending = std::make_unique<AudioPipelines>(sendKeys, sendOptions);
        devices = std::make_unique<CallDevices>(nullptr, roomAudioMedia(*sending, nullptr));
        devices->log = [](const QString &) {};
    }

    // The microphone opens as a call's does: through the call devices, over the room's media.
    void speak() { mic = await(devices->openMic()); }

    void TearDown() override
    {
        // Null when a test ends before speak() has opened the microphone.
        if (mic)
            mic->stop();
        // The order matters: the devices work over the sending room's media, and the sending room
        // pushes into an appsrc that the receiving pipeline owns.
        devices.reset();
        sending.reset();
        receiving.reset();
    }

    // Waits until count more packets went over the wire.
    bool carried(int count)
    {
        // Relative to the packets carried so far, so calls can follow one another in a test.
        const int until = wire.carried.load() + count;
        return spinUntil([&] { return wire.carried.load() >= until; });
    }
    // Waits for a packet that is just being changed; the next one gets the new function. An empty
    // function ends the changes.
    void change(std::function<void(QByteArray &)> how)
    {
        const std::lock_guard guard(wire.lock);
        wire.change = std::move(how);
    }
    // Must match the text the onState handler in SetUp writes.
    QString state(FrameCryptorState state) const { return QStringLiteral("a1 %1").arg(int(state)); }

    // The key tables, wire and heard come before the pipelines, which refer to them: members are
    // destroyed in reverse order.
    FrameCryptor sendKeys;
    FrameCryptor receiveKeys;
    Wire wire;
    Heard heard;
    QStringList told;
    std::unique_ptr<AudioPipelines> receiving;
    std::unique_ptr<AudioPipelines> sending;
    std::unique_ptr<CallDevices> devices;
    std::shared_ptr<MicStream> mic;
};

TEST_F(RoomAudioTest, TheRightKeyPlaysTheTone)
{
    // The key as the text derives it (the derivation has its own known answer): deriving here, under
    // the sanitizer's full stacks on a small machine, outlasted the wait.
    receiveKeys.setFrameKey(kTalker, 1, kFrameKey);
    speak();
    EXPECT_TRUE(spinUntil([&] { return heard.toneAfter(0); }, 8000));
    // Many frames were opened by now, but a state is told only when it changes, so there is one
    // entry.
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::ok)));
    // A tone at about -13 dBov, raised by the gain control: loud, far from silence's 127.
    EXPECT_GE(wire.level.load(), 0);
    EXPECT_LE(wire.level.load(), 30);
}

TEST_F(RoomAudioTest, AWrongKeyIsSilentAndFailsOnceUntilAGoodFrame)
{
    receiveKeys.setFrameKey(kTalker, 1, kWrongKey);
    speak();
    ASSERT_TRUE(spinUntil([&] { return !told.isEmpty(); }));
    // Lets 15 more packets fail, so that a repeated report would show in told.
    ASSERT_TRUE(carried(15));
    EXPECT_FALSE(heard.toneAfter(0));
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::decryptionFailed)));

    receiveKeys.setFrameKey(kTalker, 1, kFrameKey);
    // Marked after the key is in, so the tone must come from samples played since then.
    const std::size_t from = heard.size();
    EXPECT_TRUE(spinUntil([&] { return heard.toneAfter(from); }, 8000));
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::decryptionFailed), state(FrameCryptorState::ok)));
}

TEST_F(RoomAudioTest, NoKeyIsSilentAndMissingOnceUntilTheKeyArrives)
{
    speak();
    ASSERT_TRUE(spinUntil([&] { return !told.isEmpty(); }));
    ASSERT_TRUE(carried(15));
    EXPECT_FALSE(heard.toneAfter(0));
    // An empty slot is told apart from a wrong key, and again only once.
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::missingKey)));

    receiveKeys.setFrameKey(kTalker, 1, kFrameKey);
    const std::size_t from = heard.size();
    EXPECT_TRUE(spinUntil([&] { return heard.toneAfter(from); }, 8000));
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::missingKey), state(FrameCryptorState::ok)));
}

TEST_F(RoomAudioTest, FramesWithABrokenTrailerAreDroppedAndTheToneComesBack)
{
    receiveKeys.setFrameKey(kTalker, 1, kFrameKey);
    speak();
    ASSERT_TRUE(spinUntil([&] { return heard.toneAfter(0); }, 8000));
    // The key index byte, last of the RTP payload: 16 and more name no slot; then an IV length of 0.
    int broken = 0;
    change([&broken](QByteArray &packet) {
        // The counter runs through six cases: index 16 with IV length 0, then 255, 16, 255 with IV
        // length 0, 16 and 255 with the length left alone.
        packet[packet.size() - 1] = char(broken % 2 ? 0xff : 16);
        if (broken++ % 3 == 0)
            packet[packet.size() - 2] = 0;
    });
    // Sound from before the break may still be queued in the receive chain, so 25 packets go by
    // before the mark is set.
    ASSERT_TRUE(carried(25));
    const std::size_t from = heard.size();
    ASSERT_TRUE(carried(10));
    EXPECT_FALSE(heard.toneAfter(from));
    // Once this returns the lambda is gone, and with it the reference to broken.
    change({});
    const std::size_t back = heard.size();
    EXPECT_TRUE(spinUntil([&] { return heard.toneAfter(back); }, 8000));
    // The whole run of broken frames counts as one change to decryptionFailed.
    EXPECT_THAT(told, ElementsAre(state(FrameCryptorState::ok), state(FrameCryptorState::decryptionFailed),
                                  state(FrameCryptorState::ok)));
}

TEST_F(RoomAudioTest, WithoutAKeyAtTheSendIndexNoPacketLeaves)
{
    speak();
    // The encoder's input counts the microphone's time going by.
    std::atomic<int> raw{0};
    GstElement *encoder = G().gst_bin_get_by_name(GST_BIN_CAST(sending->pipeline()), "enc");
    ASSERT_NE(encoder, nullptr);
    GstPad *input = G().gst_element_get_static_pad(encoder, "sink");
    countBuffers(input, raw);
    G().gst_object_unref(input);
    G().gst_object_unref(encoder);
    // Packets must be seen to leave first, or their absence later would prove nothing.
    ASSERT_TRUE(carried(5));

    sendKeys.setCurrentIndex(2);
    // A frame already past the encryption may still be on its way.
    const int before = wire.carried.load();
    const int heardRaw = raw.load();
    // Thirty more buffers into the encoder show that the microphone still runs and that it is the
    // encryption that holds the packets back.
    ASSERT_TRUE(spinUntil([&] { return raw.load() >= heardRaw + 30; }));
    EXPECT_LE(wire.carried.load(), before + 1);

    // The key in slot 1 was never removed, so moving the index back is enough.
    sendKeys.setCurrentIndex(1);
    EXPECT_TRUE(carried(5));
}

// Tells a missing element, "(none)", from one whose device is not set, which gives an empty text.
QByteArray deviceOf(GstElement *pipeline, const char *name)
{
    GstElement *element = G().gst_bin_get_by_name(GST_BIN_CAST(pipeline), name);
    if (!element)
        return "(none)";
    gchar *device = nullptr;
    G().g_object_get(element, "device", &device, nullptr);
    const QByteArray named(device ? device : "");
    G().g_free(device);
    G().gst_object_unref(element);
    return named;
}

// The sound server's microphone and speakers, chosen as a call chooses them.
TEST(RoomDevicesTest, TheMicrophoneAndTheSpeakerFollowTheCallDevices)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        GTEST_SKIP() << "needs the tests' sound server (scripts/test starts it)";
    FrameCryptor keys;
    keys.setFrameKey(kTalker, 1, kFrameKey);
    keys.setSender(kTalker);
    keys.setCurrentIndex(1);
    // Declared before pipelines so that it is destroyed after them: the probe counts into it from
    // a streaming thread.
    std::atomic<int> sent{0};
    std::unique_ptr<AudioPipelines> pipelines;
    AudioPipelineOptions options;
    // Captures pipelines while it is still null; it is filled before openMic() leads here.
    options.sendTo = [&](GstPad *out) {
        GstElement *sink = G().gst_element_factory_make("fakesink", nullptr);
        G().g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", FALSE, nullptr);
        G().gst_bin_add(GST_BIN_CAST(pipelines->pipeline()), sink);
        GstPad *in = G().gst_element_get_static_pad(sink, "sink");
        G().gst_pad_link(out, in);
        countBuffers(in, sent);
        G().gst_object_unref(in);
        G().gst_element_sync_state_with_parent(sink);
    };
    pipelines = std::make_unique<AudioPipelines>(keys, options);
    CallDevices devices(nullptr, roomAudioMedia(*pipelines, makeWebrtcMedia()));
    devices.log = [](const QString &) {};
    std::shared_ptr<MicStream> mic = await(devices.openMic());
    EXPECT_TRUE(spinUntil([&] { return sent.load() >= 10; }));
    // With no microphone applied both sides are empty, which means the server's default.
    EXPECT_EQ(deviceOf(pipelines->pipeline(), "mic"), devices.appliedMic().value_or(QString()).toUtf8());

    await(devices.media().selectOutput(QStringLiteral("spk2")));
    EXPECT_EQ(deviceOf(pipelines->pipeline(), "speaker"), "spk2");
    await(devices.media().selectInput(QStringLiteral("testmic")));
    EXPECT_EQ(deviceOf(pipelines->pipeline(), "mic"), "testmic");
    // Ten packets beyond this mark must come from the newly chosen source.
    const int before = sent.load();
    EXPECT_TRUE(spinUntil([&] { return sent.load() >= before + 10; })) << "the microphone opened again";
    mic->stop();
    EXPECT_FALSE(pipelines->sending());

    // A choice made while the microphone is off is where its next start opens (the room's own start).
    await(devices.media().selectInput(QStringLiteral("spk2.monitor")));
    EXPECT_FALSE(pipelines->sending());
    // Starts with what input() now holds, so the choice made while off has to have been kept
    // there.
    pipelines->startSend(pipelines->input());
    EXPECT_EQ(deviceOf(pipelines->pipeline(), "mic"), "spk2.monitor");
    pipelines->stopSend();
}

} // namespace
} // namespace doz
