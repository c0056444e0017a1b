// GStreamer's threads run the probes below: they touch only the cryptor (which locks its own table)
// and the state of their own chain, and hand anything for the UI thread to postToUiThread.

#include "media_room/audio_pipelines.h"

#include "base/debug_log.h"
#include "calls/call_devices.h"
#include "media/gst/gst_api.h"
#include "media/gst/gst_runtime.h"
#include "media_room/frame_cryptor.h"

#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace doz {

namespace {

// Short name for the loaded GStreamer function table: the calls below go through it, while macros
// and casts come straight from the headers.
const GstApi &G()
{
    return gstApi();
}

// Asked before a "device" or "async" is set on an element that came from an options line: a test
// source or sink may not have the property, and GObject warns about unknown ones instead of
// setting them.
bool hasProperty(gpointer object, const char *name)
{
    return G().g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Runs before the constructor builds anything, so a missing element ends it with nothing to undo.
// The source and sink of the options are not in this list; if one of them is missing, makeBin
// throws when it parses the line.
void requireRoomElements()
{
    ensureGstreamer();
    requireGstFeatures({"webrtcdsp", "webrtcechoprobe", "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay",
                        "audiomixer", "volume", "audioconvert", "audioresample"});
}

// A bin of a launch line, its open ends as its pads, held by the caller.
GstElement *makeBin(const QString &line)
{
    // TRUE turns the pads left unlinked into ghost pads of the bin. A chain's open input is then
    // found as "sink" and its open output as "src", which startSend and addReceiver rely on.
    GError *error = nullptr;
    GstElement *bin = G().gst_parse_bin_from_description(line.toUtf8().constData(), TRUE, &error);
    // The parser can report an error and still return a partly built bin, so both are released
    // here. The message is copied first because it goes with the error.
    if (error) {
        const std::string why = error->message;
        G().g_error_free(error);
        if (bin)
            G().gst_object_unref(bin);
        throw std::runtime_error("media room: " + why);
    }
    // A new bin has a floating reference. Sinking it makes that one the caller's own, so
    // gst_bin_add takes another and the pointer stays valid after gst_bin_remove until the caller
    // unrefs it.
    return GST_ELEMENT_CAST(G().gst_object_ref_sink(bin));
}

// Gives a new reference, which the caller must drop, or null when no element has that name. Nested
// bins are searched too.
GstElement *child(GstElement *bin, const char *name)
{
    return G().gst_bin_get_by_name(GST_BIN_CAST(bin), name);
}

// The element must have a static pad of that name. No destroy callback goes with the data, so it
// must stay at its address until the chain has stopped; Send and Receiver are heap objects for
// that reason.
void probeBuffers(GstElement *element, const char *pad, GstPadProbeCallback callback, gpointer data)
{
    GstPad *found = G().gst_element_get_static_pad(element, pad);
    // Buffer lists are asked for as well, so that they reach the callback instead of passing it
    // by: both crypto probes drop them, and the level probe lets them through uncounted.
    G().gst_pad_add_probe(found, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), callback,
                          data, nullptr);
    G().gst_object_unref(found);
}

// A frame's bytes replaced by what the cryptor wrote, timestamps and metas kept.
GstBuffer *rewritten(GstBuffer *from, const std::vector<std::uint8_t> &bytes, std::size_t size)
{
    // The size is the cryptor's result and not that of the scratch vector, which can be longer:
    // decryption gives back fewer bytes than came in.
    GstBuffer *to = G().gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    if (G().gst_buffer_map(to, &map, GST_MAP_WRITE)) {
        std::copy_n(bytes.data(), size, map.data);
        G().gst_buffer_unmap(to, &map);
    }
    // Copies flags, timestamps and metas but no memory, so the new bytes stay. The old buffer
    // keeps its reference; the probe that called drops it.
    G().gst_buffer_copy_into(to, from, GST_BUFFER_COPY_METADATA, 0, gsize(-1));
    return to;
}

// A sync handler runs on the thread that posts the message, often a streaming thread, and so must
// not block or change states there. Both kinds of message it handles are passed on to the UI
// thread.
GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer pipeline)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
        // A track's chain joins the running pipeline with its jitter buffer's latency; unless the
        // pipeline takes it on, the speaker plays every buffer late and stutters. Not on the
        // streaming thread that posted it: the new latency is asked of that same chain.
        auto *bin = GST_BIN_CAST(G().gst_object_ref(pipeline));
        // The reference taken above keeps the pipeline valid until this has run, even if its
        // AudioPipelines has gone by then.
        postToUiThread([bin] {
            G().gst_bin_recalculate_latency(bin);
            G().gst_object_unref(bin);
        });
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        G().gst_message_parse_error(message, &error, &debug);
        // The text is copied into a QString because the error is freed before the UI thread gets
        // to log it.
        const QString why = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown");
        if (error)
            G().g_error_free(error);
        G().g_free(debug);
        postToUiThread([why] { zlog(QStringLiteral("media room"), QStringLiteral("audio failed: %1").arg(why)); });
    }
    return GST_BUS_DROP;
}

// Counts up and is not taken back when a room closes, so two rooms in one process get different
// probe names: the first is "doz-room-echo-0", the next "doz-room-echo-1".
std::atomic<int> pipelinesMade{0};

} // namespace

// The microphone's chain and what its two probes need. The probes hold a plain pointer to it,
// which stays good when startSend moves the unique_ptr into _send, as the object itself does not
// move.
struct AudioPipelines::Send {
    FrameCryptor *cryptor = nullptr;
    GstElement *bin = nullptr;
    GstElement *mic = nullptr;
    // The input the chain runs on, none being the default. startSend compares it with the new
    // choice to tell whether a restart is needed.
    std::optional<QString> device;
    // Drawn at random for each chain and given to both the payloader and the cryptor's IV. They
    // stay the same when the microphone moves to another device, since the chain is then restarted
    // and not rebuilt.
    std::uint32_t ssrc = 0;
    std::uint32_t timestampOffset = 0;
    // The encoder's input since its last frame: both probes run on the microphone's streaming
    // thread, the encoder giving out its frame from inside its input's push.
    double energy = 0;
    std::uint64_t samples = 0;
    // Kept between frames so that its memory is used again; the encrypt probe is what writes it.
    std::vector<std::uint8_t> scratch;

    ~Send()
    {
        // Stopping comes first: going to NULL waits for the streaming thread, so no probe is still
        // using this object when its fields go. The checks for null serve a startSend that threw
        // before the bin was made.
        if (bin)
            G().gst_element_set_state(bin, GST_STATE_NULL);
        if (mic)
            G().gst_object_unref(mic);
        if (bin)
            G().gst_object_unref(bin);
    }

    // The level of the audio since the last frame in -dBov, as the audio-level header carries it.
    std::uint8_t takeLevel()
    {
        // 127 is the quietest value and stands when no samples came or they were all zero, where
        // the logarithm has no finite value.
        double level = 127;
        if (samples > 0 && energy > 0) {
            // Mean square against that of full scale. A mean square of 32768² gives 0 dBov and
            // level 0; an RMS of 3276.8, a tenth of that, gives -20 dBov and level 20. Anything
            // below -127 dBov is held at 127.
            const double dbov = 10 * std::log10(energy / double(samples) / (32768.0 * 32768.0));
            level = std::clamp(std::round(-dbov), 0.0, 127.0);
        }
        // Starts the sum for the next frame. A frame dropped before this call leaves its energy in
        // place, and it counts towards the next one sent.
        energy = 0;
        samples = 0;
        return std::uint8_t(level);
    }

    // Watches the encoder's input and changes nothing. It sums squares over buffers of whatever
    // length the source gives, since these need not match the 20 ms frames.
    static GstPadProbeReturn raw(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *send = static_cast<Send *>(data);
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
            return GST_PAD_PROBE_OK;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (!G().gst_buffer_map(buffer, &map, GST_MAP_READ))
            return GST_PAD_PROBE_OK;
        // The caps in the launch line make this S16LE mono, so one sample is one 16-bit value: 20
        // ms at 48 kHz are 960 samples in 1920 bytes.
        const auto *pcm = reinterpret_cast<const std::int16_t *>(map.data);
        const std::size_t count = map.size / sizeof(std::int16_t);
        double energy = 0;
        for (std::size_t i = 0; i < count; ++i)
            energy += double(pcm[i]) * double(pcm[i]);
        G().gst_buffer_unmap(buffer, &map);
        send->energy += energy;
        send->samples += count;
        return GST_PAD_PROBE_OK;
    }

    // Sits between the encoder and the payloader, so the payloader packs bytes that are already
    // encrypted. Whatever cannot be encrypted is dropped, not passed on.
    static GstPadProbeReturn encrypt(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *send = static_cast<Send *>(data);
        // The encoder gives single frames; anything else might leave unencrypted.
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
            return GST_PAD_PROBE_DROP;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (!G().gst_buffer_map(buffer, &map, GST_MAP_READ))
            return GST_PAD_PROBE_DROP;
        // The frame's time on the 48 kHz RTP clock, from the random offset: a PTS of 20 ms adds
        // 960. It wraps modulo 2^32, as RTP time does, and becomes part of the frame's IV. Without
        // a valid PTS it is the offset alone.
        const std::uint32_t rtpTime = send->timestampOffset
                                      + std::uint32_t(GST_BUFFER_PTS_IS_VALID(buffer) ? G().gst_util_uint64_scale(
                                                          GST_BUFFER_PTS(buffer), 48'000, GST_SECOND)
                                                                                      : 0);
        // The cryptor writes the whole encrypted frame here and does not check the room, so the
        // scratch must have the frame's size plus kOverhead.
        send->scratch.resize(map.size + FrameCryptor::kOverhead);
        const std::optional<std::size_t> size = send->cryptor->encrypt(map.data, map.size, send->ssrc, rtpTime,
                                                                       send->scratch.data());
        G().gst_buffer_unmap(buffer, &map);
        // No size means there is no sender or no key in its slot yet, or that OpenSSL refused.
        if (!size)
            return GST_PAD_PROBE_DROP;
        GstBuffer *encrypted = rewritten(buffer, send->scratch, *size);
        // The level is computed from the plain audio but travels beside the encrypted frame, as a
        // meta that the payloader can put into the RTP header. FALSE leaves the voice flag unset.
        G().gst_buffer_add_audio_level_meta(encrypted, send->takeLevel(), FALSE);
        // The probe owns the buffer it was given. In replacing it, it must drop that reference and
        // leave the new buffer's own reference in the info for the pad to push.
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
        GST_PAD_PROBE_INFO_DATA(info) = encrypted;
        return GST_PAD_PROBE_OK;
    }
};

// One remote track's chain. It has no destructor for its GStreamer references: removeReceiver and
// ~AudioPipelines each drop them, so a new reference held here must be dropped in both places.
struct AudioPipelines::Receiver {
    FrameCryptor *cryptor = nullptr;
    // Shared with the cryptor's table, so keys set for this identity later reach the running chain
    // without touching it.
    std::shared_ptr<FrameCryptor::Participant> from;
    GstElement *bin = nullptr;
    GstPad *input = nullptr;
    GstPad *mixerPad = nullptr;
    GstElement *volume = nullptr;
    std::vector<std::uint8_t> scratch;

    // Sits between the depayloader and the decoder. A frame that cannot be decrypted is dropped,
    // so the decoder gets no encrypted bytes to play as noise.
    static GstPadProbeReturn decrypt(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *receiver = static_cast<Receiver *>(data);
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
            return GST_PAD_PROBE_DROP;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (!G().gst_buffer_map(buffer, &map, GST_MAP_READ))
            return GST_PAD_PROBE_DROP;
        // The frame's own size is enough: decryption removes the overhead or the trailer and adds
        // nothing.
        receiver->scratch.resize(map.size);
        const std::optional<std::size_t> size = receiver->cryptor->decrypt(*receiver->from, map.data, map.size,
                                                                           receiver->scratch.data());
        G().gst_buffer_unmap(buffer, &map);
        if (!size)
            return GST_PAD_PROBE_DROP;
        GstBuffer *plain = rewritten(buffer, receiver->scratch, *size);
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
        GST_PAD_PROBE_INFO_DATA(info) = plain;
        return GST_PAD_PROBE_OK;
    }
};

AudioPipelines::AudioPipelines(FrameCryptor &cryptor, AudioPipelineOptions options)
    : _cryptor(cryptor), _options(std::move(options))
{
    requireRoomElements();
    // The echo canceller finds its probe by name, so each room's is its own.
    _probeName = QStringLiteral("doz-room-echo-%1").arg(pipelinesMade.fetch_add(1));
    _pipeline = GST_ELEMENT_CAST(G().gst_object_ref_sink(G().gst_pipeline_new(nullptr)));
    GstBus *bus = G().gst_element_get_bus(_pipeline);
    // Messages are handled as they are posted, so the pipeline needs no GLib main loop to watch
    // its bus.
    G().gst_bus_set_sync_handler(bus, &busMessage, _pipeline, nullptr);
    G().gst_object_unref(bus);
    // The mixer sits in the pipeline itself: the tracks' chains link to it from beside it.
    _mixer = GST_ELEMENT_CAST(G().gst_object_ref_sink(G().gst_element_factory_make("audiomixer", nullptr)));
    G().gst_bin_add(GST_BIN_CAST(_pipeline), _mixer);
    // Mono at 48 kHz in front of the echo probe is the same format the send chain feeds to
    // webrtcdsp. The conversion after it, if the sink needs one, belongs to the playback line.
    GstElement *playback = makeBin(
        QStringLiteral("audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
                       "webrtcechoprobe name=%1 ! %2")
            .arg(_probeName, _options.playback));
    G().gst_bin_add(GST_BIN_CAST(_pipeline), playback);
    G().gst_element_link(_mixer, playback);
    // Null when the playback line names no element "speaker"; the uses of it below check for that.
    _speaker = child(playback, "speaker");
    // The pipeline holds its own reference to the bin by now, and _speaker has one to the sink
    // inside it.
    G().gst_object_unref(playback);
    // Nothing plays before a track comes: the pipeline must not wait for a first buffer to run,
    // or the microphone added later would go without a clock.
    if (_speaker && hasProperty(_speaker, "async"))
        G().g_object_set(_speaker, "async", FALSE, nullptr);
    // A speaker that fails to start is logged and does not throw, so the room can still be joined
    // and built up.
    if (G().gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        zlog(QStringLiteral("media room"), QStringLiteral("the speaker did not start"));
}

AudioPipelines::~AudioPipelines()
{
    // Stopping the pipeline ends every streaming thread before the chains' state goes.
    G().gst_element_set_state(_pipeline, GST_STATE_NULL);
    _send.reset();
    // The chains are still in the stopped pipeline here and go with it; these are the references
    // that addReceiver took for itself.
    for (const std::shared_ptr<Receiver> &receiver : std::as_const(_receivers)) {
        G().gst_object_unref(receiver->input);
        G().gst_object_unref(receiver->mixerPad);
        G().gst_object_unref(receiver->volume);
        G().gst_object_unref(receiver->bin);
    }
    _receivers.clear();
    if (_speaker)
        G().gst_object_unref(_speaker);
    G().gst_object_unref(_mixer);
    G().gst_object_unref(_pipeline);
}

// Builds the send chain, or restarts the running one when the device differs. A new chain gets its
// properties and probes first, then is added, linked and started, and becomes _send once it has
// started.
void AudioPipelines::startSend(std::optional<QString> device)
{
    if (_send) {
        if (device == _send->device)
            return;
        // A source opens its device when it starts: the running chain starts again on the new one.
        _send->device = device;
        // The source lets go of the old device in NULL. Probes, SSRC and links stay, so the
        // receiving side sees the same stream go on.
        G().gst_element_set_state(_send->bin, GST_STATE_NULL);
        if (hasProperty(_send->mic, "device"))
            G().g_object_set(_send->mic, "device", device ? device->toUtf8().constData() : nullptr, nullptr);
        G().gst_element_sync_state_with_parent(_send->bin);
        return;
    }
    auto send = std::make_unique<Send>();
    send->cryptor = &_cryptor;
    send->device = device;
    send->ssrc = QRandomGenerator::system()->generate();
    send->timestampOffset = QRandomGenerator::system()->generate();
    // The name goes straight after the source line, giving "pulsesrc name=mic ! audioconvert ...".
    // The line must therefore end in the element that has the device.
    QString line = _options.micSource
                   + QStringLiteral(" name=mic ! audioconvert ! audioresample ! "
                                    "audio/x-raw,format=S16LE,rate=48000,channels=1 ! webrtcdsp name=dsp ! "
                                    "opusenc name=enc frame-size=20 dtx=true ! rtpopuspay name=pay pt=111");
    // With no destination the payloader needs some peer, or its first push would fail as not
    // linked. With sendTo its output stays open and becomes the bin's "src" pad.
    if (!_options.sendTo)
        line += QStringLiteral(" ! fakesink sync=false");
    send->bin = makeBin(line);
    send->mic = child(send->bin, "mic");
    // With no device chosen the property is left alone and the source opens its default.
    if (device && hasProperty(send->mic, "device"))
        G().g_object_set(send->mic, "device", device->toUtf8().constData(), nullptr);
    GstElement *dsp = child(send->bin, "dsp");
    const QByteArray probe = _probeName.toUtf8();
    // The probe name ties this canceller to the echo probe in this room's playback; it is set
    // before the chain starts, because webrtcdsp looks the probe up on starting.
    G().g_object_set(dsp, "probe", probe.constData(), "echo-cancel", TRUE, "noise-suppression", TRUE, "gain-control",
                     TRUE, "high-pass-filter", FALSE, nullptr);
    G().gst_object_unref(dsp);
    GstElement *pay = child(send->bin, "pay");
    // The same SSRC and offset that the encrypt probe uses. The casts matter: g_object_set takes
    // variable arguments and reads each as the property's exact type.
    G().g_object_set(pay, "ssrc", guint(send->ssrc), "timestamp-offset", guint(send->timestampOffset), nullptr);
    G().gst_object_unref(pay);
    GstElement *enc = child(send->bin, "enc");
    // Both probes are in place before the chain starts, so the first frame is measured and
    // encrypted like the later ones.
    probeBuffers(enc, "sink", &Send::raw, send.get());
    probeBuffers(enc, "src", &Send::encrypt, send.get());
    G().gst_object_unref(enc);
    G().gst_bin_add(GST_BIN_CAST(_pipeline), send->bin);
    // Linked before the start: a packet pushed into an unlinked pad returns an error that stops
    // the source. The callback borrows the pad and must take its own reference to keep it.
    if (_options.sendTo) {
        GstPad *out = G().gst_element_get_static_pad(send->bin, "src");
        _options.sendTo(out);
        G().gst_object_unref(out);
    }
    // A source that cannot open its device fails here. The chain is stopped and taken out again,
    // and _send stays empty, so sending() is false and a later call can try afresh.
    if (!G().gst_element_sync_state_with_parent(send->bin)) {
        G().gst_element_set_state(send->bin, GST_STATE_NULL);
        G().gst_bin_remove(GST_BIN_CAST(_pipeline), send->bin);
        throw std::runtime_error("media room: the microphone cannot be opened");
    }
    _send = std::move(send);
}

// Remembers the choice even while nothing is sent, for input() to give. A running chain goes
// through startSend's restart branch; none is started here.
void AudioPipelines::setInput(std::optional<QString> device)
{
    _input = device;
    if (_send)
        startSend(std::move(device));
}

void AudioPipelines::stopSend()
{
    if (!_send)
        return;
    // Stopped before it is removed, so the streaming thread has ended when the chain leaves the
    // pipeline and its Send is freed.
    G().gst_element_set_state(_send->bin, GST_STATE_NULL);
    G().gst_bin_remove(GST_BIN_CAST(_pipeline), _send->bin);
    _send.reset();
}

bool AudioPipelines::sending() const
{
    return bool(_send);
}

void AudioPipelines::setSpeaker(const QString &device)
{
    if (_speaker && hasProperty(_speaker, "device"))
        G().g_object_set(_speaker, "device", device.toUtf8().constData(), nullptr);
}

// Builds and starts a track's chain and gives the pad for its RTP packets. The pad is borrowed:
// the Receiver holds the reference, which ends with removeReceiver, a second addReceiver for the
// same track, or the pipelines themselves.
GstPad *AudioPipelines::addReceiver(const QString &trackId, const QString &identity)
{
    // A track announced twice replaces its old chain; otherwise the insert below would drop the
    // last pointer to a Receiver whose probe is still running.
    removeReceiver(trackId);
    auto receiver = std::make_shared<Receiver>();
    receiver->cryptor = &_cryptor;
    receiver->from = _cryptor.participant(identity);
    receiver->bin = makeBin(QStringLiteral("rtpopusdepay name=depay ! opusdec plc=true ! audioconvert ! "
                                           "audioresample ! volume name=volume"));
    receiver->volume = child(receiver->bin, "volume");
    GstElement *depay = child(receiver->bin, "depay");
    probeBuffers(depay, "src", &Receiver::decrypt, receiver.get());
    G().gst_object_unref(depay);
    G().gst_bin_add(GST_BIN_CAST(_pipeline), receiver->bin);
    // Each track asks the mixer for an input of its own, "sink_0", "sink_1" and so on, which must
    // be given back with gst_element_release_request_pad.
    receiver->mixerPad = G().gst_element_request_pad_simple(_mixer, "sink_%u");
    GstPad *out = G().gst_element_get_static_pad(receiver->bin, "src");
    G().gst_pad_link(out, receiver->mixerPad);
    G().gst_object_unref(out);
    receiver->input = G().gst_element_get_static_pad(receiver->bin, "sink");
    // Started after the link to the mixer is made, so the first decoded buffer has somewhere to
    // go.
    G().gst_element_sync_state_with_parent(receiver->bin);
    _receivers.insert(trackId, receiver);
    return receiver->input;
}

void AudioPipelines::removeReceiver(const QString &trackId)
{
    // Taken out of the table but held by this pointer until the function ends, so the Receiver
    // outlives its chain's last probe call.
    const std::shared_ptr<Receiver> receiver = _receivers.take(trackId);
    if (!receiver)
        return;
    // The order matters: the chain stops, then the mixer gives up the input so that it no longer
    // waits for this track, then the bin leaves the pipeline, and our own references go last.
    G().gst_element_set_state(receiver->bin, GST_STATE_NULL);
    G().gst_element_release_request_pad(_mixer, receiver->mixerPad);
    G().gst_bin_remove(GST_BIN_CAST(_pipeline), receiver->bin);
    G().gst_object_unref(receiver->input);
    G().gst_object_unref(receiver->mixerPad);
    G().gst_object_unref(receiver->volume);
    G().gst_object_unref(receiver->bin);
}

void AudioPipelines::setReceiverVolume(const QString &trackId, double volume)
{
    // An unknown track is ignored. The factor is linear: 1.0 leaves the sound as it is, 0.5 halves
    // the amplitude.
    if (const std::shared_ptr<Receiver> receiver = _receivers.value(trackId))
        G().g_object_set(receiver->volume, "volume", volume, nullptr);
}

namespace {

// The pipelines a room's media reaches, while they are there.
using PipelinesOf = std::function<AudioPipelines *()>;

// The handle on a microphone that getUserMedia opened. It owns no audio itself; stopping it, or
// letting it go, stops the room's send chain.
class RoomMic final : public MicStream {
public:
    explicit RoomMic(PipelinesOf pipelines) : _pipelines(std::move(pipelines)) {}
    ~RoomMic() override { stop(); }
    void stop() override
    {
        // The exchange makes this run once, so the destructor after an explicit stop() does not
        // stop a chain started in between.
        if (!std::exchange(_stopped, true))
            if (AudioPipelines *pipelines = _pipelines())
                pipelines->stopSend();
    }

private:
    PipelinesOf _pipelines;
    bool _stopped = false;
};

// Turns the media calls into calls on the room's pipelines, looking them up afresh each time. When
// the lookup gives null, the call has no effect.
class RoomAudioMedia final : public WebrtcMedia {
public:
    RoomAudioMedia(PipelinesOf pipelines, std::shared_ptr<WebrtcMedia> listing)
        : _pipelines(std::move(pipelines)), _listing(std::move(listing))
    {
    }

    QCoro::Task<QList<MediaDevice>> enumerateDevices() override
    {
        // Without a listing media there are no devices to offer, and the list is empty.
        if (!_listing)
            co_return QList<MediaDevice>();
        auto listing = _listing->enumerateDevices();
        co_return co_await listing;
    }

    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString> microphone) override
    {
        if (AudioPipelines *pipelines = _pipelines()) {
            // With nothing running, this just records the choice and startSend opens the
            // microphone. With a chain running, this moves it, and startSend then finds the same
            // device and returns. A microphone that cannot be opened throws out of startSend to
            // whoever awaits this.
            pipelines->setInput(microphone);
            pipelines->startSend(microphone);
        }
        co_return std::make_shared<RoomMic>(_pipelines);
    }

    QCoro::Task<> selectInput(QString id) override
    {
        // Records the choice and moves a running microphone, but does not open one.
        if (AudioPipelines *pipelines = _pipelines())
            pipelines->setInput(id);
        co_return;
    }

    QCoro::Task<> selectOutput(QString id) override
    {
        if (AudioPipelines *pipelines = _pipelines())
            pipelines->setSpeaker(id);
        co_return;
    }

private:
    PipelinesOf _pipelines;
    std::shared_ptr<WebrtcMedia> _listing;
};

} // namespace

// Holds a plain reference, so the pipelines must outlive both this media and the microphones it
// gives out: a RoomMic calls them from its destructor.
std::shared_ptr<WebrtcMedia> roomAudioMedia(AudioPipelines &pipelines, std::shared_ptr<WebrtcMedia> listing)
{
    return std::make_shared<RoomAudioMedia>([&pipelines] { return &pipelines; }, std::move(listing));
}

std::shared_ptr<WebrtcMedia> roomAudioMedia(std::weak_ptr<AudioPipelines> pipelines,
                                            std::shared_ptr<WebrtcMedia> listing)
{
    // The transport frees its pipelines on this same thread: a pointer got here lasts the call that asked.
    return std::make_shared<RoomAudioMedia>([pipelines] { return pipelines.lock().get(); }, std::move(listing));
}

} // namespace doz
