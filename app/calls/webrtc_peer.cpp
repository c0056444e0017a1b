// The call pipelines on webrtcbin. The microphone is a pipeline of its own that encodes Opus once;
// each peer's connection is a pipeline fed from it only while that peer sends. GStreamer's threads
// hand everything they learn to the UI thread (postToUiThread); the UI thread never waits on them.

#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "calls/webrtc_peer.h"

#include "base/pool_job.h"
#include "calls/call_devices.h"
#include "calls/call_stats.h"
#include "calls/gst_webrtc_api.h"
#include "calls/opus_tuning.h"
#include "calls/turn_tickets.h"
#include "calls/verify_emoji.h"
#include "media/gst/gst_runtime.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <coroutine>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace doz {

CallPeer::~CallPeer() = default;
CallEngine::~CallEngine() = default;

namespace {

// Taken by ensureWebrtc while it fills the table. gstWebrtcApi reads without it, which works
// because the table is not assigned again once it is set.
std::mutex webrtcLock;
std::optional<GstWebrtcApi> loadedWebrtc;

} // namespace

// Fills the function table on the first call; later calls find it set and return. The lock is held
// through the whole load, so two threads that arrive together load once and the second one leaves
// with a complete table.
void ensureWebrtc()
{
    ensureGstreamer();
    const std::lock_guard guard(webrtcLock);
    if (loadedWebrtc)
        return;
    const GstLibraries libraries({"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgstreamer-1.0.so.0",
                                  "libgstsdp-1.0.so.0", "libgstwebrtc-1.0.so.0"});
    // Filled as a local and stored only at the end: if a library or a symbol throws on the way,
    // loadedWebrtc stays empty and the next call tries again from the start.
    GstWebrtcApi api;
// Each listed name becomes one lookup: the same word names the field, gives its type through
// decltype and is the symbol searched for, so the three cannot drift apart.
#define DOZ_GST_WEBRTC_LOOKUP(name) api.name = reinterpret_cast<decltype(&::name)>(libraries.symbol(#name));
    DOZ_GST_WEBRTC_FUNCTIONS(DOZ_GST_WEBRTC_LOOKUP)
#undef DOZ_GST_WEBRTC_LOOKUP
    loadedWebrtc = api;
}

// Needs a completed ensureWebrtc first: it dereferences the optional without a check.
const GstWebrtcApi &gstWebrtcApi()
{
    return *loadedWebrtc;
}

void connectSignal(gpointer instance, const char *name, GCallback callback, gpointer data)
{
    gstWebrtcApi().g_signal_connect_data(instance, name, callback, data, nullptr, GConnectFlags(0));
}

// Matches handlers by their data pointer alone, so one call drops every signal that was connected
// on the instance with that pointer. It works only if data is the same pointer that connectSignal
// was given.
void disconnectAll(gpointer instance, gpointer data)
{
    gstWebrtcApi().g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

GstWebRTCSessionDescription *description(GstWebRTCSDPType type, const QString &text)
{
    GstSDPMessage *message = nullptr;
    const QByteArray bytes = text.toUtf8();
    if (gstWebrtcApi().gst_sdp_message_new_from_text(bytes.constData(), &message) != GST_SDP_OK || !message)
        throw std::runtime_error("webrtcbin: the session description cannot be read");
    // The new description takes the parsed message over; freeing the description later frees both,
    // so the message is not released here.
    return gstWebrtcApi().gst_webrtc_session_description_new(type, message);
}

// Reads a description out of a promise's reply. The reply keeps owning the boxed description and
// only the text made from it is freed here. A missing reply, a missing field and an empty value
// all end in the same exception.
QString textOf(const GstStructure *reply, const char *field)
{
    const GValue *value = reply ? gstWebrtcApi().gst_structure_get_value(reply, field) : nullptr;
    const auto *desc = value ? static_cast<const GstWebRTCSessionDescription *>(gstWebrtcApi().g_value_get_boxed(value))
                             : nullptr;
    if (!desc)
        throw std::runtime_error("webrtcbin made no description");
    gchar *text = gstWebrtcApi().gst_sdp_message_as_text(desc->sdp);
    const QString out = QString::fromUtf8(text);
    gstApi().g_free(text);
    return out;
}

// The SHA-256 fingerprint of a PEM certificate, as descriptions write it ("AB:CD:…").
QString pemFingerprint(const QByteArray &pem)
{
    // The rows between the BEGIN and END markers are joined and decoded back to the certificate's
    // binary form, because the fingerprint is taken over those bytes and not over the PEM text.
    QByteArray body;
    for (const QByteArray &row : pem.split('\n'))
        if (!row.startsWith("-----"))
            body += row.trimmed();
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromBase64(body), QCryptographicHash::Sha256);
    // Bytes 0xab 0xcd come out as "ab:cd" and then "AB:CD". The upper case matters:
    // _checkCertificate compares this string for equality with the one from fingerprintOf.
    return QString::fromLatin1(hash.toHex(':').toUpper());
}

namespace {

// What a call's pipelines are made of; an absent one is named in the failure.
void requireCallElements()
{
    ensureWebrtc();
    requireGstFeatures({"webrtcbin", "nicesrc", "dtlssrtpenc", "srtpenc", "opusenc", "opusdec", "rtpopuspay",
                        "rtpopusdepay", "level", "volume", "appsrc", "appsink"});
}

} // namespace

namespace {

const GstWebrtcApi &W()
{
    return gstWebrtcApi();
}

const GstApi &G()
{
    return gstApi();
}

// Has to agree with what getUserMedia encodes (48000 Hz, one channel), since the packets enter a
// connection's appsrc already encoded and nothing converts them there.
constexpr const char *kOpusCaps = "audio/x-opus,rate=48000,channels=1,channel-mapping-family=0,stream-count=1,"
                                  "coupled-count=0";
// Used twice in _connect, as the filter after the payloader and as the transceiver's codec
// preference. Payload 111 must stay equal to the payloader's pt=111 in the launch line, or the two
// would not link.
constexpr const char *kRtpCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";

// A pipeline of a launch line, held (parse_launch gives a floating reference).
GstElement *launch(const QByteArray &line, GError **error)
{
    // The parser can return a pipeline and set the error as well, so callers test the error first
    // and still have to release a pipeline they were given.
    GstElement *pipeline = W().gst_parse_launch(line.constData(), error);
    return pipeline ? GST_ELEMENT_CAST(G().gst_object_ref_sink(pipeline)) : nullptr;
}

// Asked before a property is read or set on an element that comes from a configurable launch
// string, as not every source or sink has a "device".
bool hasProperty(gpointer object, const char *name)
{
    return W().g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// A GStreamer promise awaited on the UI thread: its answer resumes the coroutine on a later turn of
// the event loop, whichever thread answered.
class PromiseWait {
public:
    explicit PromiseWait(std::function<void(GstPromise *)> start) : _start(std::move(start)) {}
    // Gives up this object's reference to the promise. The reply that await_resume returned
    // belongs to the promise, so callers keep the PromiseWait as a named local for as long as they
    // read the reply.
    ~PromiseWait()
    {
        if (_state->promise)
            G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(_state->promise));
    }
    // A copy would share the state and release the same promise a second time.
    PromiseWait(const PromiseWait &) = delete;
    PromiseWait &operator=(const PromiseWait &) = delete;

    // Suspends even if the answer could be had at once, so the code after a co_await runs on a
    // fresh turn of the event loop.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The handle and the promise are both stored before _start runs, because the answer can
        // come on another thread before _start returns.
        _state->waiter = handle;
        // The callback gets a shared_ptr of its own on the heap: a C callback can carry only a
        // plain pointer. The promise frees it through drop when it no longer needs the callback.
        auto *held = new std::shared_ptr<State>(_state);
        _state->promise = W().gst_promise_new_with_change_func(&PromiseWait::changed, held, &PromiseWait::drop);
        _start(_state->promise);
    }
    // The reply (owned by the promise; none for a plain success), or a failure with the stack's message.
    const GstStructure *await_resume() const
    {
        const GstStructure *reply = W().gst_promise_get_reply(_state->promise);
        // webrtcbin reports a refused request as an ordinary reply with an "error" field; it is
        // turned into an exception here, so the coroutines need no check of their own.
        if (reply && W().gst_structure_has_field(reply, "error")) {
            const GValue *value = W().gst_structure_get_value(reply, "error");
            const auto *error = static_cast<const GError *>(W().g_value_get_boxed(value));
            throw std::runtime_error(std::string("calls: webrtcbin: ") + (error ? error->message : "failed"));
        }
        return reply;
    }

private:
    struct State {
        std::coroutine_handle<> waiter;
        GstPromise *promise = nullptr;
    };
    static void changed(GstPromise *, gpointer data)
    {
        // Copied before posting, since drop can delete the heap copy before the UI thread gets to
        // the posted function.
        std::shared_ptr<State> state = *static_cast<std::shared_ptr<State> *>(data);
        postToUiThread([state] { state->waiter.resume(); });
    }
    static void drop(gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); }

    std::function<void(GstPromise *)> _start;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// The user fragment on the first matching line, or an empty string if there is none. It changes
// when a side restarts ICE, which is how answer recognises a restart.
QString iceUfrag(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^a=ice-ufrag:(\\S+)"), QRegularExpression::MultilineOption);
    return line.match(sdp).captured(1);
}

// A hyphen is dropped and the next character raised: "round-trip-time" gives "roundTripTime". A
// name without hyphens passes unchanged.
QString camelCase(const char *name)
{
    QString out;
    bool upper = false;
    for (const char *c = name; *c; ++c) {
        if (*c == '-') {
            upper = true;
            continue;
        }
        out += upper ? QChar::fromLatin1(*c).toUpper() : QChar::fromLatin1(*c);
        upper = false;
    }
    return out;
}

QString statsType(int type)
{
    // Indexed by the values of GstWebRTCStatsType, which start at 1, hence the empty first entry:
    // 2 gives "inbound-rtp" and 14 "certificate". 0, negative values and 15 upwards give a null
    // string.
    static const char *names[] = {"",
                                  "codec",
                                  "inbound-rtp",
                                  "outbound-rtp",
                                  "remote-inbound-rtp",
                                  "remote-outbound-rtp",
                                  "csrc",
                                  "peer-connection",
                                  "data-channel",
                                  "stream",
                                  "transport",
                                  "candidate-pair",
                                  "local-candidate",
                                  "remote-candidate",
                                  "certificate"};
    return type > 0 && type < int(std::size(names)) ? QString::fromLatin1(names[type]) : QString();
}

QJsonValue jsonOf(const GValue *value)
{
    // Switching on the fundamental type lets every registered enum arrive as G_TYPE_ENUM, the
    // webrtcbin ones included. The wide integers become doubles because JSON numbers are doubles
    // here, exact up to 2^53.
    switch (W().g_type_fundamental(G_VALUE_TYPE(value))) {
    case G_TYPE_STRING:
        return QString::fromUtf8(W().g_value_get_string(value));
    case G_TYPE_INT:
        return W().g_value_get_int(value);
    case G_TYPE_UINT:
        return double(W().g_value_get_uint(value));
    case G_TYPE_INT64:
        return double(W().g_value_get_int64(value));
    case G_TYPE_UINT64:
        return double(W().g_value_get_uint64(value));
    case G_TYPE_DOUBLE:
        return W().g_value_get_double(value);
    case G_TYPE_FLOAT:
        return double(W().g_value_get_float(value));
    case G_TYPE_BOOLEAN:
        return bool(W().g_value_get_boolean(value));
    case G_TYPE_ENUM:
        return W().g_value_get_enum(value);
    default:
        return QJsonValue();
    }
}

// One webrtcbin report in the W3C names ("packets-received" → "packetsReceived").
QJsonObject reportOf(const GstStructure *report)
{
    QJsonObject out;
    for (int i = 0; i < W().gst_structure_n_fields(report); ++i) {
        const char *name = W().gst_structure_nth_field_name(report, i);
        const QJsonValue value = jsonOf(W().gst_structure_get_value(report, name));
        if (value.isUndefined())
            continue;
        // The type field is an enum, so jsonOf has made it a number; it is turned into its W3C
        // name because stats looks for "inbound-rtp" by text.
        if (qstrcmp(name, "type") == 0)
            out.insert(QStringLiteral("type"), statsType(value.toInt()));
        else
            out.insert(camelCase(name), value);
    }
    return out;
}

// The last "level" reading of a bus, as the W3C audio level (0 … 1).
double levelOf(const GstMessage *message)
{
    // Every rejection returns -1. A real reading cannot be negative, so callers test for level >=
    // 0 and keep their previous value otherwise.
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT)
        return -1;
    const GstStructure *s = W().gst_message_get_structure(const_cast<GstMessage *>(message));
    if (!s || qstrcmp(W().gst_structure_get_name(s), "level") != 0)
        return -1;
    const GValue *rms = W().gst_structure_get_value(s, "rms");
    const auto *channels = rms ? static_cast<const GValueArray *>(W().g_value_get_boxed(rms)) : nullptr;
    if (!channels || channels->n_values == 0)
        return -1;
    // The element reports RMS in decibels, and only the first channel is read: 0 dB gives 1, -20
    // dB gives 10^-1 = 0.1 and -40 dB gives 0.01.
    return std::pow(10.0, W().g_value_get_double(&channels->values[0]) / 20.0);
}

// Where a microphone's packets go: one connection's source, fed while on.
struct Feed {
    // Written on the UI thread by _applySend and _release and read for each packet on the
    // microphone's streaming thread, hence atomic. It starts off, so a new connection sends
    // nothing until _applySend allows it.
    std::atomic<bool> on{false};
    // An owned reference. A packet being pushed while its connection goes away still has a valid
    // element, because GstMic::sample holds the Feed during the push.
    GstElement *appsrc = nullptr;
    ~Feed()
    {
        if (appsrc)
            G().gst_object_unref(appsrc);
    }
};

// One capture pipeline whose encoded packets are copied to every feed that is on. The UI thread
// starts, stops and moves it; sample and bus run on GStreamer's threads with a plain pointer to
// this object, so the pipeline has to be stopped before the object goes.
class GstMic final : public MicStream {
public:
    GstMic(GstElement *pipeline, QByteArray device) : _pipeline(pipeline), _device(std::move(device)) {}
    ~GstMic() override { stop(); }

    void stop() override
    {
        // Emptying the member first makes a second stop do nothing, which is needed because the
        // peer, the engine and the destructor may each call it.
        GstElement *pipeline = std::exchange(_pipeline, nullptr);
        if (!pipeline)
            return;
        // Going to NULL ends the streaming thread before the call returns, so sample no longer
        // runs with this object's pointer after that.
        G().gst_element_set_state(pipeline, GST_STATE_NULL);
        G().gst_object_unref(pipeline);
    }
    bool stopped() const { return !_pipeline; }
    // A pulsesrc opens its device when it starts: a running microphone is restarted on the new one.
    void reopen(const QByteArray &device)
    {
        if (!_pipeline || device == _device)
            return;
        // Kept even if the source turns out to have no "device" property, so the same choice
        // coming again returns early.
        _device = device;
        GstElement *src = W().gst_bin_get_by_name(GST_BIN_CAST(_pipeline), "src");
        if (!src)
            return;
        if (hasProperty(src, "device")) {
            // The device is changed between the two states: the stream is closed in READY and
            // opened anew on the way to PLAYING. The pipeline itself stays, and with it the
            // callbacks and the feeds, so connections need not be attached again.
            G().gst_element_set_state(_pipeline, GST_STATE_READY);
            G().g_object_set(src, "device", device.constData(), nullptr);
            G().gst_element_set_state(_pipeline, GST_STATE_PLAYING);
        }
        G().gst_object_unref(src);
    }

    // Held weakly: a connection that goes without a removeFeed is skipped in sample, and its entry
    // is swept out by the next removeFeed.
    void addFeed(const std::shared_ptr<Feed> &feed)
    {
        const std::lock_guard guard(_lock);
        _feeds.push_back(feed);
    }
    void removeFeed(const std::shared_ptr<Feed> &feed)
    {
        const std::lock_guard guard(_lock);
        std::erase_if(_feeds, [&](const std::weak_ptr<Feed> &f) { return f.expired() || f.lock() == feed; });
    }
    double level() const { return _level.load(); }

    // On the microphone's streaming thread.
    static GstFlowReturn sample(GstAppSink *sink, gpointer data)
    {
        auto *mic = static_cast<GstMic *>(data);
        GstSample *sample = G().gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        if (GstBuffer *buffer = G().gst_sample_get_buffer(sample)) {
            // Strong references are collected under the lock and the pushing is done after it, so
            // addFeed and removeFeed on the UI thread wait for a short loop at most and not for
            // the pushes.
            std::vector<std::shared_ptr<Feed>> feeds;
            {
                const std::lock_guard guard(mic->_lock);
                for (const std::weak_ptr<Feed> &f : mic->_feeds)
                    if (std::shared_ptr<Feed> feed = f.lock(); feed && feed->on.load())
                        feeds.push_back(feed);
            }
            for (const std::shared_ptr<Feed> &feed : feeds) {
                // Each feed needs a buffer of its own because its timestamps are changed and the
                // original still belongs to the sample.
                auto *copy = reinterpret_cast<GstBuffer *>(G().gst_mini_object_copy(GST_MINI_OBJECT_CAST(buffer)));
                // The connection's pipeline stamps it with its own clock.
                GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
                GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
                // The push takes the copy over, so it is not released here.
                G().gst_app_src_push_buffer(reinterpret_cast<GstAppSrc *>(feed->appsrc), copy);
            }
        }
        // The buffer was only borrowed from the sample and goes with it.
        G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
        return GST_FLOW_OK;
    }
    static GstBusSyncReply bus(GstBus *, GstMessage *message, gpointer data)
    {
        if (const double level = levelOf(message); level >= 0)
            static_cast<GstMic *>(data)->_level.store(level);
        return GST_BUS_DROP;
    }

private:
    // Owned, and null after stop; reopen and stop both take null as nothing to do.
    GstElement *_pipeline;
    QByteArray _device; // the input it opened on ("": the server's default)
    // Guards _feeds, which the UI thread changes while the streaming thread walks it.
    std::mutex _lock;
    std::vector<std::weak_ptr<Feed>> _feeds;
    // Written by the bus handler and read by stats; -1 means no reading has come yet, and stats
    // then leaves the microphone out.
    std::atomic<double> _level{-1};
};

struct Conn;

// The stack's media: device listing, microphones, and the output of every call's playback.
class GstWebrtcMedia final : public WebrtcMedia {
public:
    explicit GstWebrtcMedia(WebrtcMediaOptions options) : _options(std::move(options)) {}
    ~GstWebrtcMedia() override;

    QCoro::Task<QList<MediaDevice>> enumerateDevices() override
    {
        // Runs on a pool thread because the first listing also starts the device monitor, which
        // has to reach the sound server.
        auto job = poolJob<QList<MediaDevice>>([] { return listDevices(); });
        co_return co_await job;
    }

    // Builds the capture pipeline around the configured source and starts it. The level interval
    // is in nanoseconds, so a reading comes every 100 ms. With frame-size=20 there are 50 packets
    // a second, and 40000 bit/s then makes 800 bits or 100 bytes for an average full packet.
    // sync=false hands packets on as soon as they are encoded instead of waiting for the clock.
    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString> microphone) override
    {
        requireCallElements();
        const QByteArray line = (_options.micSource
                                 + QStringLiteral(" name=src ! level name=level interval=100000000 ! audioconvert ! "
                                                  "audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc "
                                                  "frame-size=20 inband-fec=true dtx=true bitrate=40000 ! "
                                                  "appsink name=out sync=false"))
                                    .toUtf8();
        GError *error = nullptr;
        GstElement *pipeline = launch(line, &error);
        if (error) {
            // The message is copied before its error is freed, and a partly built pipeline is
            // released too, since no GstMic owns it yet.
            const std::string why = error->message;
            G().g_error_free(error);
            if (pipeline)
                G().gst_object_unref(pipeline);
            throw std::runtime_error("calls: the microphone cannot be opened: " + why);
        }
        const QByteArray device = microphone ? microphone->toUtf8() : QByteArray();
        // From here the GstMic owns the pipeline: a later throw destroys it, and its destructor
        // stops and releases the pipeline.
        auto mic = std::make_shared<GstMic>(pipeline, device);
        GstElement *src = W().gst_bin_get_by_name(GST_BIN_CAST(pipeline), "src");
        // Without a chosen microphone the property is left as the launch string set it, and
        // _device is empty, so a later selectInput("") finds nothing to change.
        if (microphone && src && hasProperty(src, "device"))
            G().g_object_set(src, "device", device.constData(), nullptr);
        if (src)
            G().gst_object_unref(src);
        GstElement *out = W().gst_bin_get_by_name(GST_BIN_CAST(pipeline), "out");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GstMic::sample;
        // The callbacks get a plain pointer and hold no reference, which would otherwise keep the
        // microphone alive for ever. They are set before PLAYING so that the first packet already
        // finds them.
        G().gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink *>(out), &callbacks, mic.get(), nullptr);
        G().gst_object_unref(out);
        GstBus *bus = G().gst_element_get_bus(pipeline);
        G().gst_bus_set_sync_handler(bus, &GstMic::bus, mic.get(), nullptr);
        G().gst_object_unref(bus);
        if (G().gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error("calls: the microphone cannot be opened");
        // The list holds weak references, so it does not extend a microphone's life; entries of
        // those that are gone are swept out whenever one is added.
        std::erase_if(_mics, [](const std::weak_ptr<GstMic> &m) { return m.expired(); });
        _mics.push_back(mic);
        co_return mic;
    }

    // Microphones that run move to the input; new ones open on the input resolved for them.
    QCoro::Task<> selectInput(QString id) override
    {
        ensureWebrtc();
        const QByteArray device = id.toUtf8();
        for (const std::weak_ptr<GstMic> &m : _mics)
            if (std::shared_ptr<GstMic> mic = m.lock())
                mic->reopen(device);
        co_return;
    }

    QCoro::Task<> selectOutput(QString id) override
    {
        ensureWebrtc();
        // addSink runs on a streaming thread, so the stored output and the sinks that follow it
        // change under the same lock.
        const std::lock_guard guard(_lock);
        _output = id.toUtf8();
        for (GstElement *sink : _sinks)
            if (hasProperty(sink, "device"))
                G().g_object_set(sink, "device", _output.constData(), nullptr);
        co_return;
    }

    QString playback() const { return _options.playback; }
    // A call's sink starts on the selected output and follows it while registered.
    void addSink(GstElement *sink)
    {
        // Reading the output and registering the sink happen in one locked step. Between two steps
        // a selectOutput could slip in, and the sink would stay on the old device.
        const std::lock_guard guard(_lock);
        if (!_output.isEmpty() && hasProperty(sink, "device"))
            G().g_object_set(sink, "device", _output.constData(), nullptr);
        // The list holds a reference of its own, which removeSink gives back; the caller keeps and
        // releases its own separately.
        _sinks.push_back(GST_ELEMENT_CAST(W().gst_object_ref(sink)));
    }
    void removeSink(GstElement *sink)
    {
        const std::lock_guard guard(_lock);
        // Releases only if the sink was registered, so removing an unknown one leaves its count
        // alone.
        if (std::erase(_sinks, sink))
            G().gst_object_unref(sink);
    }
    // Every call connection made on this media, stopped when the media goes (see the destructor).
    void track(const std::shared_ptr<Conn> &conn)
    {
        std::erase_if(_conns, [](const std::weak_ptr<Conn> &c) { return c.expired(); });
        _conns.push_back(conn);
    }

private:
    // One monitor for the process, started by the first listing and kept: its providers follow
    // the sound server from then on, so a listing asks nobody (and a start and stop per listing
    // would leave the sound server's subscription behind each time).
    static GstDeviceMonitor *monitor()
    {
        static std::mutex lock;
        static GstDeviceMonitor *running = nullptr;
        // Held while the monitor starts, so a second listing waits for the first instead of
        // starting another one. If the start fails, running stays null and the next listing tries
        // again.
        const std::lock_guard guard(lock);
        if (running)
            return running;
        GstDeviceMonitor *monitor = W().gst_device_monitor_new();
        W().gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
        W().gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
        if (!W().gst_device_monitor_start(monitor)) {
            G().gst_object_unref(monitor);
            throw std::runtime_error("the device monitor did not start");
        }
        running = monitor;
        return running;
    }

    static QList<MediaDevice> listDevices()
    {
        ensureWebrtc();
        QList<MediaDevice> out;
        GList *devices = W().gst_device_monitor_get_devices(monitor());
        for (GList *item = devices; item; item = item->next) {
            auto *device = static_cast<GstDevice *>(item->data);
            // A device without this property gives no id to select it by. For PulseAudio it holds
            // the name that pulsesrc and pulsesink take as their "device".
            if (!hasProperty(device, "internal-name"))
                continue;
            MediaDevice entry;
            gchar *klass = W().gst_device_get_device_class(device);
            const QByteArray deviceClass(klass);
            G().g_free(klass);
            // The monitor's filters let in only audio sources and sinks, so a class without
            // "Source" is an output.
            entry.kind = deviceClass.contains("Source") ? QStringLiteral("audioinput") : QStringLiteral("audiooutput");
            gchar *name = nullptr;
            G().g_object_get(device, "internal-name", &name, nullptr);
            entry.deviceId = QString::fromUtf8(name);
            G().g_free(name);
            gchar *label = W().gst_device_get_display_name(device);
            entry.label = QString::fromUtf8(label);
            G().g_free(label);
            if (GstStructure *props = W().gst_device_get_properties(device)) {
                gboolean isDefault = FALSE;
                // Default only if the field exists and is true; devices whose properties lack it
                // count as not default.
                entry.isDefault = W().gst_structure_get_boolean(props, "is-default", &isDefault) && isDefault;
                W().gst_structure_free(props);
            }
            out.append(entry);
        }
        // The list and a reference to each device in it belong to the caller, so both are
        // released, including those skipped above.
        W().g_list_free_full(devices, reinterpret_cast<GDestroyNotify>(G().gst_object_unref));
        return out;
    }

    WebrtcMediaOptions _options;
    std::vector<std::weak_ptr<GstMic>> _mics; // UI thread only
    std::vector<std::weak_ptr<Conn>> _conns;  // UI thread only
    // Guards _output and _sinks, which the UI thread and the connections' streaming threads share.
    std::mutex _lock;
    QByteArray _output;
    std::vector<GstElement *> _sinks;
};

class WebrtcCallPeer;

// One webrtcbin with its source and its playback, in a pipeline of its own. An ICE restart replaces
// it whole (webrtcbin 1.22 restarts no ICE); GStreamer's threads reach the peer only through the
// token, which the UI thread clears when the connection goes.
struct Conn {
    struct Token {
        WebrtcCallPeer *peer = nullptr; // read and cleared on the UI thread only
        Conn *conn = nullptr;
    };
    // Shared, because a function posted to the UI thread can run after the Conn is gone; it then
    // finds peer null and does nothing.
    const std::shared_ptr<Token> token = std::make_shared<Token>();
    // Not owned. The media's destructor sets it to null, which tells ~Conn that there is no sink
    // list left to leave.
    GstWebrtcMedia *media = nullptr;
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    GObject *dtls = nullptr;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    std::mutex lock; // guards what the streaming threads set below
    GstElement *volume = nullptr;
    GstElement *sink = nullptr;
    // A connection starts silent; the sound is let through by _applyPlay once the certificate has
    // matched.
    bool muted = true;
    std::atomic<double> rxLevel{-1};

    // Stops the pipeline's threads now; its elements go with the connection.
    void stop()
    {
        if (pipeline)
            G().gst_element_set_state(pipeline, GST_STATE_NULL);
    }

    ~Conn()
    {
        if (pipeline) {
            // Stopping comes first: signal handlers and the bus handler use this object as plain
            // data, and their threads must have ended before its members are released.
            G().gst_element_set_state(pipeline, GST_STATE_NULL);
            // The null checks let this also clean up a connection whose building threw halfway,
            // when only the pipeline may have been set.
            if (webrtc)
                disconnectAll(webrtc, this);
            if (dtls) {
                disconnectAll(dtls, this);
                W().g_object_unref(dtls);
            }
            if (transceiver)
                G().gst_object_unref(transceiver);
            {
                const std::lock_guard guard(lock);
                if (sink) {
                    if (media)
                        media->removeSink(sink);
                    G().gst_object_unref(sink);
                }
                if (volume)
                    G().gst_object_unref(volume);
            }
            if (webrtc)
                G().gst_object_unref(webrtc);
            // Last, after the single elements' references; the pipeline then gives up its own
            // references to its children.
            G().gst_object_unref(pipeline);
        }
    }

    void setPlaying(bool on)
    {
        const std::lock_guard guard(lock);
        // Remembered as well as applied: the volume element appears only when the remote stream
        // does, and padAdded then starts it with this value.
        muted = !on;
        if (volume)
            G().g_object_set(volume, "mute", gboolean(muted), nullptr);
    }
    // On a streaming thread: the remote stream is played from here.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        auto *conn = static_cast<Conn *>(data);
        // webrtcbin's sink pads carry what is sent; only source pads bring the other side's sound.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        // level stands before volume, so the other side's loudness is still measured while its
        // sound is muted. plc=true lets the decoder fill in for lost packets.
        const QByteArray line = (QStringLiteral("rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! "
                                                "level name=level interval=100000000 ! volume name=volume ! ")
                                 + conn->media->playback())
                                    .toUtf8();
        GError *error = nullptr;
        GstElement *bin = W().gst_parse_bin_from_description(line.constData(), TRUE, &error);
        if (error) {
            G().g_error_free(error);
            if (bin)
                G().gst_object_unref(bin);
            return;
        }
        GstElement *volume = W().gst_bin_get_by_name(GST_BIN_CAST(bin), "volume");
        GstElement *sink = nullptr;
        GstIterator *sinks = W().gst_bin_iterate_sinks(GST_BIN_CAST(bin));
        GValue item = G_VALUE_INIT;
        // The playback string is configurable, so the sink is found by position instead of by
        // name. The iterator's value releases its reference when unset, so a separate one is taken
        // for the Conn.
        if (W().gst_iterator_next(sinks, &item) == GST_ITERATOR_OK)
            sink = GST_ELEMENT_CAST(W().gst_object_ref(W().g_value_get_object(&item)));
        W().g_value_unset(&item);
        W().gst_iterator_free(sinks);
        {
            // The mute state is applied and the element published in one locked step, before the
            // bin joins the pipeline: no sound gets out ahead of the certificate check, and a
            // setPlaying from the UI thread comes wholly before or after. The media's lock is
            // taken inside this one, the same order as in ~Conn; the reverse anywhere could
            // deadlock.
            const std::lock_guard guard(conn->lock);
            G().g_object_set(volume, "mute", gboolean(conn->muted), nullptr);
            conn->volume = volume;
            conn->sink = sink;
            if (sink)
                conn->media->addSink(sink);
        }
        G().gst_bin_add(GST_BIN_CAST(conn->pipeline), bin);
        // The pipeline is already running, and a bin added to it does not start by itself. It is
        // started before the pads are linked so that the first packet finds it ready.
        W().gst_element_sync_state_with_parent(bin);
        GstPad *in = W().gst_element_get_static_pad(bin, "sink");
        W().gst_pad_link(pad, in);
        G().gst_object_unref(in);
    }
    static GstBusSyncReply bus(GstBus *, GstMessage *message, gpointer data)
    {
        if (const double level = levelOf(message); level >= 0)
            static_cast<Conn *>(data)->rxLevel.store(level);
        return GST_BUS_DROP;
    }
};

// A connection a step still holds (an offer or a statistics read the loop will not resume, as the
// program quits) would keep its pipeline's threads running past the end of the program, into the
// libraries' own exit: they stop with the media.
GstWebrtcMedia::~GstWebrtcMedia()
{
    for (const std::weak_ptr<Conn> &c : _conns)
        if (std::shared_ptr<Conn> conn = c.lock()) {
            // Stopped first, then cut off from the media: once the threads have ended, padAdded
            // can no longer use the pointer that is cleared next.
            conn->stop();
            conn->media = nullptr; // its threads are stopped: nothing else reads it
        }
}

// One side of a call, used on the UI thread. It owns the current Conn and swaps it whole on an ICE
// restart. Microphone packets go out and remote sound is played only while _trusted holds, which
// needs the DTLS certificate to match the fingerprint in the other side's description; _applySend
// and _applyPlay are where that rule is enforced.
class WebrtcCallPeer final : public CallPeer {
public:
    WebrtcCallPeer(GstWebrtcMedia &media, CallDevices &devices, WebrtcEngineOptions options, QJsonObject config)
        : _media(media), _devices(devices), _options(std::move(options)), _config(std::move(config))
    {
        // In the body and not in the initialiser list, because _connect reads _media, _options and
        // _config, which must be set by then.
        _conn = _connect();
    }
    ~WebrtcCallPeer() override { close(); }

    QCoro::Task<QString> offer(bool iceRestart) override
    {
        if (iceRestart)
            _replace();
        // The coroutine may outlive the peer, so members are touched after a co_await only once
        // self has been checked. The local conn keeps the connection alive until its promise is
        // answered, even if a close or a restart drops it meanwhile.
        const QPointer<WebrtcCallPeer> self(this);
        std::shared_ptr<Conn> conn = _conn;
        PromiseWait made(
            [conn](GstPromise *promise) { W().g_signal_emit_by_name(conn->webrtc, "create-offer", nullptr, promise); });
        const GstStructure *reply = co_await made;
        // The text is tuned before it becomes the local description, so what webrtcbin applies and
        // what the other side receives are the same.
        const QString text = tuneOpus(textOf(reply, "offer"));
        if (!self || _closed)
            throw std::runtime_error("calls: the peer was closed");
        auto setting = _setDescription(conn, "set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, text);
        // No check follows because nothing of the peer is used any more; only the local text is
        // returned.
        co_await setting;
        co_return text;
    }

    QCoro::Task<QString> answer(QString offer) override
    {
        const QPointer<WebrtcCallPeer> self(this);
        const QString ufrag = iceUfrag(offer);
        // A new fragment in a later offer means that the other side restarted ICE. With "a1"
        // stored, an offer with "a1" keeps the connection and one with "b2" replaces it; the first
        // offer finds the stored value empty and uses the connection made in the constructor.
        if (!_remoteUfrag.isEmpty() && ufrag != _remoteUfrag) {
            _replace();
            // Candidates of the restarted side may have come before its offer: the new connection
            // takes every one since the last description (those of the old side find nobody).
            for (const QJsonObject &c : std::as_const(_sinceRemote))
                _addCandidate(*_conn, c);
        }
        // Set after _replace, which clears it.
        _remoteUfrag = ufrag;
        // Candidates start to come when the local description is set below, so holding them has to
        // begin before that. Without a microphone yet, they wait in _held; a list that is already
        // there is kept with its contents.
        if (!_micAttached && !_held)
            _held.emplace();
        // Stored before any step that lets DTLS run, so the value is there when _checkCertificate
        // first compares.
        _remoteFingerprint = fingerprintOf(offer);
        std::shared_ptr<Conn> conn = _conn;
        auto remote = _setDescription(conn, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);
        co_await remote;
        if (!self || _closed)
            throw std::runtime_error("calls: the peer was closed");
        PromiseWait made([conn](GstPromise *promise) {
            W().g_signal_emit_by_name(conn->webrtc, "create-answer", nullptr, promise);
        });
        const GstStructure *reply = co_await made;
        const QString text = tuneOpus(textOf(reply, "answer"));
        if (!self || _closed)
            throw std::runtime_error("calls: the peer was closed");
        auto local = _setDescription(conn, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, text);
        co_await local;
        if (!self || _closed)
            throw std::runtime_error("calls: the peer was closed");
        _applySend();
        if (_held)
            // After the answer is out: the other side must have it before its candidates.
            QTimer::singleShot(0, this, [this] {
                // Taken out before anything is emitted: the held ones leave in the order they
                // came, and candidates that arrive later find _held empty and go straight out.
                std::optional<QList<QJsonObject>> held = std::exchange(_held, std::nullopt);
                if (_closed || !held)
                    return;
                for (const QJsonObject &c : *held)
                    emit candidate(c);
            });
        co_return text;
    }

    QCoro::Task<> accept(QString answer) override
    {
        // Remembered from the answer too, so that a later offer from the same side is compared
        // with it and a restart is noticed.
        _remoteUfrag = iceUfrag(answer);
        _remoteFingerprint = fingerprintOf(answer);
        auto setting = _setDescription(_conn, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer);
        co_await setting;
    }

    void addCandidate(const QJsonObject &c) override
    {
        if (_closed)
            return;
        // Kept as well as applied. A candidate of a restarted side can arrive before its offer:
        // the present connection gets it now, and answer gives it again to the one that replaces
        // it.
        _sinceRemote.append(c);
        _addCandidate(*_conn, c);
    }

    void setConfig(const QJsonObject &config) override
    {
        // Stored even after closing or when nothing changes at once; _connect reads it for the
        // next connection.
        _config = config;
        if (_closed)
            return;
        // Only leaving relay-only mode takes effect at once; new servers come with the next connection.
        G().g_object_set(_conn->webrtc, "ice-transport-policy", relayOnly() ? 1 : 0, nullptr);
    }

    // The peer takes the microphone over. A closed peer, or a stream that is not a GstMic, stops
    // it at once, so the device does not stay open without a user.
    QCoro::Task<> attachMic(std::shared_ptr<MicStream> mic) override
    {
        auto stream = std::dynamic_pointer_cast<GstMic>(mic);
        if (_closed || !stream) {
            if (mic)
                mic->stop();
            co_return;
        }
        // A different microphone replaces the old one, which is taken off the feed and stopped
        // because this peer owned it.
        if (_mic && _mic != stream) {
            _mic->removeFeed(_conn->feed);
            _mic->stop();
        }
        _mic = stream;
        // Taken once per peer however often the microphone changes; close calls the returned
        // function to end it.
        if (!_unfollow)
            _unfollow = _devices.follow();
        _micAttached = true;
        _mic->addFeed(_conn->feed);
        _applySend();
        co_return;
    }

    void setMuted(bool muted) override
    {
        _muted = muted;
        // Before a microphone is attached the wish is only stored; attachMic applies it through
        // _applySend.
        if (_micAttached)
            _applySend();
    }

    void setRemoteMuted(bool muted) override
    {
        _remoteMuted = muted;
        _applyPlay();
    }

    QCoro::Task<> setRed(bool on) override
    {
        QStringList codecs{QStringLiteral("audio/opus")};
        if (missingGstFeatures({"rtpredenc"}).empty())
            codecs << QStringLiteral("audio/red");
        const QStringList order = codecOrder(codecs, on);
        if (redFailed && !order.isEmpty() && order.front() != QLatin1String("audio/opus"))
            throw std::runtime_error("calls: redundant audio is not sent by this stack");
        co_return;
    }

    QCoro::Task<QJsonObject> stats(bool full) override
    {
        const QPointer<WebrtcCallPeer> self(this);
        std::shared_ptr<Conn> conn = _conn;
        PromiseWait got(
            [conn](GstPromise *promise) { W().g_signal_emit_by_name(conn->webrtc, "get-stats", nullptr, promise); });
        const GstStructure *reply = co_await got;
        QList<QJsonObject> reports;
        // Each field of the reply is one report, itself a structure; fields of any other type are
        // passed over. A null reply gives an empty list.
        for (int i = 0; reply && i < W().gst_structure_n_fields(reply); ++i) {
            const GValue *value = W().gst_structure_get_value(reply, W().gst_structure_nth_field_name(reply, i));
            if (qstrcmp(W().g_type_name(G_VALUE_TYPE(value)), "GstStructure") != 0)
                continue;
            QJsonObject report = reportOf(static_cast<const GstStructure *>(W().g_value_get_boxed(value)));
            // The loudness measured by the playback's own level element is put into the inbound
            // report, once there has been a reading.
            if (report.value(QLatin1String("type")) == QLatin1String("inbound-rtp") && conn->rxLevel.load() >= 0)
                report.insert(QStringLiteral("audioLevel"), conn->rxLevel.load());
            reports.append(report);
        }
        // self is tested first, since _mic must not be read after the peer is gone. The entry is
        // added by hand because the microphone runs in a pipeline of its own, which webrtcbin's
        // statistics do not cover.
        if (self && _mic && _mic->level() >= 0)
            reports.append(QJsonObject{{"id", "microphone"},
                                       {"type", "media-source"},
                                       {"kind", "audio"},
                                       {"audioLevel", _mic->level()}});
        reports = receiverReports(std::move(reports));
        if (!full)
            co_return inboundOf(reports);
        // The counters live in the peer and carry over from one full read to the next; if the peer
        // went during the wait, the figures are made without them.
        co_return statsOf(reports, self ? &_counters : nullptr);
    }

    void close() override
    {
        if (_closed)
            return;
        // Set before anything is taken apart, so that coroutines resuming later and callbacks
        // already posted see a closed peer and leave its members alone.
        _closed = true;
        if (auto unfollow = std::exchange(_unfollow, {}))
            unfollow();
        if (std::shared_ptr<GstMic> mic = std::exchange(_mic, nullptr)) {
            // Done while _conn still exists, because its feed is needed to find the entry to
            // remove.
            mic->removeFeed(_conn->feed);
            mic->stop();
        }
        _release(std::exchange(_conn, nullptr));
    }

    // On the UI thread, from a connection's callbacks.
    void _onCandidate(Conn *conn, guint index, const QString &text)
    {
        // The pointer comparison drops what a replaced connection had already posted; its
        // candidates would be useless to the new one.
        if (_closed || conn != _conn.get() || text.isEmpty())
            return;
        gchar *mid = nullptr;
        if (conn->transceiver)
            G().g_object_get(conn->transceiver, "mid", &mid, nullptr);
        // Without a mid from the transceiver the line index stands in as text, so index 0 gives
        // "0".
        QJsonObject c{{"candidate", text},
                      {"sdpMid", mid ? QString::fromUtf8(mid) : QString::number(index)},
                      {"sdpMLineIndex", int(index)}};
        G().g_free(mid);
        if (_held)
            _held->append(c);
        else
            emit candidate(c);
    }
    void _onIceState(Conn *conn, int state)
    {
        if (_closed || conn != _conn.get())
            return;
        // In the order of GstWebRTCICEConnectionState: 2 gives "connected" and 4 "failed"; a
        // number outside the table is reported as "new".
        static const char *names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
        emit iceState(QString::fromLatin1(state >= 0 && state < int(std::size(names)) ? names[state] : "new"));
        if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
            _checkCertificate(conn);
    }
    // Compares the certificate that the other side really used with the fingerprint from its
    // description. It is called on ICE and on DTLS state changes, since either may come last, and
    // it returns quietly while the transport or the certificate is not there yet.
    void _checkCertificate(Conn *conn)
    {
        if (_closed || conn != _conn.get() || _trusted)
            return;
        if (!conn->dtls)
            _watchDtls(conn);
        if (!conn->dtls)
            return;
        gchar *pem = nullptr;
        G().g_object_get(conn->dtls, "remote-certificate", &pem, nullptr);
        if (!pem)
            return; // the handshake is still under way
        const QString seen = pemFingerprint(QByteArray(pem));
        G().g_free(pem);
        // A description without a SHA-256 fingerprint leaves _remoteFingerprint empty and counts
        // as a mismatch, so nothing is sent or played.
        if (_remoteFingerprint && seen == *_remoteFingerprint) {
            // Set before the two calls below, which both read it.
            _trusted = true;
            _applySend();
            _applyPlay();
            emit trusted();
            return;
        }
        // Reported once per connection, though further state changes repeat the comparison;
        // _replace clears the flag.
        if (!_untrusted) {
            _untrusted = true;
            emit untrusted();
        }
    }

private:
    static void _addCandidate(Conn &conn, const QJsonObject &c)
    {
        const QByteArray text = c.value(QLatin1String("candidate")).toString().toUtf8();
        const guint index = guint(c.value(QLatin1String("sdpMLineIndex")).toDouble());
        W().g_signal_emit_by_name(conn.webrtc, "add-ice-candidate", index, text.constData());
    }

    bool relayOnly() const
    {
        return _config.value(QLatin1String("iceTransportPolicy")).toString() == QLatin1String("relay");
    }

    // Builds a connection and starts it. Properties, servers, preferences and handlers are all set
    // before PLAYING, so that nothing happens unobserved or under default settings. A throw on the
    // way releases what was made, through the local shared_ptr.
    std::shared_ptr<Conn> _connect()
    {
        auto conn = std::make_shared<Conn>();
        conn->media = &_media;
        _media.track(conn);
        conn->token->peer = this;
        conn->token->conn = conn.get();
        // do-timestamp=true stamps the packets on arrival with this pipeline's clock, which is why
        // GstMic::sample clears the times of the microphone's pipeline.
        const QByteArray line = QStringLiteral("appsrc name=src is-live=true format=time do-timestamp=true caps=%1 ! "
                                               "rtpopuspay pt=111 ! %2 ! webrtcbin name=rtc bundle-policy=max-bundle")
                                    .arg(QLatin1String(kOpusCaps), QLatin1String(kRtpCaps))
                                    .toUtf8();
        GError *error = nullptr;
        conn->pipeline = launch(line, &error);
        if (error) {
            const std::string why = error->message;
            G().g_error_free(error);
            throw std::runtime_error("calls: the connection cannot be made: " + why);
        }
        conn->webrtc = W().gst_bin_get_by_name(GST_BIN_CAST(conn->pipeline), "rtc");
        conn->feed->appsrc = W().gst_bin_get_by_name(GST_BIN_CAST(conn->pipeline), "src");
        // 1 is relay and 0 is all in webrtcbin's policy enum.
        G().g_object_set(conn->webrtc, "ice-transport-policy", relayOnly() ? 1 : 0, nullptr);
        QList<QJsonObject> servers;
        for (const QJsonValue &server : _config.value(QLatin1String("iceServers")).toArray())
            servers.append(server.toObject());
        for (const QString &uri : webrtcIceUris(servers)) {
            const QByteArray bytes = uri.toUtf8();
            // The signal returns a boolean and needs a place to write it, though the value is not
            // read.
            gboolean added = FALSE;
            W().g_signal_emit_by_name(conn->webrtc, "add-turn-server", bytes.constData(), &added);
        }
        GstWebRTCICE *ice = nullptr;
        G().g_object_get(conn->webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            // With explicit addresses the ICE agent gathers on those alone; with an empty list it
            // looks through the machine's interfaces itself.
            for (const QString &address : _options.localAddresses) {
                const QByteArray bytes = address.toUtf8();
                gboolean added = FALSE;
                W().g_signal_emit_by_name(ice, "add-local-ip-address", bytes.constData(), &added);
            }
            G().gst_object_unref(ice);
        }
        // Linking the payloader in the launch line already made transceiver 0. The reference
        // received here is kept for the mid and the DTLS transport and released in ~Conn.
        W().g_signal_emit_by_name(conn->webrtc, "get-transceiver", 0, &conn->transceiver);
        if (conn->transceiver) {
            GstCaps *caps = W().gst_caps_from_string(kRtpCaps);
            G().g_object_set(conn->transceiver, "codec-preferences", caps, nullptr);
            G().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
        }
        // The Conn itself is the data of all three handlers, which is what lets ~Conn disconnect
        // them with one call.
        connectSignal(conn->webrtc, "on-ice-candidate", G_CALLBACK(&WebrtcCallPeer::iceCandidate), conn.get());
        connectSignal(conn->webrtc, "notify::ice-connection-state", G_CALLBACK(&WebrtcCallPeer::iceChanged),
                      conn.get());
        connectSignal(conn->webrtc, "pad-added", G_CALLBACK(&Conn::padAdded), conn.get());
        GstBus *bus = G().gst_element_get_bus(conn->pipeline);
        G().gst_bus_set_sync_handler(bus, &Conn::bus, conn.get(), nullptr);
        G().gst_object_unref(bus);
        conn->setPlaying(false);
        if (G().gst_element_set_state(conn->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error("calls: the connection cannot start");
        return conn;
    }

    // A new connection under the latest configuration takes the microphone and the playback over.
    void _replace()
    {
        // Made first: if this throws, the old connection, the microphone's feed and the trust
        // flags are all still as they were.
        std::shared_ptr<Conn> fresh = _connect();
        std::shared_ptr<Conn> old = std::exchange(_conn, fresh);
        if (_mic) {
            _mic->removeFeed(old->feed);
            _mic->addFeed(fresh->feed);
        }
        // The new connection makes a DTLS handshake of its own, so trust has to be earned again;
        // until then _applySend and _applyPlay below keep it silent both ways.
        _trusted = false;
        _untrusted = false;
        _remoteUfrag.clear();
        _release(std::move(old));
        _applySend();
        _applyPlay();
    }

    void _release(std::shared_ptr<Conn> conn)
    {
        if (!conn)
            return;
        // From here on, functions already posted by this connection's threads find no peer. Both
        // this write and their reads happen on the UI thread, so no lock is needed.
        conn->token->peer = nullptr;
        conn->feed->on = false;
        // Gives up this reference only: a coroutine still waiting on the connection keeps it until
        // its step ends, with the feed already off.
        conn.reset();
        log(QStringLiteral("calls: connection released"));
    }

    void _applySend()
    {
        // All three must hold. A muted, trusted peer with a microphone gives false, and so does an
        // unmuted one whose certificate has not matched yet.
        if (_conn)
            _conn->feed->on = _micAttached && !_muted && _trusted;
    }
    void _applyPlay()
    {
        if (_conn)
            _conn->setPlaying(_trusted && !_remoteMuted);
    }

    void log(const QString &line) const
    {
        if (_options.log)
            _options.log(line);
    }

    // Shared by both directions of a description; signal tells which. The connection and the text
    // are taken by value because the coroutine suspends and references to the caller's arguments
    // might not last.
    QCoro::Task<> _setDescription(std::shared_ptr<Conn> conn, const char *signal, GstWebRTCSDPType type, QString text)
    {
        const QPointer<WebrtcCallPeer> self(this);
        GstWebRTCSessionDescription *desc = description(type, text);
        PromiseWait set([conn, signal, desc](GstPromise *promise) {
            W().g_signal_emit_by_name(conn->webrtc, signal, desc, promise);
        });
        try {
            co_await set;
        } catch (...) {
            // The description belongs to this function throughout, so it is freed on the failing
            // path as well as on the normal one.
            W().gst_webrtc_session_description_free(desc);
            throw;
        }
        W().gst_webrtc_session_description_free(desc);
        // If the connection was replaced during the wait, the candidate list now belongs to the
        // new one and must not be cleared on behalf of the old.
        if (!self || conn != _conn)
            co_return;
        if (qstrcmp(signal, "set-remote-description") == 0)
            _sinceRemote.clear();
        _watchDtls(conn.get());
    }

    void _watchDtls(Conn *conn)
    {
        // Can be called again at will: once the transport is found it returns here, so the state
        // handler is connected only once per connection.
        if (conn->dtls || !conn->transceiver)
            return;
        GObject *sender = nullptr;
        G().g_object_get(conn->transceiver, "sender", &sender, nullptr);
        if (!sender)
            return;
        // The reference goes straight into conn->dtls and is released in ~Conn. It stays null if
        // the sender has no transport yet, and the next call tries again.
        G().g_object_get(sender, "transport", &conn->dtls, nullptr);
        W().g_object_unref(sender);
        if (conn->dtls)
            connectSignal(conn->dtls, "notify::state", G_CALLBACK(&WebrtcCallPeer::dtlsChanged), conn);
    }

    static void iceCandidate(GstElement *, guint index, gchar *text, gpointer data)
    {
        // Runs on a GStreamer thread. The token is copied here, but its peer is looked at only in
        // the posted function. The text is copied as well, since it is valid only during the
        // signal.
        std::shared_ptr<Conn::Token> token = static_cast<Conn *>(data)->token;
        postToUiThread([token, index, text = QString::fromUtf8(text)] {
            if (token->peer)
                token->peer->_onCandidate(token->conn, index, text);
        });
    }
    static void iceChanged(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        int state = 0;
        // Read at the time of the signal and carried along, so each change is reported with its
        // own state even if the UI thread gets to it late.
        G().g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        std::shared_ptr<Conn::Token> token = static_cast<Conn *>(data)->token;
        postToUiThread([token, state] {
            if (token->peer)
                token->peer->_onIceState(token->conn, state);
        });
    }
    static void dtlsChanged(GObject *, GParamSpec *, gpointer data)
    {
        std::shared_ptr<Conn::Token> token = static_cast<Conn *>(data)->token;
        postToUiThread([token] {
            if (token->peer)
                token->peer->_checkCertificate(token->conn);
        });
    }

    GstWebrtcMedia &_media;
    CallDevices &_devices;
    WebrtcEngineOptions _options;
    // Read by _connect and relayOnly; a change through setConfig reaches the servers only when a
    // connection is next made.
    QJsonObject _config;
    std::shared_ptr<Conn> _conn;
    std::shared_ptr<GstMic> _mic;
    std::function<void()> _unfollow;
    // Without a value, candidates are emitted as they come; with one, even an empty list, they are
    // collected until the answer is out.
    std::optional<QList<QJsonObject>> _held;
    QList<QJsonObject> _sinceRemote; // the other side's candidates since its last description
    std::optional<QString> _remoteFingerprint;
    QString _remoteUfrag;
    StatsCounters _counters;
    bool _micAttached = false;
    bool _muted = false;
    bool _remoteMuted = false;
    bool _closed = false;
    // Whether the current connection's certificate matched; reset for each new connection.
    bool _trusted = false;
    bool _untrusted = false;
};

} // namespace

std::shared_ptr<WebrtcMedia> makeWebrtcMedia(WebrtcMediaOptions options)
{
    return std::make_shared<GstWebrtcMedia>(std::move(options));
}

WebrtcCallEngine::WebrtcCallEngine(CallDevices &devices, WebrtcEngineOptions options)
    : _devices(devices), _options(std::move(options))
{
    // An engine that was given no log of its own uses the one of its devices.
    if (!_options.log)
        _options.log = _devices.log;
}

WebrtcCallEngine::~WebrtcCallEngine() = default;

QCoro::Task<std::unique_ptr<CallPeer>> WebrtcCallEngine::newPeer(QJsonObject config)
{
    requireCallElements();
    // Peers need GstMic streams and this media's sink list, so another WebrtcMedia implementation
    // is refused here and not later in the call.
    auto *media = dynamic_cast<GstWebrtcMedia *>(&_devices.media());
    if (!media)
        throw std::runtime_error("calls: the devices have no WebRTC media");
    std::unique_ptr<CallPeer> peer = std::make_unique<WebrtcCallPeer>(*media, _devices, _options, config);
    try {
        // Comes after the peer is made. A failure is only logged, so a call still starts if the
        // chosen devices cannot be applied.
        auto reapplying = _devices.reapply();
        co_await reapplying;
    } catch (const std::exception &e) {
        if (_options.log)
            _options.log(QStringLiteral("calls: audio devices not applied: ") + QString::fromUtf8(e.what()));
    }
    co_return peer;
}

QCoro::Task<std::shared_ptr<MicStream>> WebrtcCallEngine::openMic()
{
    return _devices.openMic();
}

void WebrtcCallEngine::closeMic(std::shared_ptr<MicStream> mic)
{
    if (mic)
        mic->stop();
}

// Writes the ticket in the shape of a W3C RTCConfiguration. Of these keys the peer in this file
// reads iceServers and iceTransportPolicy; "relay" must stay spelled as relayOnly() compares it.
QJsonObject rtcConfig(const TurnTicket &ticket, bool relayOnly)
{
    QJsonArray servers;
    for (const QJsonObject &server : ticket.iceServers)
        servers.append(server);
    return QJsonObject{{"iceServers", servers},        {"iceTransportPolicy", relayOnly ? "relay" : "all"},
                       {"bundlePolicy", "max-bundle"}, {"rtcpMuxPolicy", "require"},
                       {"iceCandidatePoolSize", 2},    {"sdpSemantics", "unified-plan"}};
}

// Sorts into three groups and keeps the order inside each: audio/opus, audio/PCMU, audio/red gives
// red, opus, PCMU with red on, and opus, red, PCMU with it off. Case is ignored for the comparison
// but kept in the result.
QStringList codecOrder(const QStringList &codecs, bool red)
{
    QStringList reds, opus, rest;
    for (const QString &codec : codecs) {
        const QString lower = codec.toLower();
        (lower == QLatin1String("audio/red") ? reds : lower == QLatin1String("audio/opus") ? opus : rest) << codec;
    }
    return red ? reds + opus + rest : opus + reds + rest;
}

} // namespace doz
